// The two header-compression control messages. Byte 0 is the type (4 request, 5 response), then
// five 16-bit lengths: the sender's connection GUID, the receiver's connection GUID, account,
// service and name (any of them may be 0, an empty string). A request goes on with its count, the
// sender's CID, and the TCP sequence and acknowledgement numbers its compressor starts from (23
// header bytes); a response with the count it answers (13). The five strings follow in header
// order. Integers are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value.h"

namespace svx {

struct SVXUTunCompressionStrings {
    std::string senderGUID;
    std::string receiverGUID;
    std::string account;
    std::string service;
    std::string name;
};

struct SVXUTunCompressionRequestMessage {
    std::uint16_t requestCount = 0;
    std::uint16_t localCID = 0;  // the sender's
    std::uint32_t lastSentSeq = 0;
    std::uint32_t lastSentAck = 0;
    SVXUTunCompressionStrings strings;
};

struct SVXUTunCompressionResponseMessage {
    std::uint16_t requestCount = 0;
    SVXUTunCompressionStrings strings;
};

// None when a string does not fit its 16-bit length.
std::optional<platform::Value::Data> createCompressionRequestMessage(
    const SVXUTunCompressionRequestMessage& request);
std::optional<platform::Value::Data> createCompressionResponseMessage(
    const SVXUTunCompressionResponseMessage& response);

// None for a message that is too short, of the wrong size for its lengths, or with a string that
// is not UTF-8, after logging which; `interfaceName` begins the log lines.
std::optional<SVXUTunCompressionRequestMessage> readCompressionRequestMessage(
    std::span<const std::uint8_t> message, const std::string& interfaceName);
std::optional<SVXUTunCompressionResponseMessage> readCompressionResponseMessage(
    std::span<const std::uint8_t> message, const std::string& interfaceName);

}  // namespace svx
