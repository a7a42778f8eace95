// STUN replies reach the UDP links from any peer and any relay: the bytes are read as an internal
// and as a quick-relay message. Nothing may crash or read out of bounds, and whatever is read
// writes back into a message that reads again and writes the same bytes. The message-integrity
// check reads the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "daemon/links/stun_message.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Room for 20 records of the largest form.
constexpr std::size_t kRoom =
    1 + svx::kSVXStunHeaderLength + svx::kSVXStunMaxAttributes * (4 + svx::kSVXStunMaxBinaryLength);

void roundTrip(const std::uint8_t* data, std::size_t size, bool internal) {
    svx::SVXStunMessage message(0);
    if (!message.read(data, static_cast<std::int32_t>(size), internal))
        return;
    check(message.numAttribute() <= svx::kSVXStunMaxAttributes);
    static std::vector<std::uint8_t> first(kRoom), second(kRoom);
    std::int32_t firstLength = 0, secondLength = 0;
    check(message.write(first.data(), first.size(), &firstLength, internal));
    svx::SVXStunMessage again(0);
    check(again.read(first.data(), firstLength, internal));
    check(again.type() == message.type() && again.isMatchingResponse(&message));
    check(again.write(second.data(), second.size(), &secondLength, internal));
    check(firstLength == secondLength &&
          std::memcmp(first.data(), second.data(), static_cast<std::size_t>(firstLength)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    roundTrip(data, size, true);
    roundTrip(data, size, false);
    // The integrity check walks the attributes on its own, on any bytes; a message of this writer's
    // with the attribute appended passes it.
    static constexpr std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const bool internal : {true, false}) {
        (void)svx::SVXStunHasValidMessageIntegrity(data, static_cast<std::int32_t>(size), kKey, internal);
        svx::SVXStunMessage message(0);
        svx::SVXStunAttribute present;
        if (!message.read(data, static_cast<std::int32_t>(size), internal) ||
            message.getAttribute(svx::kSVXStunAttributeMessageIntegrity, &present))
            continue;
        static std::vector<std::uint8_t> keyed(kRoom + 24);
        std::int32_t length = 0;
        check(message.write(keyed.data(), kRoom, &length, internal));
        if (svx::SVXStunAppendMessageIntegrity(keyed.data(), keyed.size(), &length, kKey, internal))
            check(svx::SVXStunHasValidMessageIntegrity(keyed.data(), length, kKey, internal));
    }
    return 0;
}
