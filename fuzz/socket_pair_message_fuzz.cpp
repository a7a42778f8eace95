// Socket-pair frames come from the other device over the local link: the bytes are read as a
// whole message and as header plus body. Nothing may crash or read out of bounds; whatever is read
// writes bytes that read again into a message writing the same bytes, and a message without
// metadata (a property list that may be written differently) writes back exactly the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "daemon/locallink/socketpair/socket_pair_message.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::SVXSocketPairMessage;
    const std::span<const std::uint8_t> bytes(data, size);
    auto message = SVXSocketPairMessage::messageWithData(bytes);
    if (size >= SVXSocketPairMessage::headerDataSize()) {
        const auto header = bytes.first(SVXSocketPairMessage::headerDataSize());
        auto fromParts = SVXSocketPairMessage::messageWithHeaderData(header, bytes.subspan(header.size()));
        check(!fromParts == !message);
        if (const auto length = SVXSocketPairMessage::dataLengthFromHeaderData(header); message)
            check(length && *length == size - header.size());
    }
    if (!message)
        return 0;
    const auto first = message->underlyingData();
    check(first.size() == message->underlyingDataLength());
    if (!message->metadata())
        check(first.size() == size && std::equal(first.begin(), first.end(), data));
    auto again = SVXSocketPairMessage::messageWithData(first);
    check(again && again->command() == message->command());
    check(again->underlyingData() == first);
    if (message->command() == svx::kSVXSocketPairCommandFragmentedMessage)
        (void)svx::SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages({message});
    return 0;
}
