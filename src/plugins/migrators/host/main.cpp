// svx-data-migrator MODULE_DIRECTORY: after a system update, runs every migrator once for the build.
#include <cstdio>

#include "platform/log.h"
#include "plugins/migrators/host/migration_host.h"

int main(int argc, char** argv) {
    svx::platform::Log::setSubsystem("com.orvale.svx.data-migrator");
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE_DIRECTORY\n", argv[0]);
        return 2;
    }
    svx::migrators::TelvaneHost host(argv[1]);
    return host.runIfNeeded() ? 0 : 1;
}
