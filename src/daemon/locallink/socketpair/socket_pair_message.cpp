/*
 * Turns typed messages into tagged binary records and back. A message is a command byte, a 4-byte
 * big-endian body length, and a body of fields, each a tag byte, a 4-byte length and a value.
 * shapeOf decides which fields and flags a command carries, and the getters, setters, appendBody
 * and readBody consult it, so they agree on the layout. Reading goes from messageWithData through
 * the header check and the kFactories table to readBody, which refuses the message at the first
 * rule broken. The builders further down fill in new messages, and the fragment functions split a
 * serialised message and join it again.
 */
#include "daemon/locallink/socketpair/socket_pair_message.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/format.h"
#include "platform/plist.h"

namespace svx {

namespace {

// Field tags, in the order they are written.
enum Tag : std::uint8_t {
    // The numbers go on the wire, and readBody demands them in rising order, so inserting or
    // reordering a tag changes the format for both ends. Counting starts at 1 because readBody
    // uses 0 for "no tag read yet".
    kTagSequenceNumber = 1,
    kTagStreamID,
    kTagFlags,
    kTagPeerResponseIdentifier,
    kTagMessageUUID,
    kTagExpiryDate,
    kTagTopic,
    kTagData,
    kTagVersion,
    kTagType,
    kTagReason,
    kTagMappedStreamID,
    kTagServiceName,
    kTagProtectionClass,
    kTagPriority,
    kTagFragmentedMessageID,
    kTagFragmentIndex,
    kTagTotalFragmentCount,
    kTagTransferType,
    kTagByteOffset,
    kTagCancelReason,
    kTagTotalSize,
    kTagMetadata,
    // Upper bound of the loops over tags and of the tags readBody accepts. A tag added at the end
    // has to move it, and tags must stay below 32 to fit the masks made by bit().
    kTagLast = kTagMetadata,
};

// Gives a tag its place in a 32-bit field mask: kTagStreamID is 2, so its bit is 1 << 2 = 4. Bit 0
// stays unused because no tag is 0.
constexpr std::uint32_t bit(Tag tag) {
    return 1u << tag;
}

// Fixed-width fields; every one a command has must be on the wire, apart from the total size.
constexpr std::size_t fixedWidth(Tag tag) {
    switch (tag) {
        case kTagSequenceNumber:
        case kTagVersion:
        case kTagProtectionClass:
        case kTagPriority:
        case kTagFragmentedMessageID:
        case kTagFragmentIndex:
        case kTagTotalFragmentCount:
            return 4;
        case kTagStreamID:
        case kTagType:
        case kTagMappedStreamID:
            return 2;
        case kTagFlags:
        case kTagReason:
        case kTagTransferType:
        case kTagCancelReason:
            return 1;
        case kTagExpiryDate:
        case kTagByteOffset:
        case kTagTotalSize:
            return 8;
        default:
            // Zero doubles as the marker for text, data and metadata. readBody then skips the
            // exact length check and leaves the value as raw bytes.
            return 0;  // variable length
    }
}
// The expiry date and the total size have a fixed width but may be missing, since appendBody
// writes them only when they are set. Variable-length fields are never required.
constexpr bool requiredWhenPresent(Tag tag) {
    return fixedWidth(tag) != 0 && tag != kTagTotalSize && tag != kTagExpiryDate;
}

// The layout of one command. appendBody walks the fields mask to write, and readBody refuses a tag
// or flag bit outside the masks.
struct Shape {
    std::uint32_t fields = 0;  // bits of the tags the command carries; 0: no class
    std::uint8_t flags = 0;    // flag bits it carries (then the flags field is required)
};

constexpr std::uint8_t kDataStyleFlags = 0x01 | 0x02 | 0x04;  // expects response, wants app ack, compressed
constexpr std::uint32_t kDataStyleFields = bit(kTagSequenceNumber) | bit(kTagStreamID) | bit(kTagFlags) |
                                           bit(kTagPeerResponseIdentifier) | bit(kTagMessageUUID) |
                                           bit(kTagExpiryDate) | bit(kTagTopic) | bit(kTagData);
constexpr Shape kDataStyle{kDataStyleFields, kDataStyleFlags};

// Single source for what a command may carry. A change here alters the wire format, what the
// getters answer and what readBody requires, and it must stay in step with the class kFactories
// creates for the same number. The "8 ... 20" ranges are a GCC and Clang extension and include
// both ends.
constexpr Shape shapeOf(SVXSocketPairCommand command) {
    switch (command) {
        case 0:
        case 6:
        case 8 ... 20:
        case 25 ... 36:
        case 38:
            return kDataStyle;
        case 1:
        case 37:
            return {bit(kTagSequenceNumber), 0};
        case 3:
            // The additional type field makes this mask differ from kDataStyleFields, so
            // dataStyleMessageWithCommand refuses command 3 even though the rest of the layout is
            // the same.
            return {kDataStyleFields | bit(kTagType), kDataStyleFlags | 0x40};
        case 4:
            return {bit(kTagVersion), 0};
        case 5:
            return {bit(kTagData), 0};
        case 7:
            return {bit(kTagSequenceNumber) | bit(kTagStreamID) | bit(kTagPeerResponseIdentifier) |
                        bit(kTagTopic),
                    0};
        case 21:
            return {bit(kTagFragmentedMessageID) | bit(kTagFragmentIndex) | bit(kTagTotalFragmentCount) |
                        bit(kTagData),
                    0};
        case 22:
            // Transfer type, byte offset and cancel reason are of fixed width and therefore in the
            // body of each such message, even when it cancels nothing. Total size and metadata
            // appear only when set. Unlike the data style, there is no expiry date.
            return {bit(kTagSequenceNumber) | bit(kTagStreamID) | bit(kTagFlags) |
                        bit(kTagPeerResponseIdentifier) | bit(kTagMessageUUID) | bit(kTagTopic) |
                        bit(kTagData) | bit(kTagTransferType) | bit(kTagByteOffset) | bit(kTagCancelReason) |
                        bit(kTagTotalSize) | bit(kTagMetadata),
                    kDataStyleFlags};
        case 23:
            return {bit(kTagSequenceNumber) | bit(kTagStreamID) | bit(kTagFlags) | bit(kTagData) |
                        bit(kTagVersion) | bit(kTagPriority),
                    0x08 | 0x20};  // encrypted, file transfer
        case 24:
            return {bit(kTagSequenceNumber) | bit(kTagStreamID) | bit(kTagFlags) | bit(kTagData) |
                        bit(kTagVersion) | bit(kTagProtectionClass) | bit(kTagPriority),
                    0x08 | 0x10};  // encrypted, should encrypt
        case 39:
            return {bit(kTagReason) | bit(kTagMappedStreamID) | bit(kTagServiceName), 0};
        default:
            // An empty mask makes has() false for each tag, so getters answer nullopt, setters
            // refuse, and readBody accepts no field.
            return {};  // 2 and everything from 40 on
    }
}

bool has(SVXSocketPairCommand command, Tag tag) {
    return (shapeOf(command).fields & bit(tag)) != 0;
}

// Lets a getter tell "this command has no such field" (nullopt) from "the field holds its initial
// value". The member exists in the object either way, so the answer depends on the command and not
// on whether the value was ever set.
template <class T>
std::optional<T> ifHas(SVXSocketPairCommand command, Tag tag, T value) {
    if (!has(command, tag))
        return std::nullopt;
    return value;
}

// Writes the most significant byte first: 0x0102 with width 2 becomes 01 02. Bits above the width
// are dropped, so the caller picks a width that holds the value. The widths in use are at most 8,
// which keeps the shift below 64.
void putUInt(SVXSocketPairMessage::Data& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Inverse of putUInt: 01 02 gives (1 << 8) | 2 = 258. An empty span gives 0. More than 8 bytes
// would push the first ones out, so callers pass a length field or a value whose fixed width has
// been checked.
std::uint64_t getUInt(SVXSocketPairMessage::Bytes bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes)
        value = (value << 8) | byte;
    return value;
}

// Adds five bytes in front of the value. A sequence number of 7 comes out as 01, 00 00 00 04, 00
// 00 00 07, nine bytes in all.
void putField(SVXSocketPairMessage::Data& out, Tag tag, SVXSocketPairMessage::Bytes value) {
    out.push_back(tag);
    putUInt(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
}

// Takes the width from fixedWidth, the same function readBody checks against, so the two
// directions cannot disagree. A tag of variable length would yield an empty field here.
void putFixed(SVXSocketPairMessage::Data& out, Tag tag, std::uint64_t value) {
    SVXSocketPairMessage::Data bytes;
    putUInt(bytes, value, fixedWidth(tag));
    putField(out, tag, bytes);
}

// An unset string writes nothing, while an empty one writes a field of length 0, so the reader can
// tell the two apart.
void putString(SVXSocketPairMessage::Data& out, Tag tag, const std::optional<std::string>& value) {
    if (value)
        putField(out, tag, {reinterpret_cast<const std::uint8_t*>(value->data()), value->size()});
}

// Decodes each sequence to its code point, because checking the byte pattern alone would let
// through forms the standard forbids. Empty input is valid.
bool isValidUTF8(SVXSocketPairMessage::Bytes bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = bytes[i];
        // The leading bits of the first byte give the sequence length. A stray continuation byte
        // such as 0x80 matches none of the patterns and gets 0, which is refused.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // input cannot index past it.
        if (length == 0 || i + length > bytes.size())
            return false;
        // The mask strips the length bits from the lead byte. For E2 82 AC the length is 3 and the
        // mask 0x0F, leaving 2; adding six bits from each following byte gives 0x82 and then
        // 0x20AC.
        std::uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // kSmallest is indexed by sequence length. C0 80 decodes to 0 in two bytes, below the
        // smallest two-byte value 0x80, and is therefore refused as overlong.
        if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// A nullopt here means malformed text, and readBody turns it into failure of the whole message. An
// empty field yields an empty string, not nullopt.
std::optional<std::string> readString(SVXSocketPairMessage::Bytes value) {
    if (!isValidUTF8(value))
        return std::nullopt;
    return std::string(value.begin(), value.end());
}

}  // namespace

SVXSocketPairMessage::~SVXSocketPairMessage() = default;

// Reads the four bytes after the command byte. The result counts the body alone, without the
// header, so a stream reader can use it to learn how many more bytes to wait for. The command byte
// is not checked here.
std::optional<std::uint32_t> SVXSocketPairMessage::dataLengthFromHeaderData(Bytes headerData) {
    if (headerData.size() != headerDataSize())
        return std::nullopt;
    return static_cast<std::uint32_t>(getUInt(headerData.subspan(1, 4)));
}

std::shared_ptr<SVXSocketPairMessage> SVXSocketPairMessage::messageWithHeaderData(Bytes headerData,
                                                                                  Bytes data) {
    const auto length = dataLengthFromHeaderData(headerData);
    // The body must have exactly the announced length, neither short nor with trailing bytes. A
    // header of the wrong size also ends here, before headerData[0] is touched.
    if (!length || *length != data.size())
        return nullptr;
    auto message = emptyMessageWithCommand(headerData[0]);
    // readBody fills the object as it goes, so after a failure it may hold some of the fields.
    // Returning nullptr drops that half-filled message.
    if (!message || !message->readBody(data))
        return nullptr;
    return message;
}

std::shared_ptr<SVXSocketPairMessage> SVXSocketPairMessage::messageWithData(Bytes data) {
    // first() and subspan() have undefined behaviour when asked for more than the span holds, so
    // the size has to be tested before the split.
    if (data.size() < headerDataSize())
        return nullptr;
    return messageWithHeaderData(data.first(headerDataSize()), data.subspan(headerDataSize()));
}

namespace {

// The command is a template argument, so each data-style number gets its own function and the
// table entry needs no parameter to know which command to build.
template <SVXSocketPairCommand Command>
std::shared_ptr<SVXSocketPairMessage> makeDataStyle() {
    return std::make_shared<SVXSocketPairDataStyleMessage<Command>>();
}
template <class Class>
std::shared_ptr<SVXSocketPairMessage> make() {
    return std::make_shared<Class>();
}

using Factory = std::shared_ptr<SVXSocketPairMessage> (*)();

// The class of each command; none for 2.
constexpr Factory kFactories[kSVXSocketPairCommandCount] = {
    makeDataStyle<0>,
    make<SVXSocketPairAckMessage>,
    nullptr,
    make<SVXSocketPairProtobufMessage>,
    make<SVXSocketPairHandshake>,
    make<SVXSocketPairEncryptedMessage>,
    makeDataStyle<6>,
    make<SVXSocketPairAppAckMessage>,
    makeDataStyle<8>,
    makeDataStyle<9>,
    makeDataStyle<10>,
    makeDataStyle<11>,
    makeDataStyle<12>,
    makeDataStyle<13>,
    makeDataStyle<14>,
    makeDataStyle<15>,
    makeDataStyle<16>,
    makeDataStyle<17>,
    makeDataStyle<18>,
    makeDataStyle<19>,
    makeDataStyle<20>,
    make<SVXSocketPairFragmentedMessage>,
    make<SVXSocketPairResourceTransferMessage>,
    make<SVXSocketPairOTREncryptedMessage>,
    make<SVXSocketPairOTRMessage>,
    makeDataStyle<25>,
    makeDataStyle<26>,
    makeDataStyle<27>,
    makeDataStyle<28>,
    makeDataStyle<29>,
    makeDataStyle<30>,
    makeDataStyle<31>,
    makeDataStyle<32>,
    makeDataStyle<33>,
    makeDataStyle<34>,
    makeDataStyle<35>,
    makeDataStyle<36>,
    make<SVXSocketPairExpiredAckMessage>,
    makeDataStyle<38>,
    make<SVXSocketPairServiceMapMessage>,
};

}  // namespace

std::shared_ptr<SVXSocketPairMessage> SVXSocketPairMessage::emptyMessageWithCommand(
    SVXSocketPairCommand command) {
    // The range test must come before the lookup, as a command byte can be larger than the table.
    // The table is indexed by command number, so an entry out of place would pair a command with
    // the wrong class.
    if (command >= kSVXSocketPairCommandCount || !kFactories[command])
        return nullptr;
    return kFactories[command]();
}

std::shared_ptr<SVXSocketPairMessage> SVXSocketPairMessage::dataStyleMessageWithCommand(
    SVXSocketPairCommand command, std::uint32_t sequenceNumber, std::uint16_t streamID,
    bool expectsPeerResponse, bool wantsAppAck, bool compressed,
    std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID,
    std::optional<Data> data, std::optional<platform::Date> expiryDate) {
    // Comparing the whole mask admits just the plain data-style commands. It also guarantees a
    // factory for the command, since those numbers all have a makeDataStyle entry, which is why
    // the pointer is used below without a null test.
    if (shapeOf(command).fields != kDataStyleFields)
        return nullptr;
    auto message = emptyMessageWithCommand(command);
    message->setAddressing(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                           std::move(peerResponseIdentifier), std::move(messageUUID));
    message->m_data = std::move(data);
    message->m_expiryDate = expiryDate;
    return message;
}

// Shared by the data-style and protobuf builders. The flags go through setFlag, which ignores a
// bit the command does not carry, whereas the other members are stored without such a check.
void SVXSocketPairMessage::setAddressing(std::uint32_t sequenceNumber, std::uint16_t streamID,
                                         bool expectsPeerResponse, bool wantsAppAck, bool compressed,
                                         std::optional<std::string> peerResponseIdentifier,
                                         std::optional<std::string> messageUUID) {
    m_sequenceNumber = sequenceNumber;
    m_streamID = streamID;
    setFlag(kFlagExpectsPeerResponse, expectsPeerResponse);
    setFlag(kFlagWantsAppAck, wantsAppAck);
    setFlag(kFlagCompressed, compressed);
    m_peerResponseIdentifier = std::move(peerResponseIdentifier);
    m_messageUUID = std::move(messageUUID);
}

std::optional<std::uint32_t> SVXSocketPairMessage::sequenceNumber() const {
    return ifHas(m_command, kTagSequenceNumber, m_sequenceNumber);
}
bool SVXSocketPairMessage::setSequenceNumber(std::uint32_t sequenceNumber) {
    // The comma expression stores the value and yields true. When the command has no such field,
    // && stops before the assignment, so the member is untouched and the caller gets false.
    return has(m_command, kTagSequenceNumber) && (m_sequenceNumber = sequenceNumber, true);
}
std::optional<std::uint16_t> SVXSocketPairMessage::streamID() const {
    return ifHas(m_command, kTagStreamID, m_streamID);
}
bool SVXSocketPairMessage::setStreamID(std::uint16_t streamID) {
    return has(m_command, kTagStreamID) && (m_streamID = streamID, true);
}

bool SVXSocketPairMessage::answersFlag(std::uint8_t flag) const {
    return (shapeOf(m_command).flags & flag) != 0;
}
// Three answers are possible: nullopt when the command does not carry the flag, otherwise true or
// false. Testing the optional itself says only that the flag exists, not that it is on.
std::optional<bool> SVXSocketPairMessage::flag(std::uint8_t flag) const {
    if (!answersFlag(flag))
        return std::nullopt;
    return (m_flags & flag) != 0;
}
// Changes one bit and keeps the others: 0x01 with 0x04 switched on becomes 0x05. Ignoring bits
// outside the command's shape matters, because readBody on the receiving side refuses a message
// that has one set.
void SVXSocketPairMessage::setFlag(std::uint8_t flag, bool on) {
    if (answersFlag(flag))
        m_flags = on ? (m_flags | flag) : (m_flags & ~flag);
}

std::optional<bool> SVXSocketPairMessage::expectsPeerResponse() const {
    return flag(kFlagExpectsPeerResponse);
}
std::optional<bool> SVXSocketPairMessage::wantsAppAck() const {
    return flag(kFlagWantsAppAck);
}
std::optional<bool> SVXSocketPairMessage::compressed() const {
    return flag(kFlagCompressed);
}
std::optional<bool> SVXSocketPairMessage::isResponse() const {
    return flag(kFlagIsResponse);
}
std::optional<bool> SVXSocketPairMessage::encrypted() const {
    return flag(kFlagEncrypted);
}
std::optional<bool> SVXSocketPairMessage::shouldEncrypt() const {
    return flag(kFlagShouldEncrypt);
}
std::optional<bool> SVXSocketPairMessage::fileXfer() const {
    return flag(kFlagFileXfer);
}
std::optional<std::uint32_t> SVXSocketPairMessage::versionNumber() const {
    return ifHas(m_command, kTagVersion, m_versionNumber);
}
std::optional<std::uint16_t> SVXSocketPairMessage::type() const {
    return ifHas(m_command, kTagType, m_type);
}
std::optional<std::uint8_t> SVXSocketPairMessage::reason() const {
    return ifHas(m_command, kTagReason, m_reason);
}
std::optional<std::uint16_t> SVXSocketPairMessage::mappedStreamID() const {
    return ifHas(m_command, kTagMappedStreamID, m_mappedStreamID);
}
std::optional<std::uint32_t> SVXSocketPairMessage::protectionClass() const {
    return ifHas(m_command, kTagProtectionClass, m_protectionClass);
}
std::optional<std::int32_t> SVXSocketPairMessage::priority() const {
    return ifHas(m_command, kTagPriority, m_priority);
}
std::optional<std::uint32_t> SVXSocketPairMessage::fragmentedMessageID() const {
    return ifHas(m_command, kTagFragmentedMessageID, m_fragmentedMessageID);
}
std::optional<std::uint32_t> SVXSocketPairMessage::fragmentIndex() const {
    return ifHas(m_command, kTagFragmentIndex, m_fragmentIndex);
}
std::optional<std::uint32_t> SVXSocketPairMessage::totalFragmentCount() const {
    return ifHas(m_command, kTagTotalFragmentCount, m_totalFragmentCount);
}
std::optional<std::uint8_t> SVXSocketPairMessage::transferType() const {
    return ifHas(m_command, kTagTransferType, m_transferType);
}
std::optional<std::uint64_t> SVXSocketPairMessage::byteOffset() const {
    return ifHas(m_command, kTagByteOffset, m_byteOffset);
}
std::optional<std::uint8_t> SVXSocketPairMessage::cancelReason() const {
    return ifHas(m_command, kTagCancelReason, m_cancelReason);
}

// Appends the body behind whatever out already holds. Looping over the tag numbers yields the
// strictly rising order readBody insists on. Optional members that are unset are skipped, but
// fixed fields other than the expiry date and total size are written even when they are 0, because
// the reader requires them.
void SVXSocketPairMessage::appendBody(Data& out) const {
    const std::uint32_t fields = shapeOf(m_command).fields;
    for (std::uint8_t t = kTagSequenceNumber; t <= kTagLast; ++t) {
        const Tag tag = static_cast<Tag>(t);
        if (!(fields & bit(tag)))
            continue;
        switch (tag) {
            case kTagSequenceNumber:
                putFixed(out, tag, m_sequenceNumber);
                break;
            case kTagStreamID:
                putFixed(out, tag, m_streamID);
                break;
            case kTagFlags:
                putFixed(out, tag, m_flags);
                break;
            case kTagPeerResponseIdentifier:
                putString(out, tag, m_peerResponseIdentifier);
                break;
            case kTagMessageUUID:
                putString(out, tag, m_messageUUID);
                break;
            case kTagExpiryDate:
                // The double travels as its 64-bit pattern, so it arrives without rounding.
                // readBody reverses this with the opposite bit_cast.
                if (m_expiryDate)
                    putFixed(out, tag, std::bit_cast<std::uint64_t>(m_expiryDate->secondsSinceReferenceDate));
                break;
            case kTagTopic:
                // A topic that is set but not marked dynamic stays out of the body, and the
                // receiver then sees no topic field.
                if (m_useDynamicServiceName)
                    putString(out, tag, m_topic);
                break;
            case kTagData:
                if (m_data)
                    putField(out, tag, *m_data);
                break;
            case kTagVersion:
                putFixed(out, tag, m_versionNumber);
                break;
            case kTagType:
                putFixed(out, tag, m_type);
                break;
            case kTagReason:
                putFixed(out, tag, m_reason);
                break;
            case kTagMappedStreamID:
                putFixed(out, tag, m_mappedStreamID);
                break;
            case kTagServiceName:
                putString(out, tag, m_serviceName);
                break;
            case kTagProtectionClass:
                putFixed(out, tag, m_protectionClass);
                break;
            case kTagPriority:
                // A negative priority is sent in two's complement: -1 becomes FF FF FF FF, and
                // readBody casts back through the same unsigned type to get -1.
                putFixed(out, tag, static_cast<std::uint32_t>(m_priority));
                break;
            case kTagFragmentedMessageID:
                putFixed(out, tag, m_fragmentedMessageID);
                break;
            case kTagFragmentIndex:
                putFixed(out, tag, m_fragmentIndex);
                break;
            case kTagTotalFragmentCount:
                putFixed(out, tag, m_totalFragmentCount);
                break;
            case kTagTransferType:
                putFixed(out, tag, m_transferType);
                break;
            case kTagByteOffset:
                putFixed(out, tag, m_byteOffset);
                break;
            case kTagCancelReason:
                putFixed(out, tag, m_cancelReason);
                break;
            case kTagTotalSize:
                if (m_totalSize)
                    putFixed(out, tag, *m_totalSize);
                break;
            case kTagMetadata:
                // Metadata that is no property list (text that is not UTF-8) stays behind.
                if (m_metadata)
                    if (auto encoded = platform::plist::encodeBinary(platform::Value(*m_metadata)))
                        putField(out, tag, *encoded);
                break;
        }
    }
}

// Consumes the body field by field, cutting the front off the span each time, until it is empty.
// Expects a freshly made message: fields missing from the body keep the value they had before, and
// a false return leaves earlier fields already stored.
bool SVXSocketPairMessage::readBody(Bytes body) {
    const Shape shape = shapeOf(m_command);
    std::uint32_t seen = 0;
    std::uint8_t lastTag = 0;
    while (!body.empty()) {
        // Five bytes are the tag and the length. Fewer left over means a truncated field or
        // trailing bytes.
        if (body.size() < 5)
            return false;
        const std::uint8_t t = body[0];
        const std::uint64_t length = getUInt(body.subspan(1, 4));
        body = body.subspan(5);
        // Because lastTag starts at 0, the first test refuses tag 0, repeated tags and tags out of
        // order. The test against kTagLast has to precede bit(), since shifting a 32-bit value by
        // 32 or more is undefined. The length is compared with what remains after the five prefix
        // bytes, before first() relies on it.
        if (t <= lastTag || t > kTagLast || !(shape.fields & bit(static_cast<Tag>(t))) ||
            length > body.size())
            return false;
        const Tag tag = static_cast<Tag>(t);
        lastTag = t;
        seen |= bit(tag);
        const Bytes value = body.first(length);
        body = body.subspan(length);
        // A four-byte field announced with three or five bytes is refused rather than padded or
        // cut. This also makes the narrowing casts below lossless.
        if (fixedWidth(tag) != 0 && length != fixedWidth(tag))
            return false;
        const std::uint64_t number = fixedWidth(tag) != 0 ? getUInt(value) : 0;
        switch (tag) {
            case kTagSequenceNumber:
                m_sequenceNumber = static_cast<std::uint32_t>(number);
                break;
            case kTagStreamID:
                m_streamID = static_cast<std::uint16_t>(number);
                break;
            case kTagFlags:
                // Refuses bits the command does not define. Command 24 allows 0x08 | 0x10, so 0x18
                // passes and 0x19 fails because of the 0x01.
                if (number & ~static_cast<std::uint64_t>(shape.flags))
                    return false;
                m_flags = static_cast<std::uint8_t>(number);
                break;
            case kTagPeerResponseIdentifier:
                if (!(m_peerResponseIdentifier = readString(value)))
                    return false;
                break;
            case kTagMessageUUID:
                if (!(m_messageUUID = readString(value)))
                    return false;
                break;
            case kTagExpiryDate: {
                const double seconds = std::bit_cast<double>(number);
                // Any eight bytes form some double, including NaN and the infinities, which are no
                // usable point in time.
                if (!std::isfinite(seconds))
                    return false;
                m_expiryDate = platform::Date{seconds};
                break;
            }
            case kTagTopic:
                if (!(m_topic = readString(value)))
                    return false;
                // Marks the topic as one to be sent, so that serialising the received message
                // again includes it. Without this, appendBody would leave it out.
                m_useDynamicServiceName = true;
                break;
            case kTagData:
                m_data = Data(value.begin(), value.end());
                break;
            case kTagVersion:
                m_versionNumber = static_cast<std::uint32_t>(number);
                break;
            case kTagType:
                m_type = static_cast<std::uint16_t>(number);
                break;
            case kTagReason:
                m_reason = static_cast<std::uint8_t>(number);
                break;
            case kTagMappedStreamID:
                m_mappedStreamID = static_cast<std::uint16_t>(number);
                break;
            case kTagServiceName:
                if (!(m_serviceName = readString(value)))
                    return false;
                break;
            case kTagProtectionClass:
                m_protectionClass = static_cast<std::uint32_t>(number);
                break;
            case kTagPriority:
                m_priority = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
                break;
            case kTagFragmentedMessageID:
                m_fragmentedMessageID = static_cast<std::uint32_t>(number);
                break;
            case kTagFragmentIndex:
                m_fragmentIndex = static_cast<std::uint32_t>(number);
                break;
            case kTagTotalFragmentCount:
                m_totalFragmentCount = static_cast<std::uint32_t>(number);
                break;
            case kTagTransferType:
                // Transfer type is a closed range and is checked here. Reason and cancel reason
                // are taken as they come, so code that reads them has to cope with unknown values.
                if (number > SVXSocketPairResourceTransferMessage::kTypeCancel)
                    return false;
                m_transferType = static_cast<std::uint8_t>(number);
                break;
            case kTagByteOffset:
                m_byteOffset = number;
                break;
            case kTagCancelReason:
                m_cancelReason = static_cast<std::uint8_t>(number);
                break;
            case kTagTotalSize:
                m_totalSize = number;
                break;
            case kTagMetadata: {
                auto decoded = platform::plist::decode(value);
                // A property list may have another kind of root, such as an array or a string, but
                // metadata has to be a dictionary.
                if (!decoded || !decoded->asDict())
                    return false;
                m_metadata = *decoded->asDict();
                break;
            }
        }
    }
    // Every fixed field of the command must have come (the flags too, when it has any).
    std::uint32_t required = 0;
    // Collects the fields that must be there from the command's shape. For command 1 that is the
    // sequence number, so an empty body fails; for command 5 nothing is required, and an empty
    // body gives a message without data.
    for (std::uint8_t t = kTagSequenceNumber; t <= kTagLast; ++t)
        if ((shape.fields & bit(static_cast<Tag>(t))) && requiredWhenPresent(static_cast<Tag>(t)))
            required |= bit(static_cast<Tag>(t));
    if ((seen & required) != required)
        return false;
    // A fragment numbers itself inside its set.
    if (m_command == kSVXSocketPairCommandFragmentedMessage &&
        (m_totalFragmentCount == 0 || m_fragmentIndex >= m_totalFragmentCount))
        return false;
    return true;
}

// Reserves the header first and fills it in last, since the body length is known only after
// appendBody has run. A body of nine bytes puts 00 00 00 09 behind the command byte.
SVXSocketPairMessage::Data SVXSocketPairMessage::underlyingData() const {
    Data out(headerDataSize(), 0);
    appendBody(out);
    out[0] = m_command;
    const std::uint64_t length = out.size() - headerDataSize();
    for (std::size_t i = 0; i < 4; ++i)
        out[1 + i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    return out;
}

// Builds the whole message just to measure it, so it costs as much as underlyingData. A caller
// that needs both should serialise once and take the size of the result.
std::size_t SVXSocketPairMessage::underlyingDataLength() const {
    return underlyingData().size();
}

std::string SVXSocketPairMessage::description() const {
    std::string text = platform::format("<SVXSocketPairMessage command %u", static_cast<unsigned>(m_command));
    if (auto number = sequenceNumber())
        text += platform::format(" sequenceNumber %u", *number);
    if (auto stream = streamID())
        text += platform::format(" streamID %u", static_cast<unsigned>(*stream));
    // Looks at the member and not at the dynamic marker, so a topic can show up here that
    // appendBody would not send. Of the data only the size is printed, never the content.
    if (m_topic)
        text += platform::format(" topic %@", *m_topic);
    if (m_data)
        text += platform::format(" data %zu bytes", m_data->size());
    return text + ">";
}

std::shared_ptr<SVXSocketPairProtobufMessage> SVXSocketPairProtobufMessage::initWithSequenceNumber(
    std::uint32_t sequenceNumber, std::uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
    bool compressed, std::optional<std::string> peerResponseIdentifier,
    std::optional<std::string> messageUUID, std::optional<platform::Date> expiryDate,
    const std::optional<SVXProtobuf>& protobuf) {
    auto message = std::make_shared<SVXSocketPairProtobufMessage>();
    message->setAddressing(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                           std::move(peerResponseIdentifier), std::move(messageUUID));
    message->m_expiryDate = expiryDate;
    // Without a protobuf the message is still returned, with no data and with the type and
    // response flag as constructed. The type is narrowed to the 16 bits its field has on the wire.
    if (protobuf) {
        message->m_data = protobuf->data();
        message->m_type = static_cast<std::uint16_t>(protobuf->type());
        message->setFlag(kFlagIsResponse, protobuf->isResponse());
    }
    return message;
}

// Sets three of the four fields this command carries. The topic is left unset and so does not go
// into the body.
std::shared_ptr<SVXSocketPairAppAckMessage> SVXSocketPairAppAckMessage::initWithSequenceNumber(
    std::uint32_t sequenceNumber, std::uint16_t streamID, std::optional<std::string> peerResponseIdentifier) {
    auto message = std::make_shared<SVXSocketPairAppAckMessage>();
    message->m_sequenceNumber = sequenceNumber;
    message->m_streamID = streamID;
    message->m_peerResponseIdentifier = std::move(peerResponseIdentifier);
    return message;
}

std::shared_ptr<SVXSocketPairHandshake> SVXSocketPairHandshake::initWithVersionNumber(
    std::uint32_t versionNumber) {
    auto message = std::make_shared<SVXSocketPairHandshake>();
    message->m_versionNumber = versionNumber;
    return message;
}

std::shared_ptr<SVXSocketPairEncryptedMessage> SVXSocketPairEncryptedMessage::initWithData(Data data) {
    auto message = std::make_shared<SVXSocketPairEncryptedMessage>();
    message->m_data = std::move(data);
    return message;
}

// Differs from the command 24 builder by taking the file transfer flag, where that one takes a
// should-encrypt flag and a protection class. Each flag is part of its own command's shape only,
// so setFlag would ignore it on the other class.
std::shared_ptr<SVXSocketPairOTREncryptedMessage> SVXSocketPairOTREncryptedMessage::initWithVersion(
    std::uint32_t version, bool encrypted, std::uint16_t streamID, std::int32_t priority,
    std::uint32_t sequenceNumber, bool fileXfer, Data data) {
    auto message = std::make_shared<SVXSocketPairOTREncryptedMessage>();
    message->m_versionNumber = version;
    message->setFlag(kFlagEncrypted, encrypted);
    message->m_streamID = streamID;
    message->m_priority = priority;
    message->m_sequenceNumber = sequenceNumber;
    message->setFlag(kFlagFileXfer, fileXfer);
    message->m_data = std::move(data);
    return message;
}

std::shared_ptr<SVXSocketPairOTRMessage> SVXSocketPairOTRMessage::initWithVersion(
    std::uint32_t version, bool encrypted, bool shouldEncrypt, std::uint32_t protectionClass,
    std::uint16_t streamID, std::int32_t priority, std::uint32_t sequenceNumber, Data data) {
    auto message = std::make_shared<SVXSocketPairOTRMessage>();
    message->m_versionNumber = version;
    message->setFlag(kFlagEncrypted, encrypted);
    message->setFlag(kFlagShouldEncrypt, shouldEncrypt);
    message->m_protectionClass = protectionClass;
    message->m_streamID = streamID;
    message->m_priority = priority;
    message->m_sequenceNumber = sequenceNumber;
    message->m_data = std::move(data);
    return message;
}

// Cuts the bytes into consecutive pieces that share one id and carry their index and the total
// count. fragmentSize limits the piece of data alone: the fields around it add 32 bytes, 9 for
// each of the three numbers and 5 in front of the data, and the message header comes on top. A
// size of 0 gives an empty list.
std::vector<std::shared_ptr<SVXSocketPairFragmentedMessage>>
SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(
    const SVXSocketPairMessage& original, std::uint32_t fragmentedMessageID, std::uint32_t fragmentSize) {
    std::vector<std::shared_ptr<SVXSocketPairFragmentedMessage>> fragments;
    if (fragmentSize == 0)
        return fragments;
    // An OTR message is split by its inner message, so that each piece can be protected alone.
    const Data measured = original.command() == kSVXSocketPairCommandOTR ? original.data().value_or(Data{})
                                                                         : original.underlyingData();
    // Rounds the division up: 10 bytes in pieces of 4 give (10 + 3) / 4 = 3 fragments of 4, 4 and
    // 2 bytes. With nothing to split the division gives 0, and max raises it to one empty
    // fragment, because readBody refuses a total count of 0.
    const std::size_t count = std::max<std::size_t>(1, (measured.size() + fragmentSize - 1) / fragmentSize);
    for (std::size_t index = 0; index < count; ++index) {
        auto fragment = std::make_shared<SVXSocketPairFragmentedMessage>();
        fragment->m_fragmentedMessageID = fragmentedMessageID;
        fragment->m_fragmentIndex = static_cast<std::uint32_t>(index);
        fragment->m_totalFragmentCount = static_cast<std::uint32_t>(count);
        const std::size_t begin = std::min(measured.size(), index * fragmentSize);
        // Clamping to the size shortens the last piece instead of running past the end: with 10
        // bytes and pieces of 4, the third runs from 8 to 10.
        const std::size_t end = std::min(measured.size(), begin + fragmentSize);
        fragment->m_data = Data(measured.begin() + begin, measured.begin() + end);
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

// Accepts the fragments of one set in any order, but the set must be complete: as many entries as
// the total count says, all with the same id. The joined bytes must then parse as one whole
// message, so a wrong length or a bad field gives nullptr as well.
std::shared_ptr<SVXSocketPairMessage>
SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(
    const std::vector<std::shared_ptr<SVXSocketPairMessage>>& fragments) {
    if (fragments.empty() || !fragments.front())
        return nullptr;
    // If the first entry is not a fragment, this is nullopt, and the command test in the loop then
    // refuses the set.
    const auto id = fragments.front()->fragmentedMessageID();
    // Slots for sorting by index. The pointers do not own anything; the caller's vector keeps the
    // messages alive during the call.
    std::vector<const SVXSocketPairMessage*> byIndex(fragments.size(), nullptr);
    for (const auto& fragment : fragments) {
        if (!fragment || fragment->command() != kSVXSocketPairCommandFragmentedMessage ||
            fragment->fragmentedMessageID() != id || fragment->totalFragmentCount() != fragments.size())
            return nullptr;
        // Dereferencing is allowed because the command was checked just above, and that command
        // carries a fragment index.
        const std::uint32_t index = *fragment->fragmentIndex();
        // Refuses an index outside the set and one that was already seen. With n entries, n slots
        // and no duplicates, each slot is filled once the loop ends, so the joining loop needs no
        // null test.
        if (index >= byIndex.size() || byIndex[index])
            return nullptr;
        byIndex[index] = fragment.get();
    }
    Data whole;
    for (const SVXSocketPairMessage* fragment : byIndex)
        if (fragment->data())
            whole.insert(whole.end(), fragment->data()->begin(), fragment->data()->end());
    auto original = messageWithData(whole);
    // A fragment inside fragments is refused, so a caller never has to reassemble a result a
    // second time.
    if (!original || original->command() == kSVXSocketPairCommandFragmentedMessage)
        return nullptr;
    return original;
}

std::shared_ptr<SVXSocketPairServiceMapMessage> SVXSocketPairServiceMapMessage::initWithReason(
    std::uint8_t reason, std::uint16_t mappedStreamID, std::string serviceName) {
    auto message = std::make_shared<SVXSocketPairServiceMapMessage>();
    message->m_reason = reason;
    message->m_mappedStreamID = mappedStreamID;
    message->m_serviceName = std::move(serviceName);
    return message;
}

// Common base for the resume and cancel builders. The type must not exceed kTypeCancel, or
// readBody at the other end refuses the message. Byte offset and cancel reason are sent with their
// initial values unless the caller sets them afterwards.
std::shared_ptr<SVXSocketPairResourceTransferMessage> SVXSocketPairResourceTransferMessage::controlMessage(
    std::uint8_t type, std::uint32_t sequenceNumber, std::uint16_t streamID, std::string messageUUID) {
    auto message = std::make_shared<SVXSocketPairResourceTransferMessage>();
    message->m_transferType = type;
    message->m_sequenceNumber = sequenceNumber;
    message->m_streamID = streamID;
    message->m_messageUUID = std::move(messageUUID);
    return message;
}

std::shared_ptr<SVXSocketPairResourceTransferMessage>
SVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumber(std::uint32_t sequenceNumber,
                                                                      std::uint16_t streamID,
                                                                      std::string messageUUID,
                                                                      std::uint64_t nextByteOffset) {
    // The offset is stored after controlMessage returns, as that function knows only the fields
    // common to control messages. It must be set before the message is serialised.
    auto message = controlMessage(kTypeResume, sequenceNumber, streamID, std::move(messageUUID));
    message->m_byteOffset = nextByteOffset;
    return message;
}

std::shared_ptr<SVXSocketPairResourceTransferMessage>
SVXSocketPairResourceTransferMessage::cancelMessageWithSequenceNumber(std::uint32_t sequenceNumber,
                                                                      std::uint16_t streamID,
                                                                      std::string messageUUID,
                                                                      std::uint8_t cancelReason) {
    auto message = controlMessage(kTypeCancel, sequenceNumber, streamID, std::move(messageUUID));
    message->m_cancelReason = cancelReason;
    return message;
}

}  // namespace svx
