// Compressed segments arrive from the paired device. The first input byte picks the protocol and
// the head room the receive path offers; the rest is the compressed segment. Nothing may be
// touched outside the head room and the segment, and whatever decompresses must compress again
// and rebuild to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/header_compressor.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

constexpr std::size_t kGuard = 16;
constexpr std::uint8_t kGuardByte = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx::platform;
    if (size < 1 || size > 0x20000)
        return 0;
    const int protocol = (data[0] & 0x80) ? 17 : 6;
    const std::uint32_t headRoom = data[0] & 0x1F;
    const std::uint32_t count = static_cast<std::uint32_t>(size - 1);
    SVXHCContextRef context(SVXHC_CreateContext(protocol, 1, 0xC001, 0x0400, 0, 0));

    std::vector<std::uint8_t> memory(kGuard + headRoom + count + kGuard, kGuardByte);
    std::uint8_t* const first = memory.data() + kGuard + headRoom;
    std::memcpy(first, data + 1, count);
    std::uint8_t* start = first;
    std::uint32_t length = count;
    const int result = SVXHC_DecompressSimple(&start, &length, headRoom, context.get());
    for (std::size_t i = 0; i < kGuard; ++i)
        check(memory[i] == kGuardByte && memory[memory.size() - 1 - i] == kGuardByte);
    if (result != 0) {
        check(start == first && length == count && std::memcmp(first, data + 1, count) == 0);
        return 0;
    }
    check(start >= memory.data() + kGuard && start + length == first + count);
    check(length - count <= kSVXHCMaximumGrowth);

    const std::vector<std::uint8_t> rebuilt(start, start + length);
    std::uint8_t* again = start;
    std::uint32_t againLength = length;
    check(SVXHC_Compress(context.get(), &again, &againLength) == 0);
    check(again - start >= static_cast<std::ptrdiff_t>(kSVXHCMinimumSaving));
    std::vector<std::uint8_t> second(kSVXHCMaximumGrowth + againLength);
    std::memcpy(second.data() + kSVXHCMaximumGrowth, again, againLength);
    std::uint8_t* secondStart = second.data() + kSVXHCMaximumGrowth;
    std::uint32_t secondLength = againLength;
    check(SVXHC_DecompressSimple(&secondStart, &secondLength, kSVXHCMaximumGrowth, context.get()) == 0);
    check(secondLength == rebuilt.size() && std::memcmp(secondStart, rebuilt.data(), secondLength) == 0);
    return 0;
}
