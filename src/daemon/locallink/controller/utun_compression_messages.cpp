#include "daemon/locallink/controller/utun_compression_messages.h"

#include <array>
#include <limits>
#include <string_view>

#include "daemon/locallink/controller/utun_control_messages.h"
#include "platform/log.h"
#include "platform/text.h"

namespace svx {

namespace {

using Data = platform::Value::Data;

constexpr const char* kLogCategory = "HC";
constexpr std::size_t kLengthsEnd = 11;  // type byte and the five lengths
constexpr std::size_t kRequestHeaderSize = 23;
constexpr std::size_t kResponseHeaderSize = 13;

void appendU16(Data& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t readU16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::uint32_t readU32(const std::uint8_t* bytes) {
    return std::uint32_t{readU16(bytes)} << 16 | readU16(bytes + 2);
}

std::array<std::string_view, 5> fields(const SVXUTunCompressionStrings& strings) {
    return {strings.senderGUID, strings.receiverGUID, strings.account, strings.service, strings.name};
}

// Type, lengths, `numbers` (the type's own header fields), then the strings.
std::optional<Data> build(std::uint8_t type, const SVXUTunCompressionStrings& strings, const Data& numbers) {
    Data out{type};
    std::size_t total = 0;
    for (std::string_view text : fields(strings)) {
        if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
            SVX_LOG_ERROR(kLogCategory, "compression message string of %zu bytes cannot be written",
                          text.size());
            return std::nullopt;
        }
        appendU16(out, static_cast<std::uint16_t>(text.size()));
        total += text.size();
    }
    out.reserve(kLengthsEnd + numbers.size() + total);
    out.insert(out.end(), numbers.begin(), numbers.end());
    for (std::string_view text : fields(strings))
        out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The checks both types share, in their order: header length, size against the lengths (before
// any string is read), then the two GUIDs. `afterGUIDs` reads the type's numbers and logs them
// before the other three strings are decoded.
template <class Message, class ReadNumbers>
std::optional<Message> read(std::span<const std::uint8_t> message, const std::string& interfaceName,
                            const char* typeName, std::size_t headerSize, ReadNumbers&& afterGUIDs) {
    if (message.size() < kLengthsEnd) {
        SVX_LOG_ERROR(kLogCategory, "%s: %s has invalid header length (%d)", interfaceName, typeName,
                      static_cast<int>(message.size()));
        return std::nullopt;
    }
    std::array<std::size_t, 5> lengths{};
    std::size_t expected = headerSize;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        lengths[i] = readU16(message.data() + 1 + 2 * i);
        expected += lengths[i];
    }
    if (message.size() != expected) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid message size for %s (%u != %u)", interfaceName, typeName,
                      static_cast<unsigned>(message.size()), static_cast<unsigned>(expected));
        return std::nullopt;
    }
    static constexpr const char* kWhat[] = {"remoteConnectionGUID", "localConnectionGUID", "account",
                                            "service", "name"};
    Message out;
    std::string* targets[] = {&out.strings.senderGUID, &out.strings.receiverGUID, &out.strings.account,
                              &out.strings.service, &out.strings.name};
    std::size_t position = headerSize;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string_view text(reinterpret_cast<const char*>(message.data() + position), lengths[i]);
        position += lengths[i];
        if (!platform::isValidUTF8(text)) {
            SVX_LOG_ERROR(kLogCategory, "%s: %s cannot decode %s", interfaceName, typeName, kWhat[i]);
            return std::nullopt;
        }
        *targets[i] = std::string(text);
        if (i == 1)
            afterGUIDs(message.data() + kLengthsEnd, out);
    }
    return out;
}

}  // namespace

std::optional<Data> createCompressionRequestMessage(const SVXUTunCompressionRequestMessage& request) {
    Data numbers;
    appendU16(numbers, request.requestCount);
    appendU16(numbers, request.localCID);
    appendU16(numbers, static_cast<std::uint16_t>(request.lastSentSeq >> 16));
    appendU16(numbers, static_cast<std::uint16_t>(request.lastSentSeq));
    appendU16(numbers, static_cast<std::uint16_t>(request.lastSentAck >> 16));
    appendU16(numbers, static_cast<std::uint16_t>(request.lastSentAck));
    return build(UTCMType_CompressionRequest, request.strings, numbers);
}

std::optional<Data> createCompressionResponseMessage(const SVXUTunCompressionResponseMessage& response) {
    Data numbers;
    appendU16(numbers, response.requestCount);
    return build(UTCMType_CompressionResponse, response.strings, numbers);
}

std::optional<SVXUTunCompressionRequestMessage> readCompressionRequestMessage(
    std::span<const std::uint8_t> message, const std::string& interfaceName) {
    return read<SVXUTunCompressionRequestMessage>(
        message, interfaceName, "UTCMType_CompressionRequest", kRequestHeaderSize,
        [&](const std::uint8_t* numbers, SVXUTunCompressionRequestMessage& out) {
            out.requestCount = readU16(numbers);
            out.localCID = readU16(numbers + 2);
            out.lastSentSeq = readU32(numbers + 4);
            out.lastSentAck = readU32(numbers + 8);
            SVX_LOG_DEFAULT(kLogCategory, "%s: recv compression_req (#:%u remoteCID:%u seq:%u ack:%u)",
                            interfaceName, out.requestCount, out.localCID, out.lastSentSeq, out.lastSentAck);
        });
}

std::optional<SVXUTunCompressionResponseMessage> readCompressionResponseMessage(
    std::span<const std::uint8_t> message, const std::string& interfaceName) {
    return read<SVXUTunCompressionResponseMessage>(
        message, interfaceName, "UTCMType_CompressionResponse", kResponseHeaderSize,
        [&](const std::uint8_t* numbers, SVXUTunCompressionResponseMessage& out) {
            out.requestCount = readU16(numbers);
            SVX_LOG_DEFAULT(kLogCategory, "%s: recv compression_resp (#:%u)", interfaceName,
                            out.requestCount);
        });
}

}  // namespace svx
