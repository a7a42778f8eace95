// Feeds hostile bytes to the container metadata reader as the metadata file of a container, which
// its user may write anything into. The first byte picks the user the reader expects and whether
// the class path is checked; the rest is the file. Reading must not crash; a record it accepts must
// be of a valid class and the expected user, and must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "containers/metadata.h"
#include "platform/value.h"

namespace {

namespace fs = std::filesystem;

void fail(const char* what) {
    std::fprintf(stderr, "container_metadata_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::containers::KqmMetadata;
    if (size == 0)
        return 0;
    const std::uint32_t users[] = {501, 33, 499, 502};
    const std::uint32_t user = users[data[0] & 3];
    const bool checkClassPath = (data[0] & 4) != 0;
    const fs::path base =
        fs::temp_directory_path() / ("container_metadata_fuzz." + std::to_string(::getpid()));
    const fs::path container = base / "Data/Application/6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5F6";
    fs::remove_all(base);
    fs::create_directories(container);
    {
        std::ofstream out(KqmMetadata::metadataFileURL(container), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    auto read = KqmMetadata::readAndValidateMetadataAtUrl(container, user, checkClassPath);
    if (read.ok()) {
        const auto& record = *read;
        if (record->containerClass() < 1 || record->containerClass() > 13)
            fail("accepted an invalid class");
        if (record->uid() != user)
            fail("accepted a record of another user");
        if (!record->writeMetadataToDisk().ok())
            fail("could not write back an accepted record");
        auto again = KqmMetadata::readAndValidateMetadataAtUrl(container, user, checkClassPath);
        if (!again.ok())
            fail("a written record does not read back");
        if (svx::platform::Value((*again)->dictionary()) != svx::platform::Value(record->dictionary()))
            fail("a written record reads back changed");
    }
    fs::remove_all(base);
    return 0;
}
