// svx-prepare-services <directory>: writes the prepared form of the service definitions in
// <directory> beside them. The install runs it on the set it installs, which the daemon reads but
// may not write.
#include <cstdio>
#include <cstdlib>

#include "platform/service_definitions.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <service definitions directory>\n", argv[0]);
        return 2;
    }
    if (auto prepared = svx::platform::prepareServiceDefinitions(argv[1]); !prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().localizedDescription().c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
