// Prints the roots this program finds, one a line: the state root, the runtime directory and, with
// the argument "refuse", whether a device path maps once the working directory is refused.
#include <cstdio>
#include <cstring>

#include "platform/roots.h"

int main(int argc, char** argv) {
    using svx::platform::Roots;
    if (argc > 1 && std::strcmp(argv[1], "refuse") == 0)
        Roots::refuseWorkingDirectoryRoot("roots_print_helper");
    std::printf("%s\n%s\n", Roots::root().c_str(), Roots::runtimeDir().c_str());
    auto mapped = Roots::devicePath("/var/mobile");
    std::printf("%s\n", mapped ? mapped->c_str() : mapped.error().localizedDescription().c_str());
    return 0;
}
