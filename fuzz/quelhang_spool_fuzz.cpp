// Reads hostile bytes as a hang spool file, from a memory file as pruvelt reads its spool files. An
// input whose first byte is odd is the blocks after a valid header (the rest of it): the header's
// 4096 bytes would otherwise leave no room for blocks in the smoke run's inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "crashreport/quelhang_spool_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("quelhang", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    bool written = true;
    if (size > 0 && (data[0] & 1)) {
        std::uint8_t header[svx::crashreport::kQuelhangHeaderSize] = {0x30, 0x54, 0x52, 0x41};
        written = ::write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
        ++data;
        --size;
    }
    if (written && (size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size))) {
        ::lseek(fd, 0, SEEK_SET);
        auto contents = svx::crashreport::QuelhangSpoolFile::read(fd, "fuzz.quelhang.processing");
        if (contents && contents->stackshots.size() > svx::crashreport::MAX_STACKSHOTS_IN_SEQUENCE) {
            __builtin_trap();
        }
    }
    ::close(fd);
    (void)svx::crashreport::QuelhangSpoolFile::processName(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
