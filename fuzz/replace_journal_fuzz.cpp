// Feeds hostile bytes to the replace journal reader as a journal found in the Replace directory at
// start. Reading must not crash; a journal it accepts names four absolute paths without "..", and
// survives a write and a second read unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "containers/core/property_lists.h"
#include "containers/replace_operation.h"
#include "platform/value.h"

namespace {

namespace fs = std::filesystem;

void fail(const char* what) {
    std::fprintf(stderr, "replace_journal_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::containers::KqmReplaceOperation;
    const fs::path base = fs::temp_directory_path() / ("replace_journal_fuzz." + std::to_string(::getpid()));
    const fs::path journal = base / "6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5F6.plist";
    fs::remove_all(base);
    fs::create_directories(base);
    {
        std::ofstream out(journal, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto read = KqmReplaceOperation::readAndValidateReplaceFileAtUrl(journal);
    if (read.ok()) {
        for (const fs::path& path : {read->oldURL, read->newURL, read->stagingURL, read->destURL}) {
            if (!path.is_absolute() || svx::containers::containsDotDotPathComponents(path.native()))
                fail("accepted a path that is not one absolute place");
        }
        if (!KqmReplaceOperation::writeToDiskReplaceAt(journal, read->oldURL, read->newURL, read->stagingURL,
                                                       read->destURL)
                 .ok())
            fail("could not write back an accepted journal");
        auto again = KqmReplaceOperation::readAndValidateReplaceFileAtUrl(journal);
        if (!again.ok())
            fail("a written journal does not read back");
        if (svx::platform::Value(again->dictionary()) != svx::platform::Value(read->dictionary()))
            fail("a written journal reads back changed");
    }
    fs::remove_all(base);
    return 0;
}
