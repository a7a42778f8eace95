// Feeds hostile bytes to the reader of the kernel's mount table as its text. It must not crash; every
// entry it gives has an absolute mount point, and the loop check answers for each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "installhelper/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : svx::installhelper::PqiParseMountInfo(text)) {
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') {
            std::fprintf(stderr, "mount_info_fuzz: a mount point that is not absolute\n");
            std::abort();
        }
        (void)svx::installhelper::PqiIsLoopDeviceMount(entry);
    }
    return 0;
}
