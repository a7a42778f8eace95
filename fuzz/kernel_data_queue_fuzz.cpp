// The kernel data queue a service maps into the client: any bytes as the region, drained as a
// raw SPI queue is. Entries come out only from inside the region and the buffer, and the drain ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/fostrel.h"

namespace dq = svx::platform::fostrel::data_queue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> region(data, data + size);
    std::vector<std::uint8_t> buffer(256);
    std::size_t entries = 0;
    dq::drain(region, buffer, [&](const std::uint8_t* bytes, std::uint32_t length) {
        if (bytes != buffer.data() || length > buffer.size())
            std::abort();
        ++entries;
    });
    if (entries > size / 4 + 1)
        std::abort();
    return 0;
}
