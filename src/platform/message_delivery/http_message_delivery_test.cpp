// The HTTP delivery against an identity server on loopback: the test plays the server with
// cpp-httplib on 127.0.0.1 and a free port, points the bag at it and sends through the real
// delivery, whose queues run on the manual dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_push.h"
#include "platform/message_delivery_recording.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/plist.h"

namespace svx::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The three kinds of request, each a small class on its base.
MessageClassTraits identityRequestRow() {
    MessageClassTraits traits{.className = "TestIdentityRequest", .bagKey = "id-test"};
    traits.wantsBodySignature = true;
    traits.timeout = 5;
    traits.kolvaneHeadersTimeout = 5.0;
    return traits;
}

// Rows must outlive their objects: each test row is kept for the process.
const MessageClassTraits* keep(const MessageClassTraits& row) {
    static std::mutex lock;
    static std::list<MessageClassTraits> rows;
    std::lock_guard guard(lock);
    return &rows.emplace_back(row);
}

class TestIdentityRequest : public VroSVXMessage {
  public:
    explicit TestIdentityRequest(const MessageClassTraits& row) : VroSVXMessage(keep(row)) {}
    std::shared_ptr<SVXBaseMessage> copy() const override { return copyAs<TestIdentityRequest>(); }

    std::optional<Value::Dict> messageBody() const override {
        Value::Dict body = extending(VroSVXMessage::messageBody());
        putValue(body, "uris", uris, Missing::Warn);
        putValue(body, "password", password, Missing::Silent);
        return body;
    }
    std::optional<Value::Dict> additionalMessageHeaders() const override {
        Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
        headers["x-protocol-version"] = Value("1");
        putValue(headers, "x-auth-token", authToken, Missing::Silent);
        return headers;
    }
    std::vector<std::string> requiredKeys() const override { return required; }
    bool hasRequiredKeys(std::vector<std::string>* missing) const override {
        if (!uris)
            return refuse(missing, "Missing uris", "uris");
        return true;
    }
    void handleResponseDictionary(const Value::Dict& response) override {
        responseAnswer = VroStringForKey(response, "answer");
    }

    std::optional<Value::Array> uris = Value::Array{Value("mailto:a@example.com")};
    std::optional<std::string> password;
    std::optional<std::string> authToken;
    std::vector<std::string> required;
    std::optional<std::string> responseAnswer;
};

MessageClassTraits commandRequestRow() {
    MessageClassTraits traits{
        .className = "TestCommandRequest", .base = MessageBaseKind::SVXBaseMessage, .bagKey = "vc-test"};
    traits.command = 96;
    traits.responseCommand = 97;
    traits.commandNumbered = true;
    traits.wantsSignature = true;
    traits.timeout = 5;
    return traits;
}

class TestCommandRequest : public SVXBaseMessage {
  public:
    TestCommandRequest() : SVXBaseMessage(&row()) {}
    static const MessageClassTraits& row() {
        static const MessageClassTraits traits = commandRequestRow();
        return traits;
    }
    std::shared_ptr<SVXBaseMessage> copy() const override { return copyAs<TestCommandRequest>(); }
    std::optional<Value::Dict> messageBody() const override { return Value::Dict{{"profile", Value("p-1")}}; }
    void handleResponseDictionary(const Value::Dict& response) override {
        responseAlert = VroDictionaryForKey(response, "alert");
    }
    std::optional<Value::Dict> responseAlert;
};

class TestPushMessage : public SVXMessage {
  public:
    TestPushMessage() : SVXMessage(&row()) {}
    static const MessageClassTraits& row() {
        static const MessageClassTraits traits{
            .className = "TestPushMessage", .base = MessageBaseKind::SVXMessage, .command = 120};
        return traits;
    }
    std::shared_ptr<SVXBaseMessage> copy() const override { return copyAs<TestPushMessage>(); }
    std::optional<Value::Dict> messageBody() const override {
        return Value::Dict{{"sP", Value("tel:+1555")}};
    }
    void handleResponseDictionary(const Value::Dict& response) override { reply = response; }
    std::optional<Value::Dict> reply;
};

struct Completion {
    int calls = 0;
    std::optional<Error> error;
    std::int64_t resultCode = 12345;
};

class HTTPMessageDeliveryTest : public ::testing::Test {
  protected:
    std::shared_ptr<VroHTTPMessageDelivery> makeDelivery(
        std::shared_ptr<DeviceAuthenticationHeaderProvider> provider = nullptr) {
        VroHTTPMessageDelivery::Configuration configuration;
        configuration.userAgent = "sorvex-test";
        configuration.completionQueue = &Queue::main();
        configuration.bag = bag;
        configuration.headerProvider = std::move(provider);
        configuration.isTransient = [](const Error& error) {
            return error.domain() == kVroURLErrorDomain &&
                   (error.code() == kVroURLErrorCannotConnectToHost || error.code() == kVroURLErrorTimedOut);
        };
        configuration.initialRetryDelay = 1.0;
        return std::make_shared<VroHTTPMessageDelivery>(std::move(configuration));
    }

    std::shared_ptr<TestIdentityRequest> identityRequest(Completion& completion,
                                                         MessageClassTraits row = identityRequestRow()) {
        auto request = std::make_shared<TestIdentityRequest>(row);
        request->setIDCertificate(TestIdentity::shared().certificate);
        request->setIdentityPrivateKey(TestIdentity::shared().privateKey);
        request->setPushToken(Value::Data{0xde, 0xad, 0xbe, 0xef});
        request->setCompletionBlock([&completion](const std::shared_ptr<SVXBaseMessage>&,
                                                  const std::optional<Error>& error,
                                                  std::int64_t resultCode) {
            ++completion.calls;
            completion.error = error;
            completion.resultCode = resultCode;
        });
        return request;
    }

    ManualDispatcher dispatcher;
    std::shared_ptr<InMemoryServerBag> bag = std::make_shared<InMemoryServerBag>();
};

TEST_F(HTTPMessageDeliveryTest, EachBaseReachesTheServerSignedAndTheReplyFillsItsResponseFields) {
    IdentityServer server;
    ASSERT_TRUE(server.bound());
    bag->setObject("id-test", Value(server.url("/id/test")));
    bag->setObject("vc-test", Value(server.url("/vc/test")));
    auto delivery = makeDelivery();

    // An identity-server request: plain body, body signature.
    server.replyMap({{"status", Value(0)}, {"answer", Value("yes")}});
    Completion completion;
    auto request = identityRequest(completion);
    ASSERT_TRUE(delivery->sendMessage(request));
    EXPECT_EQ(completion.calls, 0);  // never inside the call
    dispatcher.runUntilIdle();
    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(completion.resultCode, 0);
    EXPECT_EQ(request->responseAnswer, "yes");
    // The whole reply stays with the request for completions that hand it on.
    EXPECT_EQ(request->responseDictionary(), (Value::Dict{{"status", Value(0)}, {"answer", Value("yes")}}));

    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/id/test");
    EXPECT_EQ(seen.header("User-Agent"), "sorvex-test");
    EXPECT_EQ(seen.header("Content-Type"), VroMessageWire::kContentType);
    EXPECT_EQ(seen.header("x-protocol-version"), "1");
    EXPECT_EQ(seen.header("x-push-token"), VroStringFromBaseData(Value::Data{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(seen.header("Content-Encoding"), "");
    const Value::Data body(seen.body.begin(), seen.body.end());
    EXPECT_EQ(*plist::decode(body),
              Value(Value::Dict{{"uris", Value(Value::Array{Value("mailto:a@example.com")})}}));
    const std::optional<Value::Data> nonce = VroDataFromBase64String(seen.header("x-nonce"));
    const std::optional<Value::Data> signature = VroDataFromBase64String(seen.header("x-id-sig"));
    const std::optional<Value::Data> certificate = VroDataFromBase64String(seen.header("x-id-cert"));
    ASSERT_TRUE(nonce && signature && certificate);
    EXPECT_EQ(*certificate, TestIdentity::shared().certificate);
    EXPECT_TRUE(
        VroMessageWire::verify(*certificate, VroMessageWire::bodySigningInput(*nonce, body), *signature));
    Value::Data tampered = body;
    tampered.back() ^= 1;
    EXPECT_FALSE(
        VroMessageWire::verify(*certificate, VroMessageWire::bodySigningInput(*nonce, tampered), *signature));

    // A command-numbered request over HTTP: deflated body, request signature over bag key and body.
    server.replyMap({{"status", Value(5032)}, {"alert", Value(Value::Dict{{"title", Value("t")}})}});
    auto command = std::make_shared<TestCommandRequest>();
    command->setIDCertificate(TestIdentity::shared().certificate);
    command->setIdentityPrivateKey(TestIdentity::shared().privateKey);
    Completion commandCompletion;
    command->setCompletionBlock([&](const std::shared_ptr<SVXBaseMessage>& sent,
                                    const std::optional<Error>& error, std::int64_t resultCode) {
        EXPECT_EQ(sent.get(), command.get());
        ++commandCompletion.calls;
        commandCompletion.error = error;
        commandCompletion.resultCode = resultCode;
    });
    ASSERT_TRUE(delivery->sendMessage(command));
    dispatcher.runUntilIdle();
    ASSERT_EQ(commandCompletion.calls, 1);
    EXPECT_EQ(commandCompletion.error, std::nullopt);
    EXPECT_EQ(commandCompletion.resultCode, 5032);
    EXPECT_EQ(command->responseAlert, (Value::Dict{{"title", Value("t")}}));
    ASSERT_EQ(server.seen().size(), 2u);
    const SeenRequest commandSeen = server.seen()[1];
    EXPECT_EQ(commandSeen.path, "/vc/test");
    EXPECT_EQ(commandSeen.header("Content-Encoding"), "deflate");
    // The server's library inflated the body; the signature covers the inflated bytes.
    const Value::Data inflated(commandSeen.body.begin(), commandSeen.body.end());
    EXPECT_EQ(*plist::decode(inflated), Value(Value::Dict{{"profile", Value("p-1")}}));
    const std::optional<Value::Data> commandNonce = VroDataFromBase64String(commandSeen.header("x-nonce"));
    const std::optional<Value::Data> requestSignature =
        VroDataFromBase64String(commandSeen.header("x-id-request-sig"));
    ASSERT_TRUE(commandNonce && requestSignature);
    EXPECT_TRUE(VroMessageWire::verify(
        TestIdentity::shared().certificate,
        VroMessageWire::requestSigningInput(*commandNonce, "vc-test", "", inflated), *requestSignature));

    // A push-carried message through the push delivery and its transport.
    auto transport = std::make_shared<InProcessPushTransport>();
    auto pushDelivery = std::make_shared<VroPushMessageDelivery>(Queue::main(), transport);
    pushDelivery->setProtocolVersion(9);
    auto pushMessage = std::make_shared<TestPushMessage>();
    pushMessage->setTopic(std::string("com.orvale.private.vqd"));
    pushMessage->setWantsResponse(true);
    Completion pushCompletion;
    pushMessage->setCompletionBlock([&](const std::shared_ptr<SVXBaseMessage>&,
                                        const std::optional<Error>& error, std::int64_t resultCode) {
        ++pushCompletion.calls;
        pushCompletion.error = error;
        pushCompletion.resultCode = resultCode;
    });
    ASSERT_TRUE(pushDelivery->sendMessage(pushMessage));
    ASSERT_EQ(transport->pushes().size(), 1u);
    EXPECT_EQ(transport->pushes()[0].topic, "com.orvale.private.vqd");
    EXPECT_EQ(transport->pushes()[0].payload,
              (Value::Dict{{"sP", Value("tel:+1555")}, {"c", Value(120)}, {"v", Value(9)}}));
    ASSERT_TRUE(transport->answer(0, Value::Dict{{"status", Value(0)}, {"ok", Value(true)}}));
    dispatcher.runUntilIdle();
    ASSERT_EQ(pushCompletion.calls, 1);
    EXPECT_EQ(pushCompletion.error, std::nullopt);
    EXPECT_EQ(pushMessage->reply, (Value::Dict{{"status", Value(0)}, {"ok", Value(true)}}));
    EXPECT_EQ(pushMessage->responseDictionary(), pushMessage->reply);
}

TEST_F(HTTPMessageDeliveryTest, ATransientFailureIsRetriedAfterItsDelayUnlessTheClassTurnsRetriesOff) {
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "managed retries" : "no managed retries");
        SilentPort refusing(/*listening=*/false);
        bag->setObject("id-test", Value("http://127.0.0.1:" + std::to_string(refusing.port()) + "/id/test"));
        auto delivery = makeDelivery();
        MessageClassTraits row = identityRequestRow();
        row.wantsManagedRetries = managed;
        Completion completion;
        auto request = identityRequest(completion, row);
        ASSERT_TRUE(delivery->sendMessage(request));
        dispatcher.runUntilIdle();  // the first attempt: connection refused

        if (!managed) {
            ASSERT_EQ(completion.calls, 1);
            ASSERT_TRUE(completion.error);
            EXPECT_EQ(completion.error->code(), kVroURLErrorCannotConnectToHost);
            EXPECT_EQ(completion.resultCode, kVroURLErrorCannotConnectToHost);
            continue;
        }
        EXPECT_EQ(completion.calls, 0);
        // The server comes up on that port before the retry falls due.
        refusing.close();
        IdentityServer server(refusing.port());
        ASSERT_TRUE(server.bound());
        server.replyMap({{"answer", Value("second")}});
        dispatcher.advance(0.5);
        EXPECT_EQ(server.seen().size(), 0u);
        dispatcher.advance(0.5);
        ASSERT_EQ(completion.calls, 1);
        EXPECT_EQ(completion.error, std::nullopt);
        EXPECT_EQ(request->responseAnswer, "second");
        EXPECT_EQ(server.seen().size(), 1u);
    }
}

TEST_F(HTTPMessageDeliveryTest, AServerThatNeverAnswersEndsInTheTimeOutWithAnErrorAndANonZeroCode) {
    struct Case {
        const char* name;
        bool extraTimeoutRetry;
        std::size_t expectedRetries;
    };
    const Case cases[] = {{"one attempt", false, 0}, {"two extra time-out retries", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        SilentPort silent(/*listening=*/true);
        bag->setObject("id-test", Value(silent.url()));
        auto delivery = makeDelivery();
        MessageClassTraits row = identityRequestRow();
        row.timeout = 0.2;
        row.wantsExtraTimeoutRetry = c.extraTimeoutRetry;
        row.maxTimeoutRetries = 2;
        Completion completion;
        ASSERT_TRUE(delivery->sendMessage(identityRequest(completion, row)));
        // Each attempt blocks until its time-out; the retry delay (1 s) never fits in 0.2 s.
        for (int i = 0; i < 4 && completion.calls == 0; ++i)
            dispatcher.advance(1.0);
        ASSERT_EQ(completion.calls, 1);
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->domain(), kVroURLErrorDomain);
        EXPECT_EQ(completion.error->code(), kVroURLErrorTimedOut);
        EXPECT_NE(completion.resultCode, 0);
        EXPECT_EQ(log.count("timed out, trying again"), c.expectedRetries);
    }
}

TEST_F(HTTPMessageDeliveryTest, RepliesThatAreNotAMapCompleteWithAnError) {
    IdentityServer server;
    bag->setObject("id-test", Value(server.url("/id/test")));
    auto delivery = makeDelivery();
    const Value::Data array = *plist::encodeBinary(Value(Value::Array{Value(1)}));
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::int64_t code;
        std::int64_t resultCode;
    };
    const Case cases[] = {
        {"not a property list", 200, "hello", kMessageDeliveryErrorBadReply, kVroResultCodeNoReply},
        {"an array", 200, std::string(array.begin(), array.end()), kMessageDeliveryErrorBadReply,
         kVroResultCodeNoReply},
        {"empty", 200, "", kMessageDeliveryErrorBadReply, kVroResultCodeNoReply},
        {"HTTP 503", 503, "", kMessageDeliveryErrorHTTPStatus, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(c.status, c.body);
        Completion completion;
        auto request = identityRequest(completion);
        ASSERT_TRUE(delivery->sendMessage(request));
        dispatcher.runUntilIdle();
        ASSERT_EQ(completion.calls, 1);
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->domain(), kMessageDeliveryErrorDomain);
        EXPECT_EQ(completion.error->code(), c.code);
        EXPECT_EQ(completion.resultCode, c.resultCode);
        EXPECT_EQ(request->responseAnswer, std::nullopt);
    }
}

// The result code is the reply's status; a status that is not a whole number fails the request
// alike on each delivery, and its reply is not read.
TEST_F(HTTPMessageDeliveryTest, AStatusThatIsNotAWholeNumberFailsTheRequestOnEveryDelivery) {
    IdentityServer server;
    bag->setObject("id-test", Value(server.url("/id/test")));
    auto http = makeDelivery();
    auto transport = std::make_shared<InProcessPushTransport>();
    auto push = std::make_shared<VroPushMessageDelivery>(Queue::main(), transport);
    RecordingMessageDelivery recording;
    const struct {
        const char* name;
        std::optional<Value> status;
        std::optional<std::int64_t> resultCode;  // none: the request fails with a bad status
    } cases[] = {
        {"0", Value(0), 0},
        {"5032", Value(5032), 5032},
        {"no status", std::nullopt, 0},
        {"5032.0", Value(5032.0), 5032},
        {"0.0", Value(0.0), 0},
        {"text 5032", Value("5032"), std::nullopt},
        {"text 0", Value("0"), std::nullopt},
        {"5032.5", Value(5032.5), std::nullopt},
        {"a boolean", Value(false), std::nullopt},
        {"a map", Value(Value::Dict{}), std::nullopt},
        {"too large", Value(~0ull), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dict reply{{"answer", Value("yes")}};
        if (c.status)
            reply["status"] = *c.status;
        const auto expectOutcome = [&](const char* delivery, const Completion& completion, bool read) {
            SCOPED_TRACE(delivery);
            ASSERT_EQ(completion.calls, 1);
            if (c.resultCode) {
                EXPECT_EQ(completion.error, std::nullopt);
                EXPECT_EQ(completion.resultCode, *c.resultCode);
                EXPECT_TRUE(read);
                return;
            }
            ASSERT_TRUE(completion.error);
            EXPECT_EQ(completion.error->domain(), kMessageDeliveryErrorDomain);
            EXPECT_EQ(completion.error->code(), kMessageDeliveryErrorBadStatus);
            EXPECT_EQ(completion.resultCode, kVroResultCodeNoReply);
            EXPECT_FALSE(read);
        };

        server.replyMap(reply);
        Completion overHTTP;
        auto request = identityRequest(overHTTP);
        ASSERT_TRUE(http->sendMessage(request));
        dispatcher.runUntilIdle();
        expectOutcome("HTTP", overHTTP, request->responseAnswer.has_value());

        Completion overPush;
        auto message = std::make_shared<TestPushMessage>();
        message->setWantsResponse(true);
        message->setCompletionBlock([&overPush](const std::shared_ptr<SVXBaseMessage>&,
                                                const std::optional<Error>& error, std::int64_t resultCode) {
            ++overPush.calls;
            overPush.error = error;
            overPush.resultCode = resultCode;
        });
        ASSERT_TRUE(push->sendMessage(message));
        ASSERT_TRUE(transport->answer(transport->pushes().size() - 1, reply));
        dispatcher.runUntilIdle();
        expectOutcome("push", overPush, message->reply.has_value());

        Completion recorded;
        auto faked = identityRequest(recorded);
        ASSERT_TRUE(recording.sendMessage(faked));
        ASSERT_TRUE(recording.complete(recording.messageCount() - 1, reply));
        expectOutcome("recording", recorded, faked->responseAnswer.has_value());
    }
}

// Invalidating abandons what the delivery holds, whether not started yet or waiting to retry,
// and leaves it working for what comes after.
TEST_F(HTTPMessageDeliveryTest, InvalidateAbandonsHeldRequestsAndLaterOnesStillComplete) {
    SilentPort refusing(/*listening=*/false);
    bag->setObject("id-test", Value("http://127.0.0.1:" + std::to_string(refusing.port()) + "/id/test"));
    auto delivery = makeDelivery();
    Completion retrying;
    ASSERT_TRUE(delivery->sendMessage(identityRequest(retrying)));
    dispatcher.runUntilIdle();  // refused; the retry waits 1 s

    IdentityServer server;
    server.replyMap({{"answer", Value("later")}});
    bag->setObject("id-test", Value(server.url("/id/test")));
    Completion notStarted;
    ASSERT_TRUE(delivery->sendMessage(identityRequest(notStarted)));
    delivery->invalidate();
    dispatcher.advance(10);
    EXPECT_EQ(retrying.calls, 0);
    EXPECT_EQ(notStarted.calls, 0);
    EXPECT_EQ(server.seen().size(), 0u);

    Completion later;
    auto request = identityRequest(later);
    ASSERT_TRUE(delivery->sendMessage(request));
    dispatcher.runUntilIdle();
    ASSERT_EQ(later.calls, 1);
    EXPECT_EQ(later.error, std::nullopt);
    EXPECT_EQ(request->responseAnswer, "later");
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HTTPMessageDeliveryTest, ARequestThatMayNotGoIsNotSentAndCompletesOnceWithAnError) {
    IdentityServer server;
    bag->setObject("id-test", Value(server.url("/id/test")));
    bag->setObject("id-elsewhere", Value("http://example.invalid/id"));
    auto delivery = makeDelivery();
    struct Case {
        const char* name;
        std::function<void(TestIdentityRequest&)> change;
        std::optional<MessageClassTraits> row;
        std::int64_t code;
    };
    MessageClassTraits noURL = identityRequestRow();
    noURL.bagKey = "id-unknown";
    MessageClassTraits remote = identityRequestRow();
    remote.bagKey = "id-elsewhere";
    const Case cases[] = {
        {"missing prerequisite", [](TestIdentityRequest& r) { r.uris.reset(); }, std::nullopt,
         kMessageDeliveryErrorMissingPrerequisites},
        {"missing required key",
         [](TestIdentityRequest& r) {
             r.required = {"uris", "x-auth-token"};
         },
         std::nullopt, kMessageDeliveryErrorMissingRequiredKeys},
        {"no URL in the bag", [](TestIdentityRequest&) {}, noURL, kMessageDeliveryErrorNoServer},
        {"plain http to another host", [](TestIdentityRequest&) {}, remote, -1022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Completion completion;
        auto request = identityRequest(completion, c.row.value_or(identityRequestRow()));
        c.change(*request);
        delivery->sendMessage(request);
        EXPECT_EQ(completion.calls, 0);
        dispatcher.advance(10);
        ASSERT_EQ(completion.calls, 1);
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->code(), c.code);
        EXPECT_NE(completion.resultCode, 0);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HTTPMessageDeliveryTest, DeviceHeadersGoAlongOnlyWhenTheyArriveWithinTheClassesWait) {
    IdentityServer server;
    server.replyMap({});
    bag->setObject("id-test", Value(server.url("/id/test")));
    auto delivery = makeDelivery(std::make_shared<DelayedDeviceAuthenticationHeaderProvider>(
        Value::Dict{{"x-device-auth", Value("attested")}}, 1.0));
    struct Case {
        double wait;
        const char* expected;
    };
    for (const Case& c : {Case{5.0, "attested"}, Case{0.1, ""}}) {
        SCOPED_TRACE(c.wait);
        MessageClassTraits row = identityRequestRow();
        row.kolvaneHeadersTimeout = c.wait;
        Completion completion;
        const std::size_t before = server.seen().size();
        ASSERT_TRUE(delivery->sendMessage(identityRequest(completion, row)));
        dispatcher.advance(2.0);
        ASSERT_EQ(completion.calls, 1);
        ASSERT_EQ(server.seen().size(), before + 1);
        EXPECT_EQ(server.seen().back().header("x-device-auth"), c.expected);
    }
}

TEST_F(HTTPMessageDeliveryTest, TheDeliveryLogsNoPasswordTokenOrSignature) {
    IdentityServer server;
    server.replyMap({{"auth-token", Value("reply-token-secret")}});
    bag->setObject("id-test", Value(server.url("/id/test")));
    auto delivery = makeDelivery();
    CapturedLog log;
    Log::setMinimumLevel(LogLevel::Debug);
    Completion completion;
    auto request = identityRequest(completion);
    request->password = "hunter2-secret";
    request->authToken = "a1b2c3d4-secret";
    ASSERT_TRUE(delivery->sendMessage(request));
    dispatcher.runUntilIdle();
    Log::setMinimumLevel(LogLevel::Info);
    ASSERT_EQ(completion.calls, 1);
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    ASSERT_FALSE(seen.header("x-id-sig").empty());
    EXPECT_THAT(request->description(), HasSubstr("TestIdentityRequest"));
    const std::vector<std::string> secrets{
        "hunter2-secret",        "a1b2c3d4-secret",           "reply-token-secret",
        seen.header("x-id-sig"), seen.header("x-push-token"), seen.header("x-id-cert")};
    ASSERT_FALSE(log.records().empty());
    for (const LogRecord& record : log.records())
        for (const std::string& secret : secrets)
            EXPECT_THAT(record.message, Not(HasSubstr(secret)));
    for (const std::string& secret : secrets)
        EXPECT_THAT(request->description(), Not(HasSubstr(secret)));
}

TEST_F(HTTPMessageDeliveryTest, PushDeliveryKeepsToItsConcurrencyAndTimesOutUnansweredMessages) {
    auto transport = std::make_shared<InProcessPushTransport>();
    auto delivery = std::make_shared<VroPushMessageDelivery>(Queue::main(), transport);
    delivery->setMaxConcurrentMessages(1);
    std::vector<Completion> completions(2);
    std::vector<std::shared_ptr<TestPushMessage>> messages;
    for (std::size_t i = 0; i < 2; ++i) {
        auto message = std::make_shared<TestPushMessage>();
        message->setWantsResponse(true);
        message->setTimeout(10);
        message->setCompletionBlock([&completions, i](const std::shared_ptr<SVXBaseMessage>&,
                                                      const std::optional<Error>& error,
                                                      std::int64_t resultCode) {
            ++completions[i].calls;
            completions[i].error = error;
            completions[i].resultCode = resultCode;
        });
        messages.push_back(message);
        ASSERT_TRUE(delivery->sendMessage(message));
    }
    EXPECT_EQ(transport->pushes().size(), 1u);  // the second waits its turn
    using Messages = std::vector<std::shared_ptr<SVXBaseMessage>>;
    EXPECT_EQ(delivery->currentMessage(), messages[0]);
    EXPECT_EQ(delivery->allMessages(), (Messages{messages[0], messages[1]}));
    EXPECT_EQ(delivery->queuedMessages(), (Messages{messages[1]}));
    dispatcher.advance(10);
    // The first is done: the second is the one in flight, and none waits.
    EXPECT_EQ(delivery->currentMessage(), messages[1]);
    EXPECT_EQ(delivery->allMessages(), (Messages{messages[1]}));
    EXPECT_TRUE(delivery->queuedMessages().empty());
    ASSERT_EQ(completions[0].calls, 1);
    ASSERT_TRUE(completions[0].error);
    EXPECT_EQ(completions[0].error->code(), kVroURLErrorTimedOut);
    EXPECT_NE(completions[0].resultCode, 0);
    // A late answer to the timed-out message changes nothing.
    EXPECT_TRUE(transport->answer(0, Value::Dict{}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions[0].calls, 1);
    ASSERT_EQ(transport->pushes().size(), 2u);
    EXPECT_TRUE(transport->answer(1, Value::Dict{{"b", Value("not bytes")}}));
    dispatcher.runUntilIdle();
    ASSERT_EQ(completions[1].calls, 1);
    ASSERT_TRUE(completions[1].error);
    EXPECT_EQ(completions[1].error->code(), kMessageDeliveryErrorBadReply);
    EXPECT_FALSE(delivery->currentMessage());
    EXPECT_TRUE(delivery->allMessages().empty());
}

}  // namespace
}  // namespace svx::platform
