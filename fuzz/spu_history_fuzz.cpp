// The sensor processor's history ring as the kernel maps it: any bytes as the region, read with
// the accessor and turned into events. No read may leave the region, and no event may carry more
// bytes than its record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/hardware/history_events.h"
#include "plugins/hardware/spu_data_queue_accessor.h"

namespace {

struct Limits {
    std::size_t region;
    std::size_t events = 0;
};

void check(void* context, svx::platform::hid::HIDEvent* event) {
    auto* limits = static_cast<Limits*>(context);
    if (event->vendorData().size() > limits->region)
        std::abort();
    ++limits->events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A region of its own, so that AddressSanitizer sees each byte past it.
    std::vector<std::uint8_t> region(data, data + size);
    Limits limits{size};
    svx::hardware::HistoryApplierState state{&check, &limits, 1, 1, 0, 0};
    svx::hardware::SPUDataQueueAccessor accessor(region.data(), region.size());
    accessor.dequeueAll(&svx::hardware::ApplyToHistoricalCallback, &state);
    if (limits.events > size / 64)
        std::abort();
    return 0;
}
