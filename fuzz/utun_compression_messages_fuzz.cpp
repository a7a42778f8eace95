// Header-compression requests and responses arrive from the paired device over the control
// channel: the bytes are read as both types. Nothing may crash or read out of bounds, and a message
// that is accepted writes back to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "daemon/locallink/controller/utun_compression_messages.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto request = svx::readCompressionRequestMessage(bytes, "fuzz")) {
        const auto written = svx::createCompressionRequestMessage(*request);
        check(written && written->size() == size &&
              std::equal(written->begin() + 1, written->end(), data + 1));
    }
    if (const auto response = svx::readCompressionResponseMessage(bytes, "fuzz")) {
        const auto written = svx::createCompressionResponseMessage(*response);
        check(written && written->size() == size &&
              std::equal(written->begin() + 1, written->end(), data + 1));
    }
    return 0;
}
