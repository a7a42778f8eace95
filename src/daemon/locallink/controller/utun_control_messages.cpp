#include "daemon/locallink/controller/utun_control_messages.h"

#include <limits>
#include <string_view>

#include "platform/byte_buffer.h"
#include "platform/log.h"
#include "platform/text.h"

namespace svx {

namespace {

using Data = platform::Value::Data;

constexpr const char* kLogCategory = "UTun";
constexpr std::size_t kSetupHeaderSize = 16;
constexpr std::size_t kEncryptedSetupHeaderSize = 24;
constexpr std::size_t kCloseHeaderSize = 11;
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint8_t kOTRNegotiationVersion = 1;

void appendU16(Data& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void appendU32(Data& out, std::uint32_t value) {
    appendU16(out, static_cast<std::uint16_t>(value >> 16));
    appendU16(out, static_cast<std::uint16_t>(value));
}
void appendU64(Data& out, std::uint64_t value) {
    appendU32(out, static_cast<std::uint32_t>(value >> 32));
    appendU32(out, static_cast<std::uint32_t>(value));
}
void appendBytes(Data& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t readU16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
std::uint32_t readU32(const std::uint8_t* bytes) {
    return std::uint32_t{readU16(bytes)} << 16 | readU16(bytes + 2);
}

// Whether every string fits its 16-bit length.
bool fitLengths(std::initializer_list<std::size_t> lengths) {
    for (std::size_t length : lengths)
        if (length > kMaxLength) {
            SVX_LOG_ERROR(kLogCategory, "control message string of %zu bytes cannot be written", length);
            return false;
        }
    return true;
}

// The lengths and strings shared by the two set-up types; `extra` goes between the header's
// lengths and the strings (the encrypted set-up's SSRC, sequence number and key length).
std::optional<Data> setupMessage(std::uint8_t type, std::uint8_t protocol, std::uint16_t localPort,
                                 std::uint16_t remotePort, const std::string& localGUID,
                                 const std::optional<std::string>& answeredGUID, const std::string& account,
                                 const std::string& service, const std::string& name, const Data& extra,
                                 std::span<const std::uint8_t> trailer) {
    const std::string_view answered = answeredGUID ? std::string_view(*answeredGUID) : std::string_view();
    if (!fitLengths({localGUID.size(), answered.size(), account.size(), service.size(), name.size()}))
        return std::nullopt;
    Data out;
    out.reserve(kEncryptedSetupHeaderSize + localGUID.size() + answered.size() + account.size() +
                service.size() + name.size() + trailer.size());
    out.push_back(type);
    out.push_back(protocol);
    appendU16(out, localPort);
    appendU16(out, remotePort);
    for (std::size_t length :
         {localGUID.size(), answered.size(), account.size(), service.size(), name.size()})
        appendU16(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), extra.begin(), extra.end());
    for (std::string_view text : {std::string_view(localGUID), answered, std::string_view(account),
                                  std::string_view(service), std::string_view(name)})
        appendBytes(out, text);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// A string of `length` bytes at `bytes`, or none when it is not UTF-8.
std::optional<std::string> decodeString(const std::uint8_t* bytes, std::size_t length) {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    if (!platform::isValidUTF8(text))
        return std::nullopt;
    return text;
}

// Reads the length-prefixed strings of a Hello and the OTR token: a position and the bytes left.
struct StringReader {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;

    std::size_t left() const { return bytes.size() - position; }

    enum class Result { Absent, Present, Undecodable };
    Result read(std::optional<std::string>& out) {
        out.reset();
        if (left() < 2)
            return Result::Absent;
        const std::size_t length = readU16(bytes.data() + position);
        if (length == 0) {
            position += 2;
            return Result::Absent;
        }
        if (length + 2 > left())
            return Result::Absent;
        out = decodeString(bytes.data() + position + 2, length);
        if (!out)
            return Result::Undecodable;
        position += length + 2;
        return Result::Present;
    }
};

template <class Integer>
void getUintFromBytes(const char* logFormatName, std::uint8_t fieldType, std::span<const std::uint8_t> value,
                      Integer& destination) {
    if (value.size() != sizeof(Integer)) {
        SVX_LOG_DEFAULT(kLogCategory, "%s, %s should be %u bytes, not %u bytes, field: %u", logFormatName,
                        sizeof(Integer) == 2   ? "uint16_t"
                        : sizeof(Integer) == 4 ? "uint32_t"
                                               : "uint64_t",
                        static_cast<unsigned>(sizeof(Integer)), static_cast<unsigned>(value.size()),
                        static_cast<unsigned>(fieldType));
        return;
    }
    Integer result = 0;
    for (std::uint8_t byte : value)
        result = static_cast<Integer>(result << 8 | byte);
    destination = result;
}

std::optional<SVXUTunHelloMessage::UUIDBytes> uuidFromField(std::span<const std::uint8_t> value) {
    if (value.size() < 16)
        return std::nullopt;
    SVXUTunHelloMessage::UUIDBytes bytes{};
    std::copy(value.begin(), value.begin() + 16, bytes.begin());
    return bytes;
}

}  // namespace

// --- builders ---

std::optional<Data> createSetupChannelMessage(std::uint8_t protocol, std::uint16_t localPort,
                                              std::uint16_t remotePort, const std::string& localGUID,
                                              const std::optional<std::string>& answeredGUID,
                                              const std::string& account, const std::string& service,
                                              const std::string& name) {
    return setupMessage(UTCMType_SetupChannel, protocol, localPort, remotePort, localGUID, answeredGUID,
                        account, service, name, {}, {});
}

std::optional<Data> createSetupEncryptedChannelMessage(std::uint8_t protocol, std::uint16_t localPort,
                                                       std::uint16_t remotePort, const std::string& localGUID,
                                                       const std::optional<std::string>& answeredGUID,
                                                       const std::string& account, const std::string& service,
                                                       const std::string& name, std::uint32_t SSRC,
                                                       std::uint16_t startSequenceNumber,
                                                       std::span<const std::uint8_t> keyMaterial) {
    if (keyMaterial.empty() || !fitLengths({keyMaterial.size()}))
        return std::nullopt;
    Data extra;
    appendU32(extra, SSRC);
    appendU16(extra, startSequenceNumber);
    appendU16(extra, static_cast<std::uint16_t>(keyMaterial.size()));
    return setupMessage(UTCMType_SetupEncryptedChannel, protocol, localPort, remotePort, localGUID,
                        answeredGUID, account, service, name, extra, keyMaterial);
}

std::optional<Data> createCloseChannelMessage(const std::optional<std::string>& senderGUID,
                                              const std::optional<std::string>& receiverGUID,
                                              const std::string& account, const std::string& service,
                                              const std::string& name) {
    if (!senderGUID)
        return std::nullopt;
    const std::string_view receiver = receiverGUID ? std::string_view(*receiverGUID) : std::string_view();
    if (!fitLengths({senderGUID->size(), receiver.size(), account.size(), service.size(), name.size()}))
        return std::nullopt;
    Data out;
    out.push_back(UTCMType_CloseChannel);
    for (std::size_t length :
         {senderGUID->size(), receiver.size(), account.size(), service.size(), name.size()})
        appendU16(out, static_cast<std::uint16_t>(length));
    for (std::string_view text : {std::string_view(*senderGUID), receiver, std::string_view(account),
                                  std::string_view(service), std::string_view(name)})
        appendBytes(out, text);
    return out;
}

Data createEncryptControlChannelMessage(bool pairedLocally, bool pairedRemotely) {
    Data out{UTCMType_EncryptControlChannel,
             static_cast<std::uint8_t>((pairedLocally ? kSVXUTunEncryptFlagPairedLocally : 0) |
                                       (pairedRemotely ? kSVXUTunEncryptFlagPairedRemotely : 0))};
    SVX_LOG_DEFAULT(kLogCategory, "sending control message: encrypt control channel (%d, %d) %s",
                    pairedLocally, pairedRemotely, platform::format("<%02x%02x>", out[0], out[1]));
    return out;
}

std::optional<Data> writeHelloMessage(const SVXUTunHelloMessage& hello) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? std::string_view(*value) : std::string_view();
    };
    const std::string_view strings[] = {text(hello.controlChannelVersion), text(hello.productName),
                                        text(hello.productVersion), text(hello.productBuildVersion),
                                        text(hello.model)};
    Data out{UTCMType_Hello};
    for (std::string_view string : strings) {
        if (!fitLengths({string.size()}))
            return std::nullopt;
        appendU16(out, static_cast<std::uint16_t>(string.size()));
        appendBytes(out, string);
    }
    appendU32(out, hello.protocolVersion);
    auto fields = platform::SVXByteBuffer::initForWrite(out);
    Data value;
    const auto integerField = [&](std::uint8_t type, auto append) {
        value.clear();
        append(value);
        fields.writeField(type, value);
    };
    integerField(kSVXUTunHelloFieldMinCompatibilityVersion,
                 [&](Data& v) { appendU32(v, hello.minCompatibilityVersion); });
    integerField(kSVXUTunHelloFieldMaxCompatibilityVersion,
                 [&](Data& v) { appendU32(v, hello.maxCompatibilityVersion); });
    if (hello.instanceID)
        fields.writeField(kSVXUTunHelloFieldInstanceID, *hello.instanceID);
    if (hello.deviceUniqueID)
        fields.writeField(kSVXUTunHelloFieldDeviceUniqueID, *hello.deviceUniqueID);
    if (hello.capabilityFlags)
        integerField(kSVXUTunHelloFieldCapabilityFlags,
                     [&](Data& v) { appendU64(v, *hello.capabilityFlags); });
    if (hello.serviceMinCompatibilityVersion)
        integerField(kSVXUTunHelloFieldServiceMinCompatibilityVersion,
                     [&](Data& v) { appendU16(v, *hello.serviceMinCompatibilityVersion); });
    return out;
}

std::optional<Data> createOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                                const Data& negotiationData) {
    if (!fitLengths({token.size(), negotiationData.size()}))
        return std::nullopt;
    Data out;
    out.reserve(10 + token.size() + negotiationData.size());
    out.push_back(UTCMType_OTRNegotiationData);
    out.push_back(kOTRNegotiationVersion);
    appendU16(out, static_cast<std::uint16_t>(token.size()));
    appendBytes(out, token);
    appendU32(out, negotiationCount);
    appendU16(out, static_cast<std::uint16_t>(negotiationData.size()));
    out.insert(out.end(), negotiationData.begin(), negotiationData.end());
    return out;
}

// --- readers ---

void getUint16FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint16_t& destination) {
    getUintFromBytes("getUint16FromBytes", fieldType, value, destination);
}
void getUint32FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint32_t& destination) {
    getUintFromBytes("getUint32FromBytes", fieldType, value, destination);
}
void getUint64FromBytes(std::uint8_t fieldType, std::span<const std::uint8_t> value,
                        std::uint64_t& destination) {
    getUintFromBytes("getUint64FromBytes", fieldType, value, destination);
}

std::optional<SVXUTunHelloMessage> readHelloMessage(std::span<const std::uint8_t> message,
                                                    const std::string& interfaceName) {
    SVXUTunHelloMessage hello;
    StringReader reader{message, message.empty() ? 0 : std::size_t{1}};
    struct Named {
        std::optional<std::string>* field;
        const char* name;
    };
    for (const Named& string :
         {Named{&hello.controlChannelVersion, "controlChannelVersion"},
          Named{&hello.productName, "productName"}, Named{&hello.productVersion, "productVersion"},
          Named{&hello.productBuildVersion, "productBuildVersion"}, Named{&hello.model, "model"}}) {
        if (reader.read(*string.field) == StringReader::Result::Undecodable) {
            SVX_LOG_ERROR(kLogCategory, "%s: control message: hello cannot decode %s", interfaceName,
                          string.name);
            return std::nullopt;
        }
    }
    if (reader.left() < 4)
        return hello;
    hello.protocolVersion = readU32(message.data() + reader.position);
    const auto area = message.subspan(reader.position + 4);
    SVX_LOG_DEBUG(kLogCategory, "Optional field data byte size: %u", static_cast<unsigned>(area.size()));
    auto fields = platform::SVXByteBuffer::initForRead(area);
    std::uint8_t type = 0;
    std::span<const std::uint8_t> value;
    std::uint64_t capabilityFlags = 0;
    std::uint16_t serviceMinCompatibilityVersion = 0;
    while (fields.readField(type, value)) {
        switch (type) {
            case kSVXUTunHelloFieldMinCompatibilityVersion:
                getUint32FromBytes(type, value, hello.minCompatibilityVersion);
                break;
            case kSVXUTunHelloFieldMaxCompatibilityVersion:
                getUint32FromBytes(type, value, hello.maxCompatibilityVersion);
                break;
            case kSVXUTunHelloFieldInstanceID:
                if (auto id = uuidFromField(value))
                    hello.instanceID = id;
                break;
            case kSVXUTunHelloFieldCapabilityFlags:
                getUint64FromBytes(type, value, capabilityFlags);
                hello.capabilityFlags = capabilityFlags;
                break;
            case kSVXUTunHelloFieldServiceMinCompatibilityVersion:
                getUint16FromBytes(type, value, serviceMinCompatibilityVersion);
                hello.serviceMinCompatibilityVersion = serviceMinCompatibilityVersion;
                break;
            case kSVXUTunHelloFieldDeviceUniqueID:
                if (auto id = uuidFromField(value))
                    hello.deviceUniqueID = id;
                break;
            default:
                SVX_LOG_DEFAULT(kLogCategory, "Unknown field type: %u", static_cast<unsigned>(type));
                break;
        }
    }
    if (fields.truncated())
        SVX_LOG_DEFAULT(kLogCategory, "%s: control message: hello field area ends inside a field",
                        interfaceName);
    SVX_LOG_DEFAULT(kLogCategory, "ProtocolVersion: %u, min/max: %u %u", hello.protocolVersion,
                    hello.minCompatibilityVersion, hello.maxCompatibilityVersion);
    return hello;
}

std::optional<SVXUTunSetupChannelMessage> readSetupChannelMessage(std::span<const std::uint8_t> message,
                                                                  const std::string& interfaceName) {
    SVXUTunSetupChannelMessage setup;
    setup.encrypted = !message.empty() && message[0] == UTCMType_SetupEncryptedChannel;
    // The two types' log lines differ in their prefix.
    const char* prefix = setup.encrypted ? "SetupEncryptedChannel" : "UTCMType_SetupChannel";
    const std::size_t headerSize = setup.encrypted ? kEncryptedSetupHeaderSize : kSetupHeaderSize;
    if (message.size() < headerSize) {
        SVX_LOG_ERROR(kLogCategory, "%s: %s insufficient header", interfaceName, prefix);
        return std::nullopt;
    }
    const std::uint8_t* bytes = message.data();
    setup.protocol = bytes[1];
    setup.localPort = readU16(bytes + 2);
    setup.remotePort = readU16(bytes + 4);
    const std::size_t senderLength = readU16(bytes + 6), answeredLength = readU16(bytes + 8),
                      accountLength = readU16(bytes + 10), serviceLength = readU16(bytes + 12),
                      nameLength = readU16(bytes + 14);
    std::size_t keyLength = 0;
    if (setup.encrypted) {
        setup.SSRC = readU32(bytes + 16);
        setup.startSequenceNumber = readU16(bytes + 20);
        keyLength = readU16(bytes + 22);
        if (!senderLength || !accountLength || !serviceLength || !nameLength || !keyLength) {
            SVX_LOG_ERROR(
                kLogCategory,
                "%s: SetupEncryptedChannel unexpected remoteGUID/account/service/name/key lengths (%u, "
                "%u, %u, %u, %u)",
                interfaceName, senderLength, accountLength, serviceLength, nameLength, keyLength);
            return std::nullopt;
        }
    } else if (!senderLength || !accountLength || !serviceLength || !nameLength) {
        SVX_LOG_ERROR(
            kLogCategory,
            "%s: UTCMType_SetupChannel unexpected remoteGUID/account/service/name lengths (%u, %u, %u, %u)",
            interfaceName, senderLength, accountLength, serviceLength, nameLength);
        return std::nullopt;
    }
    // Five 16-bit lengths and a header cannot overflow a size_t.
    const std::size_t expected =
        headerSize + senderLength + answeredLength + accountLength + serviceLength + nameLength + keyLength;
    if (message.size() != expected) {
        SVX_LOG_ERROR(kLogCategory, "%s: %s unexpected size (%u != %u)", interfaceName, prefix,
                      message.size(), expected);
        return std::nullopt;
    }
    std::size_t position = headerSize;
    const auto take = [&](std::size_t length, const char* what, std::string& out) {
        auto text = decodeString(bytes + position, length);
        position += length;
        if (!text) {
            SVX_LOG_ERROR(kLogCategory, "%s: %s cannot decode %s", interfaceName, prefix, what);
            return false;
        }
        out = std::move(*text);
        return true;
    };
    if (!take(senderLength, "remoteConnectionGUID", setup.senderGUID))
        return std::nullopt;
    if (answeredLength) {
        std::string answered;
        if (!take(answeredLength, "localConnectionGUID", answered))
            return std::nullopt;
        setup.answeredGUID = std::move(answered);
    }
    if (!take(accountLength, "account", setup.account) || !take(serviceLength, "service", setup.service) ||
        !take(nameLength, "name", setup.name))
        return std::nullopt;
    setup.keyMaterial.assign(message.end() - static_cast<std::ptrdiff_t>(keyLength), message.end());
    return setup;
}

std::optional<SVXUTunCloseChannelMessage> readCloseChannelMessage(std::span<const std::uint8_t> message,
                                                                  const std::string& interfaceName) {
    if (message.size() < kCloseHeaderSize) {
        SVX_LOG_ERROR(kLogCategory, "%s: UTCMType_CloseChannel insufficient header", interfaceName);
        return std::nullopt;
    }
    const std::uint8_t* bytes = message.data();
    const std::size_t lengths[5] = {readU16(bytes + 1), readU16(bytes + 3), readU16(bytes + 5),
                                    readU16(bytes + 7), readU16(bytes + 9)};
    std::size_t expected = kCloseHeaderSize;
    for (std::size_t length : lengths)
        expected += length;
    if (message.size() != expected) {
        SVX_LOG_ERROR(kLogCategory, "%s: UTCMType_CloseChannel unexpected size (%u != %u)", interfaceName,
                      message.size(), expected);
        return std::nullopt;
    }
    SVXUTunCloseChannelMessage close;
    std::optional<std::string> sender, receiver, account, service, name;
    struct Named {
        std::optional<std::string>* out;
        const char* name;
        bool optional;
    };
    const Named strings[5] = {{&sender, "remoteConnectionGUID", true},
                              {&receiver, "localConnectionGUID", true},
                              {&account, "account", false},
                              {&service, "service", false},
                              {&name, "name", false}};
    std::size_t position = kCloseHeaderSize;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t length = lengths[i];
        if (length || !strings[i].optional) {
            *strings[i].out = decodeString(bytes + position, length);
            if (!*strings[i].out) {
                SVX_LOG_ERROR(kLogCategory, "%s: UTCMType_CloseChannel cannot decode %s", interfaceName,
                              strings[i].name);
                return std::nullopt;
            }
        }
        position += length;
    }
    close.senderGUID = std::move(sender);
    close.receiverGUID = std::move(receiver);
    close.account = std::move(*account);
    close.service = std::move(*service);
    close.name = std::move(*name);
    return close;
}

std::optional<std::uint8_t> readEncryptControlChannelMessage(std::span<const std::uint8_t> message,
                                                             const std::string& interfaceName) {
    if (message.size() < 2) {
        SVX_LOG_ERROR(kLogCategory, "%s: UTCMType_EncryptControlChannel missing data", interfaceName);
        return std::nullopt;
    }
    return message[1];
}

std::optional<SVXUTunOTRNegotiationMessage> readOTRNegotiationMessage(std::span<const std::uint8_t> message) {
    if (message.size() < 2 || message[1] != kOTRNegotiationVersion) {
        SVX_LOG_ERROR(kLogCategory, "got control message: invalid OTR version number: %d.",
                      message.size() < 2 ? -1 : int{message[1]});
        return std::nullopt;
    }
    SVXUTunOTRNegotiationMessage negotiation;
    StringReader reader{message, 2};
    if (reader.read(negotiation.token) == StringReader::Result::Undecodable) {
        SVX_LOG_ERROR(kLogCategory, "control message: OTRNegotiation cannot decode token");
        return std::nullopt;
    }
    if (reader.left() < 6 || readU16(message.data() + reader.position + 4) > reader.left() - 6) {
        SVX_LOG_ERROR(kLogCategory, "control message: OTRNegotiation cannot decode negotiation data");
        return std::nullopt;
    }
    const std::uint8_t* at = message.data() + reader.position;
    negotiation.negotiationCount = readU32(at);
    negotiation.negotiationData.assign(at + 6, at + 6 + readU16(at + 4));
    SVX_LOG_DEFAULT(kLogCategory, "got control message: OTRNegotiationData (%uB) for %s, count:%08x",
                    static_cast<unsigned>(message.size()), negotiation.token.value_or(""),
                    negotiation.negotiationCount);
    return negotiation;
}

std::string SVXUTunControlMessageSummary(std::span<const std::uint8_t> message) {
    if (message.empty())
        return "<empty>";
    return platform::format("<type %u, %zuB>", static_cast<unsigned>(message[0]), message.size());
}

}  // namespace svx
