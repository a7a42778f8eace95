// A reader's view of a mapped history ring: the kernel is told through its own calls when the
// reader works on the region, so the hooks have nothing to do.
#pragma once

#include "plugins/hardware/spu_data_queue.h"

namespace svx::hardware {

class SPUDataQueueAccessor final : public SPUDataQueue {
  public:
    SPUDataQueueAccessor(void* region, std::size_t mappedSize) : SPUDataQueue(region, mappedSize, nullptr) {}

    void spareHook() override {}
    void lock() override {}
    void unlock(int) override {}
    void beginAccess(std::uint32_t, std::uint32_t) override {}
    void endAccess(std::uint32_t, std::uint32_t) override {}
    void didEnqueue(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {}
};

}  // namespace svx::hardware
