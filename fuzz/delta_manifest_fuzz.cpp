// Feeds hostile bytes as a delta update's manifest, which comes with the update: the header is
// checked against a fixed installed bundle and every command is read to the end marker or the
// first bad record. Nothing may read outside the input; every command read is whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installhelper/delta_manifest.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "delta_manifest_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx::installhelper;
    const std::vector<std::string> devices{"a1", "b2"};
    const DeltaManifestExpectations expected{"1.0", nullptr, "hash", &devices};
    const auto manifest = DeltaManifest::openBytes(data, size, expected);
    if (!manifest)
        return 0;
    DeltaManifestCommand command;
    while (manifest->read_next_manifest_command(command)) {
        if (command.path.size() > kDeltaManifestPathMax)
            fail("a path longer than its limit");
        if (command.command == '=' && command.touchTime == 0)
            fail("a touch time of 0 accepted");
        if (command.command == 'x') {
            if (command.path.rfind("EOF", 0) != 0)
                fail("an end marker without EOF");
            break;
        }
    }
    return 0;
}
