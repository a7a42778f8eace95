// brevand: the certificate collector's daemon, or on internal builds, started with arguments, its
// command-line tool.
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/collector/tool.h"
#include "platform/log.h"
#include "platform/process.h"

#include <string>
#include <vector>

namespace {

// What the statistics endpoint was sent last (the end of the attempt) may take this long to go.
constexpr double kDeliveryWaitSeconds = 5.0;

// Everything the program keeps is stored by now (each record is written, synced and renamed when
// it changes). Its sessions' transfers still run on the pool, and a normal exit would tear down
// the TLS library and the static objects under them: the process ends without that teardown.
[[noreturn]] void endProcess(int status) {
    svx::certcollect::BrvEventLogger::sharedLogger().waitForDeliveries(kDeliveryWaitSeconds);
    svx::platform::exitProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace svx::certcollect;
    svx::platform::Log::setSubsystem("com.orvale.nubra.brevand");
    if (FqzSystemInfo::sharedInstance().isInternalBuild() && argc != 1) {
        BrvTool tool(std::vector<std::string>(argv, argv + argc));
        endProcess(tool.run());
    }
    BrvDaemon::sharedDaemon().run();
    endProcess(0);
}
