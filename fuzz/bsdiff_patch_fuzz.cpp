// Feeds hostile bytes as a BSDIFF40 patch of a delta update, applied to a fixed old file: its
// three bzip2 blocks are read through the patch callbacks. No read may leave the patch or the old
// file's range unchecked, and no write may pass the new size the header declares.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installhelper/delta_update.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "bsdiff_patch_fuzz: %s\n", what);
    std::abort();
}

std::uint64_t declaredNewSize(const std::uint8_t* data, std::size_t size) {
    if (size < svx::installhelper::kPatchHeaderSize)
        return 0;
    std::uint64_t value = 0;
    for (int i = 31; i >= 24; --i)
        value = (value << 8) | data[i];
    return value;
}

// Writes past this are refused (as a full disk would), so a huge declared size costs nothing.
constexpr std::size_t kMaxNewFile = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx::installhelper;
    std::string old(70000, '\0');
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i * 131 + 7);
    std::string written;
    const std::uint64_t newSize = declaredNewSize(data, size);

    const PatchIOCallback oldFile = [&](int operation, void* buffer, std::size_t length,
                                        std::uint64_t offset) {
        if (operation != kPatchIOReadOld)
            fail("the old file asked for another operation");
        if (offset >= old.size())
            return ssize_t(0);
        const std::size_t n = std::min<std::size_t>(length, old.size() - offset);
        std::memcpy(buffer, old.data() + offset, n);
        return static_cast<ssize_t>(n);
    };
    const PatchIOCallback patch = [&](int operation, void* buffer, std::size_t length, std::uint64_t offset) {
        if (operation < kPatchIOReadHeader || operation > kPatchIOReadExtra)
            fail("the patch asked for another operation");
        if (offset >= size)
            return ssize_t(0);
        const std::size_t n = std::min<std::size_t>(length, size - offset);
        std::memcpy(buffer, data + offset, n);
        return static_cast<ssize_t>(n);
    };
    const PatchIOCallback newFile = [&](int operation, void* buffer, std::size_t length,
                                        std::uint64_t offset) {
        if (operation != kPatchIOWriteNew)
            fail("the new file asked for another operation");
        if (offset + length > newSize)
            fail("a write past the declared new size");
        if (offset + length > kMaxNewFile)
            return ssize_t(-1);
        if (written.size() < offset + length)
            written.resize(offset + length);
        std::memcpy(written.data() + offset, buffer, length);
        return static_cast<ssize_t>(length);
    };
    if (patchFile(oldFile, old.size(), patch, size, newFile) && written.size() != newSize)
        fail("a patch that succeeded without writing its declared size");
    return 0;
}
