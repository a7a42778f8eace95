// The control messages two local-link controllers exchange over their control channel: the byte
// layout of each type, the builders, and the checks with which a received message is accepted or
// dropped. What an accepted message causes is the dispatcher's; the builders queue nothing.
//
// Byte 0 is the type. Integers are big-endian; a string is UTF-8 without terminator, its 16-bit
// byte count held in a header field or just before it, 0 meaning absent where the string is
// optional. Every received message is outside input: a reader checks each length against the
// bytes that are there and rejects strings that are not UTF-8, logging why.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value.h"

namespace svx {

enum SVXUTunControlMessageType : std::uint8_t {
    UTCMType_Hello = 1,
    UTCMType_SetupChannel = 2,
    UTCMType_CloseChannel = 3,
    UTCMType_CompressionRequest = 4,
    UTCMType_CompressionResponse = 5,
    UTCMType_SetupEncryptedChannel = 6,
    UTCMType_OTRNegotiationData = 10,
    UTCMType_EncryptControlChannel = 11,
};

// The typed fields of a Hello's field area.
enum SVXUTunHelloField : std::uint8_t {
    kSVXUTunHelloFieldMinCompatibilityVersion = 0,
    kSVXUTunHelloFieldMaxCompatibilityVersion = 1,
    kSVXUTunHelloFieldInstanceID = 2,
    kSVXUTunHelloFieldCapabilityFlags = 3,
    kSVXUTunHelloFieldServiceMinCompatibilityVersion = 4,
    kSVXUTunHelloFieldDeviceUniqueID = 5,
};

// What one Hello carries. Written: every value, the absent strings with length 0. Read: the
// optional members say which fields the area held (the integers with whatever value the size
// check left them: a field of the wrong size leaves the value at 0 or at an earlier field's).
struct SVXUTunHelloMessage {
    using UUIDBytes = std::array<std::uint8_t, 16>;
    std::optional<std::string> controlChannelVersion;
    std::optional<std::string> productName;
    std::optional<std::string> productVersion;
    std::optional<std::string> productBuildVersion;
    std::optional<std::string> model;
    std::uint32_t protocolVersion = 0;
    std::uint32_t minCompatibilityVersion = 0;
    std::uint32_t maxCompatibilityVersion = 0;
    std::optional<UUIDBytes> instanceID;
    std::optional<UUIDBytes> deviceUniqueID;
    std::optional<std::uint64_t> capabilityFlags;
    std::optional<std::uint16_t> serviceMinCompatibilityVersion;
};

// A channel set-up (type 2), or with `encrypted` the encrypted set-up (type 6).
struct SVXUTunSetupChannelMessage {
    bool encrypted = false;
    std::uint8_t protocol = 0;
    std::uint16_t localPort = 0;   // the sender's
    std::uint16_t remotePort = 0;  // the sender's remote port: the receiver's local one
    std::string senderGUID;
    std::optional<std::string> answeredGUID;
    std::string account;
    std::string service;
    std::string name;
    // Type 6 only.
    std::uint32_t SSRC = 0;
    std::uint16_t startSequenceNumber = 0;
    platform::Value::Data keyMaterial;
};

struct SVXUTunCloseChannelMessage {
    std::optional<std::string> senderGUID;
    std::optional<std::string> receiverGUID;
    std::string account;
    std::string service;
    std::string name;
};

struct SVXUTunOTRNegotiationMessage {
    std::optional<std::string> token;  // absent when its length is 0
    std::uint32_t negotiationCount = 0;
    platform::Value::Data negotiationData;
};

// Encryption handshake flag bits.
inline constexpr std::uint8_t kSVXUTunEncryptFlagPairedLocally = 0x01;
inline constexpr std::uint8_t kSVXUTunEncryptFlagPairedRemotely = 0x02;

// --- builders ---
// Every string must be shorter than 65,536 bytes: a longer one is a caller error, and the builder
// then answers none rather than a message whose lengths lie.
std::optional<platform::Value::Data> createSetupChannelMessage(
    std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort, const std::string& localGUID,
    const std::optional<std::string>& answeredGUID, const std::string& account, const std::string& service,
    const std::string& name);
// Key material of 1 to 65,535 bytes.
std::optional<platform::Value::Data> createSetupEncryptedChannelMessage(
    std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort, const std::string& localGUID,
    const std::optional<std::string>& answeredGUID, const std::string& account, const std::string& service,
    const std::string& name, std::uint32_t SSRC, std::uint16_t startSequenceNumber,
    std::span<const std::uint8_t> keyMaterial);
// None when the sender GUID is none.
std::optional<platform::Value::Data> createCloseChannelMessage(const std::optional<std::string>& senderGUID,
                                                               const std::optional<std::string>& receiverGUID,
                                                               const std::string& account,
                                                               const std::string& service,
                                                               const std::string& name);
platform::Value::Data createEncryptControlChannelMessage(bool pairedLocally, bool pairedRemotely);
// The Hello's bytes: the five strings, the protocol version, then the fields present in the order
// 0, 1, 2, 5, 3, 4 (minimum and maximum always).
std::optional<platform::Value::Data> writeHelloMessage(const SVXUTunHelloMessage& hello);
// Type 10, version 1. None for a token or data longer than 65,535 bytes.
std::optional<platform::Value::Data> createOTRNegotiationMessage(
    const std::string& token, std::uint32_t negotiationCount, const platform::Value::Data& negotiationData);

// --- readers ---
// Each answers none for a message it rejects, after logging why; `interfaceName` is the virtual
// interface's name the log lines begin with.
std::optional<SVXUTunHelloMessage> readHelloMessage(std::span<const std::uint8_t> message,
                                                    const std::string& interfaceName);
// Either set-up type, by byte 0.
std::optional<SVXUTunSetupChannelMessage> readSetupChannelMessage(std::span<const std::uint8_t> message,
                                                                  const std::string& interfaceName);
std::optional<SVXUTunCloseChannelMessage> readCloseChannelMessage(std::span<const std::uint8_t> message,
                                                                  const std::string& interfaceName);
// The flags byte.
std::optional<std::uint8_t> readEncryptControlChannelMessage(std::span<const std::uint8_t> message,
                                                             const std::string& interfaceName);
std::optional<SVXUTunOTRNegotiationMessage> readOTRNegotiationMessage(std::span<const std::uint8_t> message);

// A Hello field's integer: stored in `destination` when the value has exactly the integer's size,
// otherwise logged with the field type and left alone.
void getUint16FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint16_t& destination);
void getUint32FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint32_t& destination);
void getUint64FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint64_t& destination);

// The message's type and length for log lines, never its contents (they can carry key material).
std::string SVXUTunControlMessageSummary(std::span<const std::uint8_t> message);

}  // namespace svx
