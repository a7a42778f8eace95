// brevand: the certificate collector's daemon, or on internal builds, started with arguments, its
// command-line tool.
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/system_info.h"
#include "platform/log.h"

int main(int argc, char** argv) {
    using namespace svx::certcollect;
    svx::platform::Log::setSubsystem("com.orvale.nubra.brevand");
    (void)argv;
    if (FqzSystemInfo::sharedInstance().isInternalBuild() && argc != 1) {
        // The tool comes with its own part.
        return 0;
    }
    BrvDaemon::sharedDaemon().run();
    return 0;
}
