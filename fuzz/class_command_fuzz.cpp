// Class-command messages of the device-mode user client: any scalars as the message's words. A
// setup request must give back exactly the bits of its words, and a reply must carry what it is
// given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/hardware/class_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint64_t> words(size / 8);
    if (!words.empty())
        std::memcpy(words.data(), data, words.size() * 8);
    auto request = svx::hardware::classCommandRequestOf(words);
    if (!request)
        return 0;
    if (words.size() < 4 || static_cast<std::uint32_t>(words[0]) != 0)
        std::abort();
    const auto w1 = static_cast<std::uint32_t>(words[1]);
    const auto w2 = static_cast<std::uint32_t>(words[2]);
    const auto& p = request->packet;
    const std::uint32_t packed1 =
        std::uint32_t{p.bmRequestType} << 24 | std::uint32_t{p.bRequest} << 16 | p.wValue;
    const std::uint32_t packed2 = std::uint32_t{p.wIndex} << 16 | p.wLength;
    if (packed1 != w1 || packed2 != w2 || request->length != static_cast<std::uint32_t>(words[3]))
        std::abort();
    const auto reply = svx::hardware::classCommandReply(p.wLength != 0, request->length, words[1], w2);
    if (reply[1] != request->length || reply[2] != words[1] ||
        static_cast<std::int64_t>(reply[3]) != static_cast<std::int32_t>(w2))
        std::abort();
    return 0;
}
