#include "daemon/registration/server/registration_push_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string show(const std::optional<std::string>& v) {
    return v ? *v : "-";
}
std::string show(const std::optional<Value>& v) {
    return v ? v->description() : "-";
}
std::string show(const std::optional<Value::Data>& v) {
    return v ? std::string(v->begin(), v->end()) : "-";
}

// Each call as one line: the operation and its arguments, "-" for an absent one.
struct RecordingListener : SVXRegistrationPushHandlerListener {
    SVXRegistrationPushHandler* expectedHandler = nullptr;
    std::vector<std::string> calls;
    bool sawOtherHandler = false;

    void record(SVXRegistrationPushHandler& handler, std::string line) {
        sawOtherHandler = sawOtherHandler || (expectedHandler && &handler != expectedHandler);
        calls.push_back(std::move(line));
    }
    void handlerReregisterUserID(SVXRegistrationPushHandler& h, const std::optional<std::string>& userID,
                                 const std::optional<Value>& style,
                                 const std::optional<std::string>& service) override {
        record(h, "reregister " + show(userID) + " " + show(style) + " " + show(service));
    }
    void handlerReloadBag(SVXRegistrationPushHandler& h, const std::optional<std::string>& service) override {
        record(h, "reloadBag " + show(service));
    }
    void handlerProfileEmailConfirmed(SVXRegistrationPushHandler& h,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<std::string>& email,
                                      const std::optional<Value>& status) override {
        record(h, "emailConfirmed " + show(profileID) + " " + show(email) + " " + show(status));
    }
    void handlerProfileHandlesUpdated(SVXRegistrationPushHandler& h,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<Value>& status) override {
        record(h, "handlesUpdated " + show(profileID) + " " + show(status));
    }
    void handlerProfileDeviceUpdated(SVXRegistrationPushHandler& h,
                                     const std::optional<std::string>& profileID,
                                     const std::optional<Value::Data>& token,
                                     const std::optional<std::string>& service) override {
        record(h, "deviceUpdated " + show(profileID) + " " + show(token) + " " + show(service));
    }
    void handlerPushTokenChanged(SVXRegistrationPushHandler& h,
                                 const std::optional<Value::Data>& token) override {
        record(h, "pushToken " + show(token));
    }
};

struct ThrowingListener : SVXRegistrationPushHandlerListener {
    void handlerReregisterUserID(SVXRegistrationPushHandler&, const std::optional<std::string>&,
                                 const std::optional<Value>&, const std::optional<std::string>&) override {
        throw std::runtime_error("listener broke");
    }
};

class RegistrationPushHandlerTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::PushHandler push;
    SVXRegistrationPushHandler handler{&push};
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

    void SetUp() override {
        listener->expectedHandler = &handler;
        handler.addListener(listener);
    }
};

Value::Data bytes(std::string_view text) {
    return Value::Data(text.begin(), text.end());
}

TEST_F(RegistrationPushHandlerTest, EachCommandReachesItsListenerOperationWithThePayloadValues) {
    struct Case {
        Value::Dict payload;
        std::string call;
    };
    const std::vector<Case> cases = {
        {{{"c", 32}, {"i", "U@x"}, {"o", 2}, {"e", "com.orvale.tesmor"}},
         "reregister U@x 2 com.orvale.tesmor"},
        {{{"c", 32}}, "reregister - - -"},
        // Values of another kind than the table says pass as absent.
        {{{"c", 32}, {"i", 7}, {"o", "2"}, {"e", Value::Array{}}}, "reregister - - -"},
        {{{"c", 90}, {"s", "com.orvale.qev"}}, "reloadBag com.orvale.qev"},
        {{{"c", 90}, {"s", 1}}, "reloadBag -"},
        {{{"c", 64}, {"i", "P1"}, {"e", "a@b"}, {"v", 1}}, "emailConfirmed P1 a@b 1"},
        {{{"c", 64}, {"e", 3}}, "emailConfirmed - - -"},
        {{{"c", 66}, {"i", "P1"}, {"s", 0}}, "handlesUpdated P1 0"},
        {{{"c", 34}, {"i", "P1"}, {"p", Value(bytes("tok"))}, {"s", "svc"}}, "deviceUpdated P1 tok svc"},
    };
    for (const Case& c : cases) {
        listener->calls.clear();
        handler.handleIncomingMessage(Value(c.payload));
        EXPECT_THAT(listener->calls, ElementsAre(c.call)) << Value(c.payload).description();
    }
    EXPECT_FALSE(listener->sawOtherHandler);
}

TEST_F(RegistrationPushHandlerTest, ADeviceUpdateTokenInBase64IsDecodedAndAnythingElseIsAbsent) {
    struct Case {
        Value token;
        std::string call;
    };
    const std::vector<Case> cases = {
        {Value("dG9rZW4="), "deviceUpdated P1 token -"},  // Base64 of "token"
        {Value(bytes("raw")), "deviceUpdated P1 raw -"},
        {Value("not base64!"), "deviceUpdated P1 - -"},
        {Value(12), "deviceUpdated P1 - -"},
    };
    for (const Case& c : cases) {
        listener->calls.clear();
        handler.handleIncomingMessage(Value(Value::Dict{{"c", 34}, {"i", "P1"}, {"p", c.token}}));
        EXPECT_THAT(listener->calls, ElementsAre(c.call)) << c.token.description();
    }
}

TEST_F(RegistrationPushHandlerTest, UnknownCommandsAndPayloadsWithoutACommandCallNoListener) {
    handler.handleIncomingMessage(Value(Value::Dict{{"c", 33}, {"i", "U"}}));
    handler.handleIncomingMessage(Value(Value::Dict{{"i", "U"}, {"o", 2}}));
    handler.handleIncomingMessage(Value(Value::Dict{{"c", "32"}, {"i", "U"}}));
    handler.handleIncomingMessage(Value("not a map"));
    EXPECT_THAT(listener->calls, IsEmpty());
}

TEST_F(RegistrationPushHandlerTest, AThrowingListenerIsLoggedAndTheNextListenerIsStillCalled) {
    platform::CapturedLog log;
    auto thrower = std::make_shared<ThrowingListener>();
    auto second = std::make_shared<RecordingListener>();
    handler.removeListener(listener.get());
    handler.addListener(thrower);
    handler.addListener(second);

    handler.handleIncomingMessage(Value(Value::Dict{{"c", 32}, {"i", "U"}, {"o", 1}}));

    EXPECT_THAT(second->calls, ElementsAre("reregister U 1 -"));
    EXPECT_TRUE(log.contains("Exception: listener broke in handler:"));
    EXPECT_TRUE(log.contains("while executing: handler:reregisterUserID:style:service:"));
}

TEST_F(RegistrationPushHandlerTest, ThePushIsLoggedWholeWithTheTokenOnlyAsPresent) {
    platform::CapturedLog log;
    handler.handleIncomingMessage(
        Value(Value::Dict{{"c", 34}, {"i", "P-42"}, {"p", "c2VjcmV0LXRva2Vu"}, {"s", "svc"}}));
    EXPECT_TRUE(log.contains("_handleDevicesUpdatedPush:"));
    EXPECT_TRUE(log.contains("P-42"));
    EXPECT_TRUE(log.contains("<present>"));
    EXPECT_FALSE(log.contains("c2VjcmV0LXRva2Vu"));
    EXPECT_FALSE(log.contains("secret-token"));
}

TEST_F(RegistrationPushHandlerTest, ListenersAreListedOnceAndTheListGoesWithTheLast) {
    handler.addListener(listener);
    handler.handleIncomingMessage(Value(Value::Dict{{"c", 90}}));
    EXPECT_THAT(listener->calls, ElementsAre("reloadBag -"));
    EXPECT_TRUE(handler.hasListenerList());
    handler.removeListener(listener.get());
    EXPECT_FALSE(handler.hasListenerList());
}

TEST_F(RegistrationPushHandlerTest, AcceptingSubscribesOnceAndEachSubscribedHandlerCallsOnlyItsOwnListeners) {
    push.setPushToken(bytes("device-token"));
    dispatcher.runUntilIdle();
    listener->calls.clear();
    EXPECT_EQ(handler.pushToken(), std::nullopt);

    handler.setRegistered(true);
    handler.setRegistered(true);
    EXPECT_TRUE(handler.isListening());
    EXPECT_EQ(handler.pushToken(), bytes("device-token"));
    EXPECT_THAT(push.commands(), ElementsAre(32, 34, 64, 66, 90));

    SVXRegistrationPushHandler other{&push};
    auto otherListener = std::make_shared<RecordingListener>();
    otherListener->expectedHandler = &other;
    other.addListener(otherListener);
    other.setRegistered(true);

    const Value payload(Value::Dict{{"c", 32}, {"i", "U"}, {"o", 2}, {"e", "S"}});
    EXPECT_EQ(push.deliverIncomingMessage("any.topic", std::nullopt, payload), 2u);
    EXPECT_THAT(listener->calls, IsEmpty());  // only on the main queue
    dispatcher.runUntilIdle();
    EXPECT_THAT(listener->calls, ElementsAre("reregister U 2 S"));
    EXPECT_THAT(otherListener->calls, ElementsAre("reregister U 2 S"));
    EXPECT_FALSE(listener->sawOtherHandler || otherListener->sawOtherHandler);

    // Token changes are forwarded whether or not pushes are accepted; the pushes only while.
    handler.setRegistered(false);
    EXPECT_FALSE(handler.isListening());
    EXPECT_EQ(handler.pushToken(), std::nullopt);
    push.deliverIncomingMessage("any.topic", std::nullopt, payload);
    handler.pushTokenChanged(bytes("new"));
    dispatcher.runUntilIdle();
    EXPECT_THAT(listener->calls, ElementsAre("reregister U 2 S", "pushToken new"));
    EXPECT_THAT(otherListener->calls, ElementsAre("reregister U 2 S", "reregister U 2 S"));
}

TEST_F(RegistrationPushHandlerTest, SubscribesOnTheTopicsOfTheDaemonSettings) {
    platform::FilePreferences preferences;
    ASSERT_TRUE(preferences.setValue(kSVXRegistrationPushTopicsKey, Value(Value::Array{"t.reg", 5, "t.two"}),
                                     "com.orvale.svx"));
    SVXRegistrationPushHandler withTopics{&push, &preferences};
    withTopics.setRegistered(true);
    EXPECT_THAT(push.topics(), ElementsAre("t.reg", "t.two"));
}

}  // namespace
}  // namespace svx
