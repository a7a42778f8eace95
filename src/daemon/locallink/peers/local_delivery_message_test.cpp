#include "daemon/locallink/peers/local_delivery_message.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"

namespace svx {
namespace {

using Data = SVXLocalDeliveryMessage::Data;

Data bytesOf(const std::string& text) {
    return Data(text.begin(), text.end());
}

// A record as the delivery controller fills it; its cached socket-pair form is dropped at the end
// of the test, as the queue does, so that the record and its form do not keep each other alive.
class SVXLocalDeliveryMessageTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXLocalDeliveryMessage> record(std::int64_t command) {
        auto message = std::make_shared<SVXLocalDeliveryMessage>();
        message->setCommand(command);
        message->setDomainHash(0x3A5F);
        message->setMessageID(4242);
        message->setTopic("com.example.topic");
        message->setMessageUUID("6C1D-GUID");
        message->setPeerResponseIdentifier("answers-this");
        message->setExpectsPeerResponse(true);
        message->setCompressed(true);
        message->setCompressPayload(true);
        message->setPayload(bytesOf("payload"));
        message->setExpirationDate(platform::Date{800000000});
        m_made.push_back(message);
        return message;
    }
    void TearDown() override {
        for (auto& message : m_made)
            message->clearSocketPairMessage();
    }
    std::vector<std::shared_ptr<SVXLocalDeliveryMessage>> m_made;
};

TEST_F(SVXLocalDeliveryMessageTest, EachServerCommandHasItsSocketPairCommandAndClass) {
    struct Case {
        std::int64_t server;
        SVXSocketPairCommand socket;
        const std::type_info& wireClass;
    };
    const Case cases[] = {
        {242, 0, typeid(SVXSocketPairDataMessage)},
        {243, 3, typeid(SVXSocketPairProtobufMessage)},
        {227, 6, typeid(SVXSocketPairDictionaryMessage)},
        {244, 7, typeid(SVXSocketPairAppAckMessage)},
        {232, 8, typeid(SVXSocketPairSessionInvitationMessage)},
        {233, 9, typeid(SVXSocketPairSessionAcceptMessage)},
        {234, 10, typeid(SVXSocketPairSessionDeclineMessage)},
        {235, 11, typeid(SVXSocketPairSessionCancelMessage)},
        {236, 12, typeid(SVXSocketPairSessionMessage)},
        {237, 13, typeid(SVXSocketPairSessionEndMessage)},
        {140, 14, typeid(SVXSocketPairSMSTextMessage)},
        {141, 15, typeid(SVXSocketPairSMSTextDownloadMessage)},
        {143, 16, typeid(SVXSocketPairSMSOutgoing)},
        {144, 17, typeid(SVXSocketPairSMSDownloadOutgoing)},
        {146, 18, typeid(SVXSocketPairSMSDeliveryReceipt)},
        {147, 19, typeid(SVXSocketPairSMSReadReceipt)},
        {149, 20, typeid(SVXSocketPairSMSFailure)},
        {245, 22, typeid(SVXSocketPairResourceTransferSender)},
        {228, 25, typeid(SVXSocketPairProxyOutgoingNiceMessage)},
        {229, 26, typeid(SVXSocketPairProxyIncomingNiceMessage)},
        {100, 27, typeid(SVXSocketPairTextMessage)},
        {101, 28, typeid(SVXSocketPairDeliveryReceipt)},
        {102, 29, typeid(SVXSocketPairReadReceipt)},
        {104, 30, typeid(SVXSocketPairAttachmentMessage)},
        {105, 31, typeid(SVXSocketPairPlayedReceipt)},
        {106, 32, typeid(SVXSocketPairSavedReceipt)},
        {107, 33, typeid(SVXSocketPairReflectedDeliveryReceipt)},
        {180, 34, typeid(SVXSocketPairGenericCommandMessage)},
        {190, 35, typeid(SVXSocketPairGenericGroupMessageCommand)},
        {195, 36, typeid(SVXSocketPairLocationShareOfferCommand)},
        {120, 38, typeid(SVXSocketPairErrorMessage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(SVXLocalDeliveryMessage::niceToSocketCommand(c.server), c.socket);
        auto message = record(c.server);
        auto wire = message->socketPairMessage();
        ASSERT_TRUE(wire);
        EXPECT_EQ(typeid(*wire), c.wireClass);
        EXPECT_EQ(wire->command(), c.socket);
        EXPECT_EQ(wire->sequenceNumber(), message->messageID());
        EXPECT_EQ(wire->streamID(), 0x3A5F);
        EXPECT_EQ(wire->context(), message);
    }
    for (std::int64_t server : {103, 142, 145, 148, 230, 231, 238, 239, 240, 241, 0, -1, 246, 1000}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(SVXLocalDeliveryMessage::niceToSocketCommand(server), 40);
        auto message = record(server);
        EXPECT_EQ(message->socketPairMessage(), nullptr);
        EXPECT_TRUE(message->isSending());
        EXPECT_EQ(message->socketPairMessage(), nullptr);  // tried again, with the same result
    }
}

TEST_F(SVXLocalDeliveryMessageTest, TheWireObjectCarriesWhatItsCommandTakes) {
    // Data style: the payload and the compressed flag, not the wish to compress.
    auto data = record(242)->socketPairMessage();
    auto parsed = SVXSocketPairMessage::messageWithData(data->underlyingData());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data(), bytesOf("payload"));
    EXPECT_EQ(parsed->messageUUID(), "6C1D-GUID");
    EXPECT_EQ(parsed->peerResponseIdentifier(), "answers-this");
    EXPECT_EQ(parsed->expectsPeerResponse(), true);
    EXPECT_EQ(parsed->wantsAppAck(), false);
    EXPECT_EQ(parsed->compressed(), true);

    // Protobuf: the protobuf's bytes, type and response mark instead of the payload.
    auto protobufRecord = record(243);
    protobufRecord->setProtobuf(SVXProtobuf(bytesOf("pb-bytes"), 17, true));
    auto protobuf = protobufRecord->socketPairMessage();
    EXPECT_EQ(protobuf->data(), bytesOf("pb-bytes"));
    EXPECT_EQ(protobuf->type(), 17);
    EXPECT_EQ(protobuf->isResponse(), true);

    // App ack: sequence number, stream ID and peer response identifier only.
    auto appAck = record(244)->socketPairMessage();
    EXPECT_EQ(appAck->peerResponseIdentifier(), "answers-this");
    EXPECT_EQ(appAck->data(), std::nullopt);
    EXPECT_EQ(appAck->messageUUID(), std::nullopt);
    EXPECT_EQ(appAck->expectsPeerResponse(), std::nullopt);

    // Resource transfer: the file and its metadata, the wish to compress, never an expiry date.
    auto resourceRecord = record(245);
    resourceRecord->setResourcePath("/var/tmp/resource.bin");
    resourceRecord->setResourceMetadata(platform::Value::Dict{{"kind", platform::Value("photo")}});
    resourceRecord->setShouldEnforceRemoteTimeout(true);
    auto sender =
        std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(resourceRecord->socketPairMessage());
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->resourcePath(), "/var/tmp/resource.bin");
    EXPECT_EQ(sender->metadata(), resourceRecord->resourceMetadata());
    EXPECT_TRUE(sender->compressPayload());
    EXPECT_EQ(sender->messageUUID(), "6C1D-GUID");
    EXPECT_EQ(sender->expiryDate(), std::nullopt);
}

TEST_F(SVXLocalDeliveryMessageTest, TheExpiryDateTravelsOnlyWhenTheRemoteSideEnforcesIt) {
    auto relaxed = record(242);
    EXPECT_EQ(relaxed->socketPairMessage()->expiryDate(), std::nullopt);
    auto enforced = record(242);
    enforced->setShouldEnforceRemoteTimeout(true);
    EXPECT_EQ(enforced->socketPairMessage()->expiryDate(), platform::Date{800000000});
}

TEST_F(SVXLocalDeliveryMessageTest, TheWireObjectIsCachedUntilCleared) {
    auto message = record(227);
    EXPECT_FALSE(message->isSending());
    auto first = message->socketPairMessage();
    EXPECT_EQ(message->socketPairMessage(), first);
    first->setContext(nullptr);
    EXPECT_EQ(message->socketPairMessage()->context(), message);  // handed out again with its record

    message->clearSocketPairMessage();
    EXPECT_EQ(first->context(), message);
    first->setContext(nullptr);
    auto second = message->socketPairMessage();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    message->processAckForSocketPairMessage(nullptr);
    EXPECT_TRUE(message->isDoneSending());
}

TEST_F(SVXLocalDeliveryMessageTest, ACompletionRunsOncePerRecord) {
    std::vector<std::pair<std::int64_t, std::string>> calls;
    auto completion = [&calls](std::int64_t code, const std::string& device) {
        calls.emplace_back(code, device);
    };
    auto first = record(242);
    auto second = record(242);
    first->setCompletionBlock(completion);
    second->setCompletionBlock(completion);

    first->completionBlock()(0, "device-1");
    first->completionBlock()(12, "device-1");
    auto copy = first->completionBlock();  // a copy shares the record's once-only mark
    copy(14, "device-1");
    second->completionBlock()(12, "device-2");
    second->completionBlock()(0, "device-2");
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::string>>{{0, "device-1"}, {12, "device-2"}}));

    // A new callback is wrapped afresh; none clears it.
    first->setCompletionBlock(completion);
    first->completionBlock()(2, "device-1");
    EXPECT_EQ(calls.size(), 3u);
    first->setCompletionBlock(nullptr);
    EXPECT_FALSE(first->completionBlock());
}

}  // namespace
}  // namespace svx
