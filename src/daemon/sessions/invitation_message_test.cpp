#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/reject_message.h"
#include "daemon/sessions/relay_cancel_message.h"
#include "daemon/sessions/relay_initiate_message.h"
#include "daemon/sessions/relay_update_message.h"
#include "daemon/sessions/send_message.h"
#include "platform/message_delivery_push.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;

const Bytes kPrivateKey{0x9F, 0x9F, 0x01};
const Bytes kCertificate{0xCE, 0x27};
const Bytes kOwnToken{0xEE, 0x01};
const Bytes kPeerToken{0xEE, 0x02};
const Bytes kSessionToken{0x51, 0x52};
const Value::Dict kClientInfo{{"s", Value(Bytes{0, 0, 0, 7})}};
constexpr const char* kSelfURI = "tel:+15550100";
constexpr const char* kPeerURI = "tel:+15550101";

bool holdsValue(const Value& value, const Value& wanted) {
    if (value == wanted)
        return true;
    if (const Value::Dict* map = value.asDict())
        for (const auto& [key, each] : *map)
            if (holdsValue(each, wanted))
                return true;
    if (const Value::Array* array = value.asArray())
        for (const Value& each : *array)
            if (holdsValue(each, wanted))
                return true;
    return false;
}

struct PayloadCase {
    const char* className;
    std::int64_t command;
    // Makes the message with its own fields set; the common ones are added by the test.
    std::function<std::shared_ptr<SVXInvitationMessage>()> make;
    // The payload's keys beyond "c", "v" and the common ones, with their values.
    Value::Dict own;
};

TEST(InvitationMessageTest, EachClassPushesItsCommandAndItsFieldsUnderTheKeysOfThePushTheOtherDeviceGets) {
    const Value::Array rawPeers{Value(Value::Dict{{"raw-id", Value(kPeerURI)}})};
    const Value::Array pairs{Value(Value::Dict{{"id", Value(kPeerURI)}, {"push-token", Value(kPeerToken)}})};
    const PayloadCase cases[] = {
        {"SVXInitiateMessage", 1,
         [&] {
             auto m = std::make_shared<SVXInitiateMessage>();
             m->setSelfNATType(4);
             m->setSelfNatIP(Bytes{10, 0, 0, 1});
             m->setSelfBlob(Bytes{0xB1});
             m->setPeers(rawPeers);
             m->setRegionInformation(Value::Dict{{"region-id", Value("R:US")}});
             return m;
         },
         {{"N", Value(4)},
          {"A", Value(Bytes{10, 0, 0, 1})},
          {"B", Value(Bytes{0xB1})},
          {"peers", Value(rawPeers)},
          {"region", Value(Value::Dict{{"region-id", Value("R:US")}})}}},
        {"SVXAcceptMessage", 2,
         [&] {
             auto m = std::make_shared<SVXAcceptMessage>();
             m->setSelfBlob(Bytes{0xB2});
             m->setSelfNATType(5);
             m->setSelfNATIP(Bytes{10, 0, 0, 2});
             m->setPeerID(std::string(kPeerURI));
             m->setPeerPushToken(kPeerToken);
             m->setPeerBlob(Bytes{0xB1});
             m->setPeerNATType(4);
             m->setPeerNATIP(Bytes{10, 0, 0, 1});
             return m;
         },
         {{"B", Value(Bytes{0xB2})},
          {"N", Value(5)},
          {"A", Value(Bytes{10, 0, 0, 2})},
          {"peer-id", Value(kPeerURI)},
          {"peer-push-token", Value(kPeerToken)},
          {"peer-blob", Value(Bytes{0xB1})},
          {"peer-nat-type", Value(4)},
          {"peer-nat-ip", Value(Bytes{10, 0, 0, 1})}}},
        {"SVXRejectMessage", 3,
         [&] {
             auto m = std::make_shared<SVXRejectMessage>();
             m->setReason(2);
             m->setPeerID(std::string(kPeerURI));
             m->setPeerPushToken(kPeerToken);
             return m;
         },
         {{"y", Value(2)}, {"peer-id", Value(kPeerURI)}, {"peer-push-token", Value(kPeerToken)}}},
        {"SVXCancelMessage", 4,
         [&] {
             auto m = std::make_shared<SVXCancelMessage>();
             m->setReason(8);
             m->setPeers(pairs);
             return m;
         },
         {{"y", Value(8)}, {"peers", Value(pairs)}}},
        {"SVXRelayInitiateMessage", 5,
         [&] {
             auto m = std::make_shared<SVXRelayInitiateMessage>();
             m->setPeerID(std::string(kPeerURI));
             m->setPeerPushToken(kPeerToken);
             m->setSelfNatType(4);
             m->setSelfNATIP(Bytes{10, 0, 0, 1});
             m->setPeerNatType(5);
             m->setPeerNATIP(Bytes{10, 0, 0, 2});
             return m;
         },
         {{"peer-id", Value(kPeerURI)},
          {"peer-push-token", Value(kPeerToken)},
          {"self-nat-type", Value(4)},
          {"self-nat-ip", Value(Bytes{10, 0, 0, 1})},
          {"peer-nat-type", Value(5)},
          {"peer-nat-ip", Value(Bytes{10, 0, 0, 2})}}},
        {"SVXRelayUpdateMessage", 6,
         [&] {
             auto m = std::make_shared<SVXRelayUpdateMessage>();
             m->setPeerID(std::string(kPeerURI));
             m->setPeerPushToken(kPeerToken);
             m->setRelayType(1);
             m->setRelayConnectionId(Bytes(8, 0x0C));
             m->setRelayTransactionIdAlloc(Bytes(12, 0x0D));
             m->setRelayTokenAllocRes(Bytes(20, 0x0E));
             m->setSelfRelayBlob(Bytes{0x1B});
             m->setSelfRelayNATIP(Bytes{198, 51, 100, 2});
             m->setSelfRelayNATPort(5000);
             m->setSelfRelayIP(Bytes{127, 0, 0, 1});
             m->setSelfRelayPort(3478);
             m->setPeerRelayIP(Bytes{192, 0, 2, 9});
             m->setPeerRelayPort(3479);
             return m;
         },
         {{"peer-id", Value(kPeerURI)},
          {"peer-push-token", Value(kPeerToken)},
          {"t", Value(1)},
          {"k", Value(Bytes(8, 0x0C))},
          {"q", Value(Bytes(12, 0x0D))},
          {"r", Value(Bytes(20, 0x0E))},
          {"L", Value(Bytes{0x1B})},
          {"U", Value(Bytes{198, 51, 100, 2})},
          {"V", Value(5000)},
          {"self-relay-ip", Value(Bytes{127, 0, 0, 1})},
          {"self-relay-port", Value(3478)},
          {"peer-relay-ip", Value(Bytes{192, 0, 2, 9})},
          {"peer-relay-port", Value(3479)}}},
        {"SVXRelayCancelMessage", 7,
         [&] {
             auto m = std::make_shared<SVXRelayCancelMessage>();
             m->setPeerID(std::string(kPeerURI));
             m->setPeerPushToken(kPeerToken);
             m->setReason(0);
             m->setRelayType(1);
             m->setRelayConnectionId(Bytes(8, 0x0C));
             m->setSelfRelayIP(Bytes{127, 0, 0, 1});
             m->setSelfRelayPort(3478);
             m->setPeerRelayIP(Bytes{192, 0, 2, 9});
             m->setPeerRelayPort(3479);
             return m;
         },
         // The other end's own relay address ("h", "o") is this side's peer relay address.
         {{"peer-id", Value(kPeerURI)},
          {"peer-push-token", Value(kPeerToken)},
          {"y", Value(0)},
          {"t", Value(1)},
          {"k", Value(Bytes(8, 0x0C))},
          {"H", Value(Bytes{127, 0, 0, 1})},
          {"O", Value(3478)},
          {"h", Value(Bytes{192, 0, 2, 9})},
          {"o", Value(3479)}}},
        {"SVXSendMessage", 8,
         [&] {
             auto m = std::make_shared<SVXSendMessage>();
             m->setReason(1000);
             m->setPeers(pairs);
             return m;
         },
         {{"y", Value(1000)}, {"peers", Value(pairs)}}},
    };
    platform::VroPushMessageDelivery delivery(platform::Queue::main(),
                                              std::make_shared<platform::InProcessPushTransport>());
    delivery.setProtocolVersion(3);
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.className);
        const std::shared_ptr<SVXInvitationMessage> message = c.make();
        message->setSessionToken(kSessionToken);
        message->setClientInfo(kClientInfo);
        message->setSelfPushToken(kOwnToken);
        message->setSelfURI(std::string(kSelfURI));
        message->setIDCertificate(kCertificate);
        message->setIdentityPrivateKey(kPrivateKey);
        EXPECT_EQ(message->className(), c.className);
        // The server's reply carries the answer fields.
        EXPECT_TRUE(message->wantsResponse());

        const platform::Result<Value::Dict> payload = delivery.payloadForMessage(*message);
        ASSERT_TRUE(payload);
        Value::Dict expected = c.own;
        expected.insert({{"c", Value(c.command)},
                         {"v", Value(3)},
                         {"s", Value(kSessionToken)},
                         {"x", Value(kClientInfo)},
                         {"P", Value(kOwnToken)},
                         {"self-uri", Value(kSelfURI)},
                         {"cert", Value(kCertificate)}});
        EXPECT_EQ(*payload, expected);
        EXPECT_FALSE(holdsValue(Value(*payload), Value(kPrivateKey)));
        // A copy goes out the same.
        EXPECT_EQ(delivery.payloadForMessage(*message->copy()).valueOr(Value::Dict{}), expected);
    }
}

TEST(InvitationMessageTest, FieldsThatWereNeverSetLeaveTheirKeysOut) {
    platform::VroPushMessageDelivery delivery(platform::Queue::main(),
                                              std::make_shared<platform::InProcessPushTransport>());
    // A cancel carries no push token of its own; an empty relay update only its command.
    SVXCancelMessage cancel;
    cancel.setSessionToken(kSessionToken);
    cancel.setIdentityPrivateKey(kPrivateKey);
    EXPECT_EQ(delivery.payloadForMessage(cancel).valueOr(Value::Dict{}),
              (Value::Dict{{"c", Value(4)}, {"v", Value(0)}, {"s", Value(kSessionToken)}}));
    EXPECT_EQ(delivery.payloadForMessage(SVXRelayUpdateMessage()).valueOr(Value::Dict{}),
              (Value::Dict{{"c", Value(6)}, {"v", Value(0)}}));
}

}  // namespace
}  // namespace svx
