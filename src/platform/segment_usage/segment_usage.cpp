#include "platform/segment_usage.h"

#include <cerrno>

namespace svx::platform {

int VarnokProcessSegmentUsageInfo(const std::uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0 || count > kSegmentUsageMaxInfoSize)
        return EINVAL;
    return 0;
}

}  // namespace svx::platform
