// One message that arrived through the push service, as the remote incoming road reads it. Every
// value comes from outside: a key that may carry a Base64 string or bytes is taken in both forms,
// and a value of another kind, or one that does not decode, counts as absent. Also the unpacking
// of a decrypted payload into what the clients get (a map, bytes, a protobuf map, bulked payloads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx {

// Keys of a push message beyond those the send side names in the platform's message constants.
inline constexpr const char* SVXUUIDKey = "U";
inline constexpr const char* SVXReceivingURIKey = "tP";
inline constexpr const char* SVXSenderTokenKey = "t";
inline constexpr const char* SVXSenderIDKey = "sP";
inline constexpr const char* SVXAccessoryReportKey = "hI";
// A decryption error report: the failed message's GUID string (the UUID bytes go under "fU").
inline constexpr const char* SVXFailedMessageIDKey = "fM";

// The decryption result map, which is also the top-level message the clients receive.
inline constexpr const char* kSVXIncomingMessagePushPayloadKey = "SVXIncomingMessagePushPayload";
inline constexpr const char* kSVXIncomingMessageDecryptedDataKey = "SVXIncomingMessageDecryptedData";
inline constexpr const char* kSVXIncomingMessageOriginalEncryptionTypeKey =
    "SVXIncomingMessageOriginalEncryptionType";
inline constexpr const char* kSVXIncomingMessageShouldShowPeerErrorsKey =
    "SVXIncomingMessageShouldShowPeerErrors";

class SVXDIncomingPushMessage {
  public:
    using Data = platform::Value::Data;
    using Dict = platform::Value::Dict;

    explicit SVXDIncomingPushMessage(Dict message) : m_message(std::move(message)) {}

    const Dict& dictionary() const { return m_message; }

    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // Bytes, or the bytes of a Base64 string.
    std::optional<Data> data(std::string_view key) const;
    // The string form of a UUID given as 16 bytes or as their Base64 string.
    std::optional<std::string> uuidString(std::string_view key) const;
    bool flag(std::string_view key) const;

    std::optional<std::int64_t> command() const { return integer("c"); }
    std::optional<std::string> receivingURI() const { return string(SVXReceivingURIKey); }
    std::optional<Data> senderToken() const { return data(SVXSenderTokenKey); }
    std::optional<std::string> guid() const { return uuidString(SVXUUIDKey); }
    std::optional<std::string> peerResponseIdentifier() const;
    // The mapped "E": 0 OTR, 1 public/private, 2 none; none when "E" is absent or unknown.
    std::optional<std::int64_t> encryptionType() const;
    // "P", decompressed when it is compressed.
    std::optional<Data> payload() const;

    // A gzip stream is unpacked (within the platform's expansion limit); anything else, and a
    // stream that does not unpack, stays as it is.
    static Data optionallyDecompress(const Data& data);
    // A map as it is; bytes decoded as an encoded dictionary (decompressed first, and undecompressed
    // when that gives no entries); anything else none.
    static std::optional<Dict> payloadFromDecryptedData(const platform::Value& decrypted);
    // An attachment descriptor from its decrypted bytes: decompressed first, then as they are.
    static std::optional<Dict> descriptorFromDecryptedData(const Data& decrypted);

    // What a decrypted message holds for its clients.
    struct Unpacked {
        std::optional<std::int64_t> effectiveCommand;
        std::optional<Dict> dictionaryPayload;
        std::optional<Data> dataPayload;
        std::optional<Dict> protobufPayload;
        std::optional<platform::Value::Array> bulkedPayloads;
        // The decrypted bytes (the ad-hoc metrics count them).
        std::optional<Data> decryptedData;
    };
    // The payloads of this message given its decryption result map; an overflow attachment gives
    // the payload and command it carries.
    Unpacked unpack(const Dict& resultMap) const;

    // A description for log lines: the keys and the byte count of the encoded map, never content.
    static platform::Value describe(const Dict& map);

  private:
    Dict m_message;
};

}  // namespace svx
