// The tests' stackshot buffers and spool files, written by testdata/stackshot_fixtures.py.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace svx::crashreport::testing {

inline std::string fixtureScript() {
    return std::string(SVX_TESTDATA_DIR) + "/stackshot_fixtures.py";
}

// Runs the fixture writer with `arguments` (ours, quoted by the caller where needed) writing `out`.
inline bool writeFixture(const std::string& arguments) {
    return std::system(("python3 " + fixtureScript() + " " + arguments).c_str()) == 0;
}

// The bytes of a buffer: layout "chunked" or "legacy", and a variant of it.
inline std::vector<std::uint8_t> fixtureBuffer(const std::string& layout, const std::string& variant) {
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() /
        ("stackshot-" + std::to_string(::getpid()) + "-" + layout + "-" + variant);
    if (!writeFixture(layout + " " + variant + " " + out.string())) {
        return {};
    }
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    return bytes;
}

}  // namespace svx::crashreport::testing
