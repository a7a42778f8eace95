// Feeds hostile bytes to the code-signing map's reader as its stored file. Reading must not crash;
// a map it accepts must survive a write and a second read with every entry equal, and its entries
// must describe themselves on one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "containers/code_signing_mapping.h"
#include "containers/core/property_lists.h"

namespace {

namespace fs = std::filesystem;
using svx::containers::KqmCodeSigningMapping;

void fail(const char* what) {
    std::fprintf(stderr, "code_signing_map_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path base = fs::temp_directory_path() / ("code_signing_map_fuzz." + std::to_string(::getpid()));
    const fs::path file = base / svx::containers::kKqmCodeSigningMappingFileName;
    fs::remove_all(base);
    fs::create_directories(base);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::optional<KqmCodeSigningMapping::Mapping> read =
        KqmCodeSigningMapping::readCodeSigningMappingAtURL(file);
    if (read) {
        for (const auto& [identifier, entry] : *read) {
            if (entry->description().find('\n') != std::string::npos)
                fail("an entry's description spans lines");
        }
        if (!svx::containers::Kqm_writeToURL(KqmCodeSigningMapping::serializedMapping(*read), file).ok())
            fail("could not write back an accepted map");
        std::optional<KqmCodeSigningMapping::Mapping> again =
            KqmCodeSigningMapping::readCodeSigningMappingAtURL(file);
        if (!again || again->size() != read->size())
            fail("a written map does not read back");
        for (const auto& [identifier, entry] : *read) {
            auto found = again->find(identifier);
            if (found == again->end() || !(*found->second == *entry) ||
                found->second->hash() != entry->hash())
                fail("a written entry reads back changed");
        }
    }
    fs::remove_all(base);
    return 0;
}
