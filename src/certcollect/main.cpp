// brevand: the certificate collector's daemon, or on internal builds, started with arguments, its
// command-line tool.
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/collector/tool.h"
#include "platform/log.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace svx::certcollect;
    svx::platform::Log::setSubsystem("com.orvale.nubra.brevand");
    if (FqzSystemInfo::sharedInstance().isInternalBuild() && argc != 1) {
        BrvTool tool(std::vector<std::string>(argv, argv + argc));
        return tool.run();
    }
    BrvDaemon::sharedDaemon().run();
    return 0;
}
