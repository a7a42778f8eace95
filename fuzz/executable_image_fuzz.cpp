// Feeds hostile bytes to the executable-image readers as an executable an installed bundle
// carries: the slice iterator and the header reader over a descriptor, the SDK version of each
// slice, and the signature-agnostic hash of the file. Nothing may crash or read outside the file;
// every buffer handed to a slice callback holds a whole header and its load commands.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "installhelper/executable_image.h"
#include "installhelper/signature_agnostic_hasher.h"

namespace {

namespace fs = std::filesystem;
using namespace svx::installhelper;

void fail(const char* what) {
    std::fprintf(stderr, "executable_image_fuzz: %s\n", what);
    std::abort();
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1024 * 1024)
        return 0;
    const int fd = ::memfd_create("executable_image_fuzz", MFD_CLOEXEC);
    if (fd < 0 || !writeAll(fd, data, size))
        fail("cannot stage the input");
    (void)image_iterate_slices(fd, "fuzz", [&](const FatArch*, const std::vector<std::uint8_t>& slice) {
        if (slice.size() < kImageHeaderSize32)
            fail("a slice shorter than a header");
        std::uint32_t sizeofcmds;
        std::memcpy(&sizeofcmds, slice.data() + 20, 4);
        const bool is64 = slice[0] == 0xCF || slice[3] == 0xCF;
        if (slice.size() != (is64 ? kImageHeaderSize64 : kImageHeaderSize32) + sizeofcmds &&
            slice.size() != (is64 ? kImageHeaderSize64 : kImageHeaderSize32) + __builtin_bswap32(sizeofcmds))
            fail("a slice buffer that is not its header and commands");
        (void)image_sdk_version_of_slice(slice);
        return true;
    });
    // The header reader at an offset the input names, as a fat record would.
    if (size >= 4) {
        std::uint32_t offset;
        std::memcpy(&offset, data, 4);
        (void)image_read_header_and_commands(fd, offset % (size + 64), size);
    }
    ::close(fd);

    const fs::path file = fs::temp_directory_path() / ("executable_image_fuzz." + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    PqiSignatureAgnosticHasher hasher(file, std::string("__named"));
    if (hasher.performHash().ok()) {
        for (const auto& [key, digest] : hasher.hashes()) {
            if (digest.size() != 20)
                fail("a slice digest that is not SHA-1's");
        }
    }
    (void)PqiImageFileMatchesMyArchitecture(file);
    fs::remove(file);
    return 0;
}
