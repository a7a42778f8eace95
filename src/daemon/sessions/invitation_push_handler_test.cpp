#include "daemon/sessions/invitation_push_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/recording_invitation_push_listener.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/push_handler.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTopic = "com.orvale.qev";

using RecordingListener = testing_support::RecordingInvitationPushListener;

struct ThrowingListener : SVXInvitationPushHandlerListener {
    void handlerSessionCancelled(SVXInvitationPushHandler&, const OptionalData&, const std::string&,
                                 const OptionalString&, std::int32_t, const OptionalDict&,
                                 const OptionalData&) override {
        throw std::runtime_error("listener broke");
    }
};

const Value::Data kPeerToken{0xde, 0xad, 0xbe, 0xef};

// Every key of the push format with a value of its kind, each value different.
Value::Dict everyKey(std::int64_t command) {
    Value::Dict payload{{"c", Value(command)}};
    for (char key : std::string("sBAkqrhHLUd"))
        payload[std::string(1, key)] = Value(Value::Data{static_cast<std::uint8_t>(key), 0x00});
    payload["P"] = Value(kPeerToken);
    for (char key : std::string("iIWJ"))
        payload[std::string(1, key)] = Value(std::string("text-") + key);
    std::int32_t number = 11;
    for (char key : std::string("NtoOVy"))
        payload[std::string(1, key)] = Value(number++);
    payload["x"] = Value(Value::Dict{{"k", Value(kPeerToken)}, {"kv", Value(1)}});
    return payload;
}

// Pushes enter as the push connection hands them to the process's push handler.
class InvitationPushHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        handler.addListener(&listener);
        handler.setRegistered(true);
    }
    std::size_t deliver(Value::Dict payload) {
        const std::size_t reached =
            push.deliverIncomingMessage(kTopic, std::nullopt, Value(std::move(payload)));
        dispatcher.runUntilIdle();
        return reached;
    }

    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    platform::PushHandler push;
    RecordingListener listener;
    SVXInvitationPushHandler handler{{kTopic}, &push};
};

TEST_F(InvitationPushHandlerTest, EachCommandHandsItsKeysInTheOrderOfItsOperation) {
    struct Case {
        std::int64_t command;
        const char* push;
        const char* logLine;
        const char* keys;  // '#' is the topic
    };
    const Case cases[] = {
        {1, "initiate", "Handling initiate push", "s#iIWJPNBAxd"},
        {2, "accept", "Handling accept push", "s#IJPNBAtkqrhoHOxd"},
        {3, "reject", "Handling reject push", "s#IPyxd"},
        {4, "cancel", "Handling cancel push", "s#Iyxd"},
        {5, "relay initiate", "Handling relay initate push", "s#IPtkqrhoHOxd"},
        {6, "relay update", "Handling relay update push", "s#IPtkqrLUVxd"},
        {7, "relay cancel", "Handling relay cancel push", "s#ItrkqhoHOyxd"},
        {8, "send message", "Handling send message push", "s#Iyxd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        const Value::Dict full = everyKey(c.command);
        std::vector<Value> present;
        std::vector<Value> absent;  // the push with its command only
        for (char key : std::string(c.keys)) {
            present.push_back(key == '#' ? Value(kTopic) : full.at(std::string(1, key)));
            const bool number =
                std::string("NtoOV").find(key) != std::string::npos || (key == 'y' && c.command != 7);
            absent.push_back(key == '#' ? Value(kTopic) : number ? Value(0) : Value());
        }
        listener.calls.clear();
        log.clear();
        EXPECT_EQ(deliver(full), 1u);
        deliver({{"c", Value(c.command)}});
        ASSERT_EQ(listener.calls.size(), 2u);
        EXPECT_EQ(listener.calls[0].push, c.push);
        EXPECT_EQ(listener.calls[0].values, present);
        EXPECT_EQ(listener.calls[1].values, absent);
        EXPECT_EQ(log.count(c.logLine), 2u);
        // The push's tokens and key-exchange data stay out of the log.
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find("deadbeef"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("3q2+7w=="), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("text-"), std::string::npos) << record.message;
        }
    }
}

TEST_F(InvitationPushHandlerTest, ValuesAreReadByTheKindOfTheirKey) {
    const Value::Data bytes{1, 2, 3};
    struct Case {
        const char* what;
        Value::Dict payload;
        std::size_t position;  // in the values of the call
        Value expected;
    };
    const Case cases[] = {
        {"relay cancel reason as text passes unchanged", {{"c", 7}, {"y", "why"}}, 11, Value("why")},
        {"reject reason as decimal text", {{"c", 3}, {"y", "5"}}, 4, Value(5)},
        {"accept without my relay port", {{"c", 2}}, 13, Value(0)},
        {"session token as Base64 text", {{"c", 4}, {"s", "AQID"}}, 0, Value(bytes)},
        {"session token as bytes", {{"c", 4}, {"s", Value(bytes)}}, 0, Value(bytes)},
        {"bytes as text that is not Base64", {{"c", 4}, {"s", "!not base64"}}, 0, Value()},
        {"bytes of another kind", {{"c", 3}, {"P", Value(Value::Array{Value(1)})}}, 3, Value()},
        {"string of another kind", {{"c", 4}, {"I", 7}}, 2, Value()},
        {"map of another kind", {{"c", 4}, {"x", "map"}}, 4, Value()},
        {"number as a real", {{"c", 1}, {"N", 3.9}}, 7, Value(3)},
        {"number as a boolean", {{"c", 1}, {"N", true}}, 7, Value(1)},
        {"number as signed text", {{"c", 8}, {"y", " -12 "}}, 3, Value(-12)},
        {"command as text", {{"c", "4"}, {"y", 2}}, 3, Value(2)},
    };
    for (const Case& c : cases) {
        listener.calls.clear();
        deliver(c.payload);
        ASSERT_EQ(listener.calls.size(), 1u) << c.what;
        ASSERT_LT(c.position, listener.calls[0].values.size()) << c.what;
        EXPECT_EQ(listener.calls[0].values[c.position], c.expected) << c.what;
    }

    listener.calls.clear();
    log.clear();
    for (const Value::Dict& ignored : {Value::Dict{{"c", 9}}, Value::Dict{{"c", 0}}, Value::Dict{},
                                       Value::Dict{{"c", Value(Value::Data{1})}}, Value::Dict{{"c", "one"}}})
        deliver(ignored);
    push.deliverIncomingMessage(kTopic, 1, Value("not a map"));
    dispatcher.runUntilIdle();
    EXPECT_THAT(listener.calls, IsEmpty());
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(InvitationPushHandlerTest, AFailingListenerMissesThePushAndTheNextOneStillGetsIt) {
    ThrowingListener throwing;
    RecordingListener second;
    handler.removeListener(&listener);
    handler.addListener(&throwing);
    handler.addListener(&second);

    deliver({{"c", 4}, {"I", "peer"}});
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0].values[2], Value("peer"));
    EXPECT_EQ(
        log.count(platform::format("Exception: listener broke in handler: %p while executing: "
                                   "handler:sessionCancelled:topic:peerID:reason:clientInfo:serviceData:",
                                   static_cast<const void*>(&throwing))),
        1u);

    // A number that cannot be read keeps the push from every listener that reads it, without ending
    // the fan-out; the line names the key and the kind, not the value.
    const char* accept =
        "while executing: handler:sessionAccepted:topic:peerID:peerCN:peerPushToken:peerNATType:peerBlob:"
        "peerNatIP:relayType:relayConnectionID:relayTransactionIDAlloc:relayTokenAllocReq:myRelayIP:"
        "myRelayPort:peerRelayIP:peerRelayPort:clientInfo:serviceData:";
    for (const Value& unreadable : {Value(Value::Data{0xde, 0xad}), Value("12abc"),
                                    Value(std::int64_t{1} << 40), Value(1e12), Value(Value::Dict{})}) {
        log.clear();
        second.calls.clear();
        deliver({{"c", 2}, {"o", unreadable}});
        EXPECT_THAT(second.calls, IsEmpty()) << unreadable.description();
        EXPECT_EQ(log.count(accept), 2u) << unreadable.description();
        EXPECT_EQ(log.count(std::string("Exception: value under \"o\" (") + unreadable.kindName() +
                            ") is not a 32-bit number"),
                  2u);
    }
    deliver({{"c", 2}, {"o", 5}});
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0].values[13], Value(5));
    handler.removeListener(&throwing);
    handler.removeListener(&second);
}

TEST_F(InvitationPushHandlerTest, TheFanOutWalksACopyOfTheListeners) {
    RecordingListener added;
    RecordingListener removed;
    handler.addListener(&listener);  // a second time: still one entry
    handler.addListener(&removed);
    EXPECT_EQ(handler.listenerCount(), 2u);
    listener.during = [&] {
        handler.addListener(&added);
        handler.removeListener(&removed);
    };
    deliver({{"c", 8}});
    EXPECT_EQ(listener.calls.size(), 1u);
    // Added meanwhile: not this push. Removed meanwhile: it may be gone, so not told either.
    EXPECT_THAT(added.calls, IsEmpty());
    EXPECT_THAT(removed.calls, IsEmpty());
    listener.during = nullptr;
    deliver({{"c", 8}});
    EXPECT_EQ(added.calls.size(), 1u);

    handler.removeListener(&added);
    handler.removeListener(&listener);
    EXPECT_FALSE(handler.hasListenerList());
    EXPECT_THAT(handler.copyHandlersForEnumerating(), IsEmpty());
    EXPECT_EQ(deliver({{"c", 8}}), 1u);  // still subscribed, with no one to tell
}

// Only the invitation server's pushes (no sender ID) are taken: one a device published names its
// sender itself, and every such push, whatever its command, is dropped with one line a minute.
TEST_F(InvitationPushHandlerTest, PushesThatADevicePublishedAreDropped) {
    for (std::int64_t command = 1; command <= 8; ++command)
        push.deliverIncomingMessage(kTopic, std::nullopt, Value(everyKey(command)), std::string("0a0b"));
    dispatcher.runUntilIdle();
    EXPECT_THAT(listener.calls, IsEmpty());
    EXPECT_EQ(log.count("that a device sent, not the invitation server"), 1u);

    EXPECT_EQ(deliver(everyKey(1)), 1u);
    EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(InvitationPushHandlerTest, RegisteringSubscribesForTheTopicsAndTheEightCommands) {
    EXPECT_TRUE(handler.isListening());
    EXPECT_THAT(push.topics(), ElementsAre(kTopic));
    EXPECT_THAT(push.commands(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    push.setPushToken(kPeerToken);
    EXPECT_EQ(handler.pushToken(), kPeerToken);
    handler.setRegistered(true);
    EXPECT_EQ(log.count("Accepting incoming pushes"), 1u);

    handler.setRegistered(false);
    handler.setRegistered(false);
    EXPECT_EQ(log.count("No longer accepting incoming pushes"), 1u);
    EXPECT_FALSE(handler.isListening());
    EXPECT_THAT(push.topics(), IsEmpty());
    EXPECT_EQ(handler.pushToken(), std::nullopt);
    EXPECT_EQ(deliver({{"c", 4}}), 0u);
    EXPECT_THAT(listener.calls, IsEmpty());

    handler.setRegistered(true);
    EXPECT_EQ(deliver({{"c", 4}}), 1u);
    EXPECT_EQ(listener.calls.size(), 1u);

    // Without topics there is nothing to subscribe to; gone, the handler leaves no subscription.
    {
        SVXInvitationPushHandler topicless({}, &push);
        topicless.setRegistered(true);
        EXPECT_FALSE(topicless.isListening());
        SVXInvitationPushHandler other({"com.orvale.private.xqc"}, &push);
        other.setRegistered(true);
        EXPECT_THAT(push.topics(), ElementsAre("com.orvale.private.xqc", kTopic));
    }
    EXPECT_THAT(push.topics(), ElementsAre(kTopic));
}

}  // namespace
}  // namespace svx
