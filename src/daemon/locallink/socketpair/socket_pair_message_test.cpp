#include "daemon/locallink/socketpair/socket_pair_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <typeinfo>

#include "platform/plist.h"

namespace svx {
namespace {

using Data = SVXSocketPairMessage::Data;
using platform::Value;

Data bytesOf(const std::string& text) {
    return Data(text.begin(), text.end());
}

// Everything a message answers, as one comparable text: two messages that print alike agree in
// every attribute (answered or not).
template <class T>
std::string show(const std::optional<T>& value) {
    if (!value)
        return "-";
    if constexpr (std::is_same_v<T, std::string>)
        return "'" + *value + "'";
    else if constexpr (std::is_same_v<T, Data>)
        return std::string(value->begin(), value->end());
    else if constexpr (std::is_same_v<T, platform::Date>)
        return std::to_string(value->secondsSinceReferenceDate);
    else if constexpr (std::is_same_v<T, Value::Dict>)
        return Value(*value).description();
    else
        return std::to_string(+*value);
}

std::string attributes(const SVXSocketPairMessage& m) {
    return std::to_string(m.command()) + " seq " + show(m.sequenceNumber()) + " stream " +
           show(m.streamID()) + " epr " + show(m.expectsPeerResponse()) + " waa " + show(m.wantsAppAck()) +
           " z " + show(m.compressed()) + " pri " + show(m.peerResponseIdentifier()) + " uuid " +
           show(m.messageUUID()) + " exp " + show(m.expiryDate()) + " data " + show(m.data()) + " ver " +
           show(m.versionNumber()) + " type " + show(m.type()) + " resp " + show(m.isResponse()) +
           " reason " + show(m.reason()) + " mapped " + show(m.mappedStreamID()) + " service " +
           show(m.serviceName()) + " enc " + show(m.encrypted()) + " should " + show(m.shouldEncrypt()) +
           " xfer " + show(m.fileXfer()) + " class " + show(m.protectionClass()) + " prio " +
           show(m.priority()) + " fid " + show(m.fragmentedMessageID()) + " fidx " + show(m.fragmentIndex()) +
           " ftotal " + show(m.totalFragmentCount()) + " ttype " + show(m.transferType()) + " off " +
           show(m.byteOffset()) + " cancel " + show(m.cancelReason()) + " size " + show(m.totalSize()) +
           " meta " + show(m.metadata()) + " topic " + (m.useDynamicServiceName() ? show(m.topic()) : "-");
}

std::shared_ptr<SVXSocketPairMessage> dataStyle(SVXSocketPairCommand command) {
    auto message = SVXSocketPairMessage::dataStyleMessageWithCommand(
        command, 0xFEDCBA98, 0xBEEF, true, false, true, "response-to", "8F3C-UUID", bytesOf("payload"),
        platform::Date{812345678.5});
    message->setTopic("com.example.topic");
    message->setUseDynamicServiceName(true);
    return message;
}

std::shared_ptr<SVXSocketPairMessage> messageForCommand(SVXSocketPairCommand command) {
    switch (command) {
        case 1:
            return SVXSocketPairAckMessage::initWithSequenceNumber(77);
        case 37:
            return SVXSocketPairExpiredAckMessage::initWithSequenceNumber(0xFFFFFFFF);
        case 3: {
            auto message = SVXSocketPairProtobufMessage::initWithSequenceNumber(
                9, 3, false, true, false, std::nullopt, "uuid-3", std::nullopt,
                SVXProtobuf(bytesOf("pb"), 513, true));
            message->setTopic("com.example.pb");
            message->setUseDynamicServiceName(true);
            return message;
        }
        case 4:
            return SVXSocketPairHandshake::initWithVersionNumber(4);
        case 5:
            return SVXSocketPairEncryptedMessage::initWithData(bytesOf("ciphertext"));
        case 7:
            return SVXSocketPairAppAckMessage::initWithSequenceNumber(12, 0x1234, "answered");
        case 21: {
            auto fragments = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(
                *dataStyle(0), 0xABCDEF01, 16);
            return fragments.at(1);
        }
        case 22:
            return SVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumber(5, 6, "uuid-22",
                                                                                         1ull << 40);
        case 23:
            return SVXSocketPairOTREncryptedMessage::initWithVersion(1, true, 0x0102, -7, 33, true,
                                                                     bytesOf("otr"));
        case 24:
            return SVXSocketPairOTRMessage::initWithVersion(1, false, true, 2, 0x0A0B, 300, 44,
                                                            bytesOf("shared"));
        case 39:
            return SVXSocketPairServiceMapMessage::initWithReason(1, 65535, "com.example.mapped");
        default:
            return dataStyle(command);
    }
}

TEST(SVXSocketPairMessageTest, EveryCommandSurvivesTheWireWithItsClassAndAttributes) {
    for (int command = 0; command < kSVXSocketPairCommandCount; ++command) {
        if (command == 2)
            continue;
        SCOPED_TRACE(command);
        auto original = messageForCommand(static_cast<SVXSocketPairCommand>(command));
        ASSERT_TRUE(original);
        ASSERT_EQ(original->command(), command);
        const Data wire = original->underlyingData();
        EXPECT_EQ(wire.size(), original->underlyingDataLength());
        EXPECT_EQ(SVXSocketPairMessage::dataLengthFromHeaderData(
                      {wire.data(), SVXSocketPairMessage::headerDataSize()}),
                  wire.size() - SVXSocketPairMessage::headerDataSize());

        auto parsed = SVXSocketPairMessage::messageWithData(wire);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(typeid(*parsed), typeid(*original));
        EXPECT_EQ(attributes(*parsed), attributes(*original));
        EXPECT_EQ(parsed->underlyingData(), wire);

        auto fromParts = SVXSocketPairMessage::messageWithHeaderData(
            {wire.data(), SVXSocketPairMessage::headerDataSize()},
            {wire.data() + SVXSocketPairMessage::headerDataSize(),
             wire.size() - SVXSocketPairMessage::headerDataSize()});
        ASSERT_TRUE(fromParts);
        EXPECT_EQ(attributes(*fromParts), attributes(*original));
    }
}

TEST(SVXSocketPairMessageTest, ClassesAnswerOnlyTheAttributesTheyCarry) {
    struct Case {
        SVXSocketPairCommand command;
        bool sequenceNumber;
        bool streamID;
    };
    const Case cases[] = {{0, true, true},   {1, true, false}, {3, true, true},    {4, false, false},
                          {5, false, false}, {7, true, true},  {21, false, false}, {22, true, true},
                          {23, true, true},  {24, true, true}, {37, true, false},  {39, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.command));
        auto message = SVXSocketPairMessage::emptyMessageWithCommand(c.command);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->sequenceNumber().has_value(), c.sequenceNumber);
        EXPECT_EQ(message->setSequenceNumber(3), c.sequenceNumber);
        EXPECT_EQ(message->streamID().has_value(), c.streamID);
        EXPECT_EQ(message->setStreamID(9), c.streamID);
        if (c.streamID) {
            EXPECT_EQ(message->streamID(), 9);
        }
    }
    auto ack = SVXSocketPairAckMessage::initWithSequenceNumber(1);
    EXPECT_FALSE(ack->expectsPeerResponse());
    EXPECT_FALSE(ack->compressed());  // not answered: the receive path takes it as compressed
    EXPECT_EQ(SVXSocketPairMessage::emptyMessageWithCommand(2), nullptr);
    EXPECT_EQ(SVXSocketPairMessage::emptyMessageWithCommand(40), nullptr);
}

TEST(SVXSocketPairMessageTest, TheTopicTravelsOnlyWithDynamicServiceNames) {
    auto message = SVXSocketPairDataMessage::initWithSequenceNumber(1, 2, false, false, false, std::nullopt,
                                                                    std::nullopt, bytesOf("x"), std::nullopt);
    message->setTopic("com.example.hidden");
    auto parsed = SVXSocketPairMessage::messageWithData(message->underlyingData());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->topic(), std::nullopt);
    EXPECT_FALSE(parsed->useDynamicServiceName());

    message->setUseDynamicServiceName(true);
    parsed = SVXSocketPairMessage::messageWithData(message->underlyingData());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->topic(), "com.example.hidden");
    EXPECT_TRUE(parsed->useDynamicServiceName());

    // Context and the cancelled mark stay in memory.
    message->setCancelled(true);
    EXPECT_FALSE(SVXSocketPairMessage::messageWithData(message->underlyingData())->cancelled());
}

TEST(SVXSocketPairMessageTest, AnEmptyBodyIsAFrameOfLengthZero) {
    auto encrypted = SVXSocketPairEncryptedMessage::emptyMessageWithCommand(kSVXSocketPairCommandEncrypted);
    const Data wire = encrypted->underlyingData();
    EXPECT_EQ(wire, (Data{5, 0, 0, 0, 0}));
    EXPECT_EQ(SVXSocketPairMessage::dataLengthFromHeaderData(wire), 0u);
    auto parsed = SVXSocketPairMessage::messageWithHeaderData(wire, {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data(), std::nullopt);
    EXPECT_EQ(SVXSocketPairMessage::dataLengthFromHeaderData(Data{0, 0, 0, 1}), std::nullopt);
    EXPECT_EQ(SVXSocketPairMessage::dataLengthFromHeaderData(Data{0, 0x80, 0, 0, 1}), 0x80000001u);
}

// A frame by hand: command, then (tag, value) fields.
Data frame(std::uint8_t command, const std::vector<std::pair<std::uint8_t, Data>>& fields) {
    Data body;
    for (const auto& [tag, value] : fields) {
        body.push_back(tag);
        for (int shift = 24; shift >= 0; shift -= 8)
            body.push_back(static_cast<std::uint8_t>(value.size() >> shift));
        body.insert(body.end(), value.begin(), value.end());
    }
    Data out{command};
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(SVXSocketPairMessageTest, UnparsableBytesGiveNoMessage) {
    const Data seq{0, 0, 0, 1};
    const Data stream{0, 1};
    const Data flags{0};
    const Data nan = [] {
        Data d;
        const auto bits = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
        for (int shift = 56; shift >= 0; shift -= 8)
            d.push_back(static_cast<std::uint8_t>(bits >> shift));
        return d;
    }();
    Data truncated = frame(1, {{1, seq}});
    truncated.pop_back();
    Data longer = frame(1, {{1, seq}});
    longer.push_back(0);
    Data badLength = frame(0, {{1, seq}, {2, stream}, {3, flags}});
    badLength[4] = 0xFF;  // the body length says more than there is
    Data fieldPastEnd = frame(1, {{1, seq}});
    fieldPastEnd[8] = 9;  // the field's own length runs past the body
    const Data notAList = bytesOf("not a property list");
    const Data arrayList = *platform::plist::encodeBinary(Value(Value::Array{Value(1)}));

    struct Case {
        const char* what;
        Data bytes;
    };
    const Case cases[] = {
        {"shorter than a header", Data{1, 0, 0}},
        {"body shorter than announced", truncated},
        {"body longer than announced", longer},
        {"announced length past the buffer", badLength},
        {"field length past the body", fieldPastEnd},
        {"command without a class", frame(2, {})},
        {"command 40", frame(40, {})},
        {"command 255", frame(255, {})},
        {"ack without its sequence number", frame(1, {})},
        {"data without its flags", frame(0, {{1, seq}, {2, stream}})},
        {"tag the command does not carry", frame(1, {{1, seq}, {2, stream}})},
        {"unknown tag", frame(5, {{99, {}}})},
        {"tag 0", frame(5, {{0, {}}})},
        {"tags out of order", frame(0, {{2, stream}, {1, seq}, {3, flags}})},
        {"tag twice", frame(1, {{1, seq}, {1, seq}})},
        {"field of the wrong width", frame(1, {{1, Data{0, 1}}})},
        {"flag the command does not carry", frame(0, {{1, seq}, {2, stream}, {3, Data{0x08}}})},
        {"text that is not UTF-8", frame(39, {{11, Data{1}}, {12, stream}, {13, Data{0xC0, 0x80}}})},
        {"surrogate in text", frame(39, {{11, Data{1}}, {12, stream}, {13, Data{0xED, 0xA0, 0x80}}})},
        {"expiry date that is no number", frame(0, {{1, seq}, {2, stream}, {3, flags}, {6, nan}})},
        {"fragment index past its count",
         frame(21, {{16, seq}, {17, Data{0, 0, 0, 2}}, {18, Data{0, 0, 0, 2}}})},
        {"fragment of an empty set", frame(21, {{16, seq}, {17, Data{0, 0, 0, 0}}, {18, Data{0, 0, 0, 0}}})},
        {"transfer type past cancel",
         frame(22, {{1, seq}, {2, stream}, {3, flags}, {19, Data{4}}, {20, Data(8, 0)}, {21, Data{0}}})},
        {"metadata that is no property list", frame(22, {{1, seq},
                                                         {2, stream},
                                                         {3, flags},
                                                         {19, Data{1}},
                                                         {20, Data(8, 0)},
                                                         {21, Data{0}},
                                                         {23, notAList}})},
        {"metadata that is no dictionary", frame(22, {{1, seq},
                                                      {2, stream},
                                                      {3, flags},
                                                      {19, Data{1}},
                                                      {20, Data(8, 0)},
                                                      {21, Data{0}},
                                                      {23, arrayList}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SVXSocketPairMessage::messageWithData(c.bytes), nullptr);
        if (c.bytes.size() >= SVXSocketPairMessage::headerDataSize()) {
            EXPECT_EQ(SVXSocketPairMessage::messageWithHeaderData(
                          {c.bytes.data(), SVXSocketPairMessage::headerDataSize()},
                          {c.bytes.data() + SVXSocketPairMessage::headerDataSize(),
                           c.bytes.size() - SVXSocketPairMessage::headerDataSize()}),
                      nullptr);
        }
    }
    // The hand-built frames are right apart from the fault each case puts in.
    EXPECT_TRUE(SVXSocketPairMessage::messageWithData(frame(1, {{1, seq}})));
    EXPECT_TRUE(SVXSocketPairMessage::messageWithData(frame(0, {{1, seq}, {2, stream}, {3, flags}})));
}

TEST(SVXSocketPairMessageTest, FragmentsSplitAtTheSizeAndReassembleInAnyOrder) {
    auto original = dataStyle(0);
    const Data wire = original->underlyingData();
    const auto size = static_cast<std::uint32_t>(wire.size());

    EXPECT_EQ(
        SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*original, 1, size).size(),
        1u);
    EXPECT_TRUE(
        SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*original, 1, 0).empty());
    auto pieces =
        SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*original, 7, size - 1);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1]->data()->size(), 1u);

    pieces = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*original, 7, 10);
    std::vector<std::shared_ptr<SVXSocketPairMessage>> received;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)  // through the wire, last first
        received.push_back(SVXSocketPairMessage::messageWithData((*it)->underlyingData()));
    auto whole = SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(received);
    ASSERT_TRUE(whole);
    EXPECT_EQ(attributes(*whole), attributes(*original));

    auto missing = received;
    missing.pop_back();
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(missing), nullptr);
    auto twice = received;
    twice.back() = twice.front();
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(twice), nullptr);
    auto mixed = received;
    mixed.back() =
        SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*original, 8, 10).front();
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(mixed), nullptr);
    auto notFragments = received;
    notFragments.back() = original;
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(notFragments),
              nullptr);
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages({}), nullptr);

    // A set whose bytes are themselves a fragment is refused, so fragments never nest.
    auto inner = pieces.front();
    auto nested = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*inner, 9, 1000);
    EXPECT_EQ(SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages({nested.front()}),
              nullptr);
}

TEST(SVXSocketPairMessageTest, AnOTRMessageIsSplitByItsInnerMessage) {
    const Data inner = dataStyle(6)->underlyingData();
    auto otr = SVXSocketPairOTRMessage::initWithVersion(1, false, true, 0, 5, 200, 9, inner);
    auto pieces = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(*otr, 0, 16);
    ASSERT_EQ(pieces.size(), (inner.size() + 15) / 16);
    std::vector<std::shared_ptr<SVXSocketPairMessage>> all(pieces.begin(), pieces.end());
    auto whole = SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(all);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->command(), kSVXSocketPairCommandDictionary);
    EXPECT_EQ(whole->underlyingData(), inner);
}

}  // namespace
}  // namespace svx
