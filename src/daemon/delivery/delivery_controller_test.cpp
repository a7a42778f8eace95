// The delivery controller with the real peer cache and its identity-query engine, a recording
// channel standing in for the identity servers and a recording push delivery, on the manual clock.
#include "daemon/delivery/delivery_controller.h"

#include "daemon/delivery/account_remote_send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/peer_accessory_message.h"
#include "daemon/registration/server/peer_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "daemon/registration/server/server_message.h"
#include "platform/client_data_keys.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/line_showing_token.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/message_delivery_test_server.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/transfer_services.h"

namespace svx {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ----- the peer message ---------------------------------------------------------------------------

TEST_F(DeliveryControllerTest, ThePeerMessageOfADictionarySend) {
    bag->setObject("service-max-timeout-com.orvale.tesmor.capped", Value(5));
    struct Case {
        const char* name;
        std::int64_t priority;
        std::optional<double> expiresIn;
        bool enforceRemoteTimeouts;
        const char* service;
        double timeout;                   // 0: the class's own high-priority time-out
        std::optional<std::int64_t> pri;  // the body's "pri"
        bool carriesExpiration;
    };
    const Case cases[] = {
        {"priority 200", 200, std::nullopt, false, kService, 1200, 5, false},
        {"priority 100", 100, std::nullopt, false, kService, 1200, 5, false},
        {"priority 300", 300, std::nullopt, false, kService, 0, std::nullopt, false},
        {"expiry 10 s ahead", 200, 10, false, kService, 10, 5, false},
        {"expiry enforced", 200, 10, true, kService, 10, 5, true},
        {"expiry capped by the bag", 200, 10, true, "com.orvale.tesmor.capped", 5, 5, true},
        {"expiry past the longest", 200, SVXMaxMessageTimeout, true, kService, SVXMaxMessageTimeout, 5,
         false},
        {"expiry passed", 200, -5, true, kService, 1200, 5, true},
    };
    const double highPriorityTimeout = SVXPeerMessage(true).timeout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto send = dictionarySend({kPeer});
        send.priority = c.priority;
        send.service = c.service;
        send.enforceRemoteTimeouts = c.enforceRemoteTimeouts;
        send.messageDictionary[SVXWantsDeliveryStatusKey] = Value(true);
        if (c.expiresIn)
            send.expirationDate = platform::Date{now() + *c.expiresIn};
        const auto message = controller.makePeerMessage(send, c.priority == 300, kPeer);
        EXPECT_EQ(message->timeout(), c.timeout == 0 ? highPriorityTimeout : c.timeout);
        EXPECT_TRUE(message->wantsDeliveryStatus());
        const auto body = message->messageBody();
        ASSERT_TRUE(body);
        // "U": the ID's 16 UUID bytes; the map's entries at top level, the status key moved out.
        ASSERT_TRUE(body->count("U"));
        EXPECT_EQ(body->at("U").asData()->size(), 16u);
        EXPECT_EQ(body->at("c"), Value(100));
        EXPECT_FALSE(body->count(SVXWantsDeliveryStatusKey));
        EXPECT_EQ(body->count("pri") ? body->at("pri").asInt() : std::nullopt, c.pri);
        EXPECT_EQ(body->count(platform::SVXExpirationDateKey) == 1, c.carriesExpiration);
        // No encryption type until the fan-out sets one, so no "E".
        EXPECT_FALSE(body->count("E"));
        EXPECT_EQ(message->sourcePeerID(), kFrom);
        EXPECT_EQ(message->targetPeerID(), kPeer);
        EXPECT_EQ(message->topic(), kService);
    }
    // Fire and forget carries 0 as the expiration; without an ID one is made.
    auto send = dictionarySend({kPeer});
    send.fireAndForget = true;
    send.messageID.reset();
    const auto message = controller.makePeerMessage(send, false, std::nullopt);
    EXPECT_EQ(message->messageBody()->at(platform::SVXExpirationDateKey).asInt(), 0);
    EXPECT_EQ(message->messageID()->size(), 36u);
    // With an access token: an accessory message carrying it.
    send.accessToken = Data{0xAC};
    const auto accessory = std::dynamic_pointer_cast<SVXPeerAccessoryMessage>(
        controller.makePeerMessage(send, false, std::nullopt));
    ASSERT_TRUE(accessory);
    EXPECT_EQ(accessory->accessToken(), Data{0xAC});
}

// ----- query then flush ---------------------------------------------------------------------------

TEST_F(DeliveryControllerTest, CachedDestinationsFlushAtOnceAndTwoSendsShareOneKey) {
    cache(kPeer, {1, 2});
    cache(kOther, {3});
    pushConnected = true;
    controller.sendMessageDictionary(dictionarySend({kPeer, kOther}));
    EXPECT_EQ(channel->messageCount(), 0u);  // nobody queried
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].uris, (URIs{kPeer, kOther}));
    ASSERT_EQ(flushes[0].entries.size(), 1u);
    EXPECT_EQ(flushes[0].entries[0].from, kFrom);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
    EXPECT_FALSE(holdsFastDormancyToken());

    // A send that waits for a query holds the key; a second to the same set (any order) joins it
    // and the one flush takes both.
    flushes.clear();
    peers.forgetSessionTokensForURI(kOther, kFrom, kService);
    controller.sendMessageDictionary(dictionarySend({kPeer, kOther}));
    EXPECT_TRUE(holdsFastDormancyToken());
    ASSERT_EQ(channel->messageCount(), 1u);
    ASSERT_EQ(controller.queuedEntryCount(), 1u);
    controller.sendMessageDictionary(dictionarySend({kOther, kPeer}));
    EXPECT_EQ(controller.queuedKeyCount(), 1u);
    EXPECT_EQ(controller.queuedEntryCount(), 2u);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answerQuery(0, reply({kOther})));
    // The first answer flushes the key with both; the second finds it empty.
    ASSERT_GE(flushes.size(), 1u);
    EXPECT_EQ(flushedEntries(), 2u);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
    EXPECT_FALSE(holdsFastDormancyToken());
    EXPECT_THAT(completions, IsEmpty());
    expectNothingSecretLogged();
}

TEST_F(DeliveryControllerTest, ALateAnswerExpiresTheSendAndAFailedQueryFailsIt) {
    auto send = dictionarySend({kPeer});
    send.expirationDate = platform::Date{now() + 10};
    send.enforceRemoteTimeouts = true;  // the message carries its expiration
    controller.sendMessageDictionary(send);
    dispatcher.runUntilIdle();
    ASSERT_EQ(channel->messageCount(), 1u);
    dispatcher.advance(16);  // 6 s past the expiration
    ASSERT_TRUE(answerQuery(0, reply({kPeer})));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 2);
    EXPECT_EQ(completions[0].error->code(), kSVXSendErrorExpiredOrRefused);
    EXPECT_EQ(completions[0].error->domain(), "SVXSendErrorDomain");
    EXPECT_TRUE(completions[0].lastCall);
    EXPECT_THAT(flushes, IsEmpty());
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
    EXPECT_TRUE(log.contains("has already expired. Failing."));

    // A failed query fails the send with 1 and the URI's error beneath.
    completions.clear();
    controller.sendMessageDictionary(dictionarySend({kOther}));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answerQuery(1, std::nullopt, Error("TestDomain", 42)));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 1);
    EXPECT_EQ(completions[0].uris, URIs{kOther});
    ASSERT_TRUE(underlyingOf(completions[0].error));
    EXPECT_EQ(underlyingOf(completions[0].error)->code(), 42);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);

    // The failure's line names a token URI by its token's size, also as the key of its error.
    const std::string tokenURI = "token:" + std::string(64, 'a') + "/" + kPeer;
    controller.sendMessageDictionary(dictionarySend({tokenURI}));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answerQuery(2, std::nullopt, Error("TestDomain", 43)));
    EXPECT_TRUE(log.contains("Peer ID manager failed lookup for IDs"));
    EXPECT_TRUE(log.contains("token:<32 bytes>/mailto:peer@example.com"));
    EXPECT_FALSE(log.contains(std::string(64, 'a')));
}

TEST_F(DeliveryControllerTest, PartialSendsGoToTheResolvedDestinations) {
    cache(kPeer, {1});
    auto send = dictionarySend({kPeer, kOther});
    send.allowPartialSendsToSucceed = true;
    controller.sendMessageDictionary(send);
    dispatcher.runUntilIdle();
    ASSERT_EQ(channel->messageCount(), 1u);  // only the URI without tokens
    ASSERT_TRUE(answerQuery(0, reply({})));
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].uris, URIs{kPeer});
    EXPECT_EQ(flushes[0].originalURIs, (URIs{kPeer, kOther}));
    EXPECT_EQ(flushes[0].entries.size(), 1u);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
    EXPECT_THAT(completions, IsEmpty());

    // The one resolved destination being the sender is no partial success.
    cache(kFrom, {9});
    auto self = dictionarySend({kFrom, "mailto:nobody@example.com"});
    self.allowPartialSendsToSucceed = true;
    controller.sendMessageDictionary(self);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answerQuery(1, reply({})));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 1);
    EXPECT_EQ(flushes.size(), 1u);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
}

TEST_F(DeliveryControllerTest, AnOfflineQueryDefersTheSendAndTheReplayRunsOnceWhenPushStaysUp) {
    auto send = dictionarySend({kPeer});
    send.expirationDate = platform::Date{now() + 3600};
    controller.sendMessageDictionary(send);
    dispatcher.runUntilIdle();
    failOffline(0);
    EXPECT_THAT(completions, IsEmpty());
    EXPECT_EQ(controller.pendingOfflineSendCount(), 1u);
    // The deferred send left the queue, so no flush of the key can send it before the replay.
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
    EXPECT_FALSE(holdsFastDormancyToken());
    const std::size_t queries = channel->messageCount();

    // Push comes back but is gone again 10 s later: the send is kept.
    pushConnected = true;
    controller.handlerIsConnectedChanged(true);
    EXPECT_EQ(controller.pendingOfflineSendCount(), 0u);
    pushConnected = false;
    dispatcher.advance(9.9);
    EXPECT_EQ(channel->messageCount(), queries);
    dispatcher.advance(0.2);
    EXPECT_TRUE(log.contains("Push is NOT still connected - readding 1 offline message sends."));
    EXPECT_EQ(controller.pendingOfflineSendCount(), 1u);
    EXPECT_EQ(channel->messageCount(), queries);

    // Connected NO does nothing; connected and still up 10 s later: replayed, queried, flushed.
    controller.handlerIsConnectedChanged(false);
    EXPECT_EQ(controller.pendingOfflineSendCount(), 1u);
    pushConnected = true;
    controller.handlerIsConnectedChanged(true);
    dispatcher.advance(10);
    EXPECT_TRUE(log.contains("Push is still connected - replaying 1 offline message sends."));
    ASSERT_EQ(channel->messageCount(), queries + 1);
    ASSERT_TRUE(answerQuery(queries, reply({kPeer})));
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].entries.size(), 1u);
    // Another send to the same key afterwards carries only itself: no second copy of the first.
    controller.sendMessageDictionary(dictionarySend({kPeer}));
    EXPECT_EQ(flushedEntries(), 2u);
    EXPECT_EQ(flushes[1].entries.size(), 1u);
    EXPECT_THAT(completions, IsEmpty());
}

TEST_F(DeliveryControllerTest, AnOfflineQueryFailsAShortOrOverdueSend) {
    struct Case {
        const char* name;
        double expiresIn;
    };
    // 300 s is no long time-out; 400 s is overdue once the engine has given up its offline retries.
    for (const Case c : {Case{"short", 300}, Case{"overdue", 400}}) {
        SCOPED_TRACE(c.name);
        completions.clear();
        const std::size_t first = channel->messageCount();
        auto send = dictionarySend({kPeer});
        send.expirationDate = platform::Date{now() + c.expiresIn};
        controller.sendMessageDictionary(send);
        dispatcher.runUntilIdle();
        failOffline(first);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, 1);
        EXPECT_EQ(underlyingOf(completions[0].error)->code(), platform::kVroURLErrorNotConnectedToInternet);
        EXPECT_EQ(controller.pendingOfflineSendCount(), 0u);
        EXPECT_EQ(controller.queuedKeyCount(), 0u);
    }
}

// Without a fan-out nothing can reach a token: the flush fails the send rather than keep it.
TEST_F(DeliveryControllerTest, AFlushWithoutTheFanOutFailsTheSend) {
    controller.handleMessagesForURIsHook = nullptr;
    cache(kPeer, {1});
    controller.sendMessageDictionary(dictionarySend({kPeer}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 1);
    EXPECT_EQ(controller.queuedKeyCount(), 0u);
}

// ----- push sends ---------------------------------------------------------------------------------

TEST_F(DeliveryControllerTest, OnePushSendTakesTheCachedSessionTokenAndMapsTheServerResult) {
    struct Case {
        std::int64_t status;
        std::int64_t result;
        bool forgetsTokens;
    };
    const Case cases[] = {{0, 0, false},    {1, 0, false},   {1002, 0, false}, {1003, 0, false},
                          {4000, 2, false}, {5032, 2, true}, {7000, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        completions.clear();
        cache(kPeer, {1});
        auto message = controller.makePeerMessage(dictionarySend({kPeer}), false, std::nullopt);
        const std::size_t index = push.messageCount();
        controller.sendVroMessage(message, std::string(kService), std::string(kFrom), std::string(kPeer),
                                  Data{1}, std::nullopt, URIs{kPeer}, kIdentity,
                                  [this](SVXDeliveryController&, const std::optional<URIs>& uris,
                                         std::int64_t result, const std::optional<Error>& error, bool last) {
                                      completions.push_back({uris, result, error, last});
                                  });
        ASSERT_EQ(push.messageCount(), index + 1);
        EXPECT_EQ(message->targetToken(), Data{1});
        EXPECT_EQ(message->targetSessionToken(), (Data{0x50, 1}));
        EXPECT_EQ(message->targetPeerID(), kPeer);
        ASSERT_TRUE(push.complete(index, Value::Dict{{"status", Value(c.status)}}));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, c.result);
        EXPECT_EQ(completions[0].uris, URIs{kPeer});
        EXPECT_TRUE(completions[0].lastCall);
        EXPECT_EQ(peers.hasPeerTokensForURI(kPeer, kFrom, kService), !c.forgetsTokens);
    }
    EXPECT_TRUE(log.contains(" sessionToken: present (2 bytes)"));
    EXPECT_TRUE(log.contains("Message was rate limited from the server, failing message"));
    expectNothingSecretLogged();

    // A message to the sender's own URI wants no delivery status.
    auto self = dictionarySend({kFrom});
    self.messageDictionary[SVXWantsDeliveryStatusKey] = Value(true);
    auto message = controller.makePeerMessage(self, false, std::nullopt);
    cache(kFrom, {9});
    controller.sendVroMessage(message, std::string(kService), std::string(kFrom), std::string(kFrom), Data{9},
                              std::nullopt, std::nullopt, kIdentity, nullptr);
    EXPECT_FALSE(message->wantsDeliveryStatus());
}

TEST_F(DeliveryControllerTest, AccessoryAndPushOnlySendsReportTheirOutcome) {
    auto send = dictionarySend({"accessory:ABC-1"});
    send.accessToken = Data{0xAC};
    controller.sendMessageDictionary(send);
    EXPECT_EQ(channel->messageCount(), 0u);  // no query on this path
    ASSERT_EQ(push.messageCount(), 1u);
    auto accessory = std::dynamic_pointer_cast<SVXPeerAccessoryMessage>(push.messages()[0]);
    ASSERT_TRUE(accessory);
    EXPECT_EQ(accessory->targetPeerID(), "ABC-1");
    ASSERT_TRUE(push.complete(0, Value::Dict{{"status", Value(0)}}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 0);
    EXPECT_EQ(completions[0].uris, std::nullopt);

    // The push send's error (result 2 over the push error) comes back as 21 with it beneath.
    completions.clear();
    controller.sendMessageDictionary(send);
    const Error failure(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut);
    ASSERT_TRUE(push.complete(1, std::nullopt, failure));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, kSVXSendErrorAccessory);
    const auto sendFailure = underlyingOf(completions[0].error);
    ASSERT_TRUE(sendFailure);
    EXPECT_EQ(sendFailure->code(), 2);
    EXPECT_EQ(underlyingOf(sendFailure)->code(), platform::kVroURLErrorTimedOut);

    // A push-only message: the topic set, "D" NO reported as 21.
    completions.clear();
    auto plain = std::make_shared<SVXPeerMessage>();
    controller.sendSVXMessage(plain, std::nullopt, "com.orvale.topic",
                              [this](SVXDeliveryController&, const std::optional<URIs>& uris,
                                     std::int64_t result, const std::optional<Error>& error, bool last) {
                                  completions.push_back({uris, result, error, last});
                              });
    EXPECT_EQ(plain->topic(), "com.orvale.topic");
    ASSERT_TRUE(push.complete(2, Value::Dict{{"status", Value(0)}, {"D", Value(false)}}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 0);
    EXPECT_EQ(completions[0].error->code(), kSVXSendErrorAccessory);
}

TEST_F(DeliveryControllerTest, AServerMessageGoesOnTheTopicAndReportsItsOutcome) {
    struct Report {
        std::int64_t result;
        bool hasError;
        bool last;
    };
    std::vector<Report> reports;
    SVXDAccountSend::sendServerMessage(
        controller, "com.orvale.topic", Value::Dict{{"secret-key", Value("v")}}, 150,
        [&](std::int64_t result, const std::optional<Error>& error, bool last) {
            reports.push_back({result, error.has_value(), last});
        });
    ASSERT_TRUE(push.complete(0, Value::Dict{{"status", Value(0)}}));
    const Error failure(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut);
    SVXDAccountSend::sendServerMessage(
        controller, "com.orvale.topic", Value::Dict{}, 150,
        [&](std::int64_t result, const std::optional<Error>& error, bool last) {
            reports.push_back({result, error.has_value(), last});
        });
    ASSERT_TRUE(push.complete(1, std::nullopt, failure));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result, 0);
    EXPECT_TRUE(reports[0].last);
    EXPECT_NE(reports[1].result, 0);
    EXPECT_TRUE(reports[1].hasError);
}

// ----- attachments --------------------------------------------------------------------------------

// The attachment path against the loopback content storage; the descriptor's protection is the
// test's, answered on the main queue as the encryption controller does.
class AttachmentTest : public DeliveryControllerTest {
  protected:
    AttachmentTest()
        : attachments(SVXDeliveryController::Collaborators{
              .peers = &peers,
              .messageDelivery = &push,
              .messagingBag = bag,
              .network = &network,
              .isPushConnected = [] { return false; },
              .mainQueue = &platform::Queue::main(),
              .transferServices = &transfer,
              .encryptMessageData =
                  [this](const std::optional<Data>& data, const std::string&, const std::optional<Data>&,
                         const std::string&, const std::optional<Data>& token, const std::string&,
                         std::int64_t, SVXEncryptionCompletion completion) {
                      encrypted.push_back(data.value_or(Data{}));
                      platform::Queue::main().async([this, token, completion] {
                          const bool ok = encryptionError == 0;
                          completion(token, platform::SVXEncryptionTypePublicPrivate, ok,
                                     ok ? std::optional<Data>(kProtected) : std::nullopt, encryptionError);
                      });
                  },
              .temporaryDirectory = [this] { return directory; },
          }) {
        std::filesystem::remove_all(directory);
        attachments.handleMessagesForURIsHook = controller.handleMessagesForURIsHook;
        storage.replyMap({{"owner", Value(std::string("owner-1"))},
                          {"url", Value(std::string("https://storage.example/f/1"))},
                          {"signature", Value(Data{0xAB, 0xCD})},
                          {"size", Value(3)}});
        cache(kPeer, {0x01});
    }
    ~AttachmentTest() override { std::filesystem::remove_all(directory); }

    void send(const Data& toToken = Data{0x01}) {
        attachments.sendAttachmentWithGuid(
            kGuid, kService, kService, Value(100), {{"x", Value(1)}}, Data{7, 8, 9}, toToken, kPeer, kFrom,
            kIdentity, true, [this] { ++acks; },
            [this](SVXDeliveryController&, const std::optional<URIs>& uris, std::int64_t result,
                   const std::optional<Error>& error, bool last) {
                completions.push_back({uris, result, error, last});
            });
        dispatcher.runUntilIdle();
    }
    std::size_t filesLeft() const {
        if (!std::filesystem::exists(directory))
            return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory), {}));
    }
    // The one flushed entry's body.
    Value::Dict flushedBody() {
        EXPECT_EQ(flushedEntries(), 1u);
        if (flushes.empty() || flushes[0].entries.empty())
            return {};
        return flushes[0].entries[0].message->messageBody().value_or(Value::Dict{});
    }
    void expectReport(std::int64_t result) {
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, result);
        ASSERT_TRUE(completions[0].error);
        EXPECT_EQ(completions[0].error->domain(), SVXSendErrorDomainName);
        EXPECT_EQ(completions[0].error->code(), result);
        EXPECT_TRUE(completions[0].lastCall);
    }

    static constexpr const char* kGuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const Data kProtected{0xE0, 0xE1, 0xE2, 0xE3};
    platform::IdentityServer storage;
    platform::YrxTransferServicesController transfer{
        {.storageURL = [this] { return std::optional(storage.url("/f")); },
         .completionQueue = &platform::Queue::main()}};
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("svx-attachments-" + std::to_string(::getpid()));
    std::vector<Data> encrypted;
    std::int32_t encryptionError = 0;
    int acks = 0;
    SVXDeliveryController attachments;
};

TEST_F(AttachmentTest, AnUploadedPayloadGoesAsACommand104MessageAndLeavesNoFile) {
    ASSERT_TRUE(storage.bound());
    send();
    ASSERT_EQ(storage.seen().size(), 1u);
    EXPECT_EQ(storage.seen()[0].body, std::string("\x07\x08\x09", 3));
    // The descriptor protected for the device names the upload.
    ASSERT_EQ(encrypted.size(), 1u);
    const std::optional<Value::Dict> descriptor = platform::ZqwDecodeDictionary(encrypted[0]);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->at("trundevik-owner"), Value(std::string("owner-1")));
    EXPECT_EQ(descriptor->at("trundevik-url"), Value(std::string("https://storage.example/f/1")));
    EXPECT_EQ(descriptor->at("trundevik-signature-hex"), Value(std::string("abcd")));

    const Value::Dict body = flushedBody();
    EXPECT_EQ(body.at(platform::SVXCommandKey), Value(104));
    EXPECT_EQ(body.at(platform::SVXOriginalCommandKey), Value(100));
    EXPECT_EQ(body.at(platform::SVXDataLengthKey).asInt(), 4);
    EXPECT_EQ(body.at("x"), Value(1));
    ASSERT_FALSE(flushes.empty());
    EXPECT_THAT(flushes[0].originalURIs,
                ElementsAre(SVXDeliveryController::tokenURIForToken(Data{0x01}, kPeer)));
    EXPECT_EQ(flushes[0].entries[0].message->messageID(), kGuid);
    EXPECT_EQ(filesLeft(), 1u);  // held until the attachment message reports

    // Both reports are passed on; the file goes at the first.
    SVXDeliveryController::QueueEntry& entry = flushes[0].entries[0];
    entry.block(attachments, URIs{kPeer}, 0, std::nullopt, false);
    EXPECT_EQ(filesLeft(), 0u);
    entry.block(attachments, URIs{kPeer}, 0, std::nullopt, true);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_FALSE(completions[0].uris);
    EXPECT_EQ(completions[1].result, 0);
    EXPECT_TRUE(completions[1].lastCall);
    // Neither the payload, the protected descriptor nor the upload's signature is logged.
    expectNothingSecretLogged();
    bool askedLogged = false;
    for (const auto& record : log.records())
        askedLogged |= record.message.find("Asked to sendAttachmentWithGUID") != std::string::npos;
    EXPECT_TRUE(askedLogged);
    for (const auto& record : log.records())
        for (const char* secret : {"070809", "e0e1e2e3", "abcd"})
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

TEST_F(AttachmentTest, AFailedUploadTellsTheServerAndReports4) {
    ASSERT_TRUE(storage.bound());
    storage.reply(500, "");
    send();
    EXPECT_EQ(flushedEntries(), 0u);
    ASSERT_EQ(push.messageCount(), 1u);
    const auto report = std::dynamic_pointer_cast<SVXServerMessage>(push.messages()[0]);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->command(), 155);
    ASSERT_TRUE(report->payload());
    EXPECT_EQ(report->payload()->at("eC"), Value(platform::kYrxTransferErrorHTTPStatus));
    EXPECT_EQ(report->payload()->at("eD"), Value(std::string(platform::kYrxTransferServicesErrorDomain)));
    EXPECT_EQ(report->payload()->at("fS"), Value(3));
    expectReport(kSVXSendErrorAttachmentUploadFailed);
    EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(AttachmentTest, AFileThatCannotBeWrittenReports4WithoutUpload) {
    std::filesystem::create_directories(directory);
    { std::ofstream(directory / "plain") << "x"; }
    const std::filesystem::path blocked = directory / "plain";
    AttachmentTest::directory = blocked / "below";
    send();
    AttachmentTest::directory = blocked.parent_path();
    EXPECT_TRUE(storage.seen().empty());
    EXPECT_EQ(push.messageCount(), 0u);
    expectReport(kSVXSendErrorAttachmentUploadFailed);
}

TEST_F(AttachmentTest, AFailedProtectionTellsTheDeviceAndReports3) {
    ASSERT_TRUE(storage.bound());
    encryptionError = 600;
    send();
    const Value::Dict body = flushedBody();
    EXPECT_EQ(body.at(platform::SVXCommandKey), Value(120));
    EXPECT_EQ(body.at(platform::SVXFailureReasonKey), Value(600));
    ASSERT_TRUE(body.at(platform::SVXFailedUUIDKey).asData());
    EXPECT_EQ(body.at(platform::SVXFailedUUIDKey).asData()->size(), 16u);
    ASSERT_FALSE(flushes.empty());
    EXPECT_THAT(flushes[0].originalURIs,
                ElementsAre(SVXDeliveryController::tokenURIForToken(Data{0x01}, kPeer)));
    expectReport(kSVXSendErrorEncryptionFailed);
    EXPECT_EQ(filesLeft(), 0u);
}

// The device's push token is its address at the push broker: no line of either way an attachment
// goes shows it, while each line still says what happened to the send.
TEST_F(AttachmentTest, NoLineShowsTheDevicesPushToken) {
    ASSERT_TRUE(storage.bound());
    Data token(32);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(0x5C + 37 * i);
    cacheDevice(kPeer, token);
    struct Case {
        const char* name;
        std::int32_t encryptionError;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {"uploaded", 0, {"Asked to sendAttachmentWithGUID", "Enqueuing message: "}},
        {"not protected",
         600,
         {"Sending MessageError: 600", "_sendErrorMessage (",
          "Finished sending encryption error: 0  to token: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        flushes.clear();
        encryptionError = c.encryptionError;
        send(token);
        // The first message queued for the token (the attachment, or the error that stands in for it)
        // reports it went.
        ASSERT_EQ(flushedEntries(), 1u);
        flushes[0].entries[0].block(attachments, URIs{kPeer}, 0, std::nullopt, true);
        EXPECT_EQ(platform::lineShowingToken(log, token), std::nullopt);
        for (const char* line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_TRUE(log.contains("token:<32 bytes>/mailto:peer@example.com"));
    }
}

}  // namespace
}  // namespace svx

// ----- the per-token fan-out ----------------------------------------------------------------------

namespace svx {
namespace {

TEST_F(FanOutTest, AcknowledgementsAndSendResultsAreCountedPerSend) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tokens;
        bool encrypt;
        std::function<void(std::size_t first)> drive;
        Reports expected;
    };
    const Case cases[] = {
        {"acks before sends",
         {1, 2, 3},
         false,
         [this](std::size_t first) {
             for (std::size_t i = 0; i < 3; ++i)
                 acknowledge(first + i);
             for (std::size_t i = 0; i < 3; ++i)
                 answer(first + i);
         },
         {{0, false}, {0, true}}},
        {"acks after sends",
         {1, 2, 3},
         false,
         [this](std::size_t first) {
             for (std::size_t i = 0; i < 3; ++i)
                 answer(first + i);
             for (std::size_t i = 0; i < 3; ++i)
                 acknowledge(first + i);
         },
         {{0, true}}},
        {"a failing token",
         {1, 2},
         false,
         [this](std::size_t first) {
             answer(first);
             answer(first + 1, 4000);
         },
         {{2, true}}},
        {"a failing encryption ends the send once",
         {1, 2},
         true,
         [this](std::size_t first) {
             ASSERT_EQ(encryptions.size(), 2u);
             EXPECT_EQ(encryptions[0].priority, 300);
             EXPECT_EQ(first, push.messageCount());
             encryptions[0].completion(encryptions[0].token, 1, false, std::nullopt, 17);
             // Success with an error is a failure too; it reports nothing more.
             encryptions[1].completion(encryptions[1].token, 1, true, Data{1}, 18);
         },
         {{3, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        encryptions.clear();
        cache(kPeer, c.tokens);
        const std::size_t first = push.messageCount();
        auto send = dictionarySend({kPeer});
        if (c.encrypt)
            send.dataToEncrypt = Data{0xAA, 0xBB};
        controller.sendMessageDictionary(std::move(send));
        if (!c.encrypt) {
            ASSERT_EQ(push.messageCount(), first + c.tokens.size());
            EXPECT_THAT(completions, IsEmpty());
        }
        c.drive(first);
        EXPECT_EQ(reports(), c.expected);
    }
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().error->domain(), SVXSendErrorDomainName);
    EXPECT_EQ(completions.back().error->code(), kSVXSendErrorEncryptionFailed);
    EXPECT_EQ(completions.back().error->userInfo().at(platform::kErrorDescriptionKey),
              Value(std::string("Failed encrypting message 17")));
    expectNothingSecretLogged();
}

TEST_F(FanOutTest, EachTokenGetsOneCopyAfterTheFilters) {
    const std::string peerToken = SVXDeliveryController::tokenURIForToken(Data{1}, kPeer);
    const std::string otherToken = SVXDeliveryController::tokenURIForToken(Data{1}, kOther);
    auto required = std::make_shared<SVXRegistrationProperties>();
    required->setRequireAll(std::make_shared<const std::vector<std::string>>(URIs{"needed"}));
    struct Case {
        const char* name;
        std::function<void(SVXDeliveryController::DictionarySend&)> configure;
        std::size_t pushes;
        Reports expected;
        URIs sent;
        URIs filtered;
    };
    const Case cases[] = {
        {"a token shared by two URIs, one per token",
         [](auto& send) { send.sendOnePerToken = true; },
         1,
         {},
         {},
         {}},
        {"a token shared by two URIs", [](auto&) {}, 2, {}, {}, {}},
        {"every token filtered out",
         [&](auto& send) { send.registrationProperties = required; },
         0,
         {{1, true}},
         {},
         {peerToken, otherToken}},
        {"a dry run",
         [](auto& send) { send.fakeMessage = true; },
         0,
         {{0, true}, {0, true}},
         {peerToken, otherToken},
         {}},
    };
    cache(kPeer, {1});
    cache(kOther, {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        const std::size_t first = push.messageCount();
        URIs sent, filtered;
        auto send = dictionarySend({kPeer, kOther});
        send.willSendBlock = [&](SVXDeliveryController&, const URIs& s, const URIs& f,
                                 const SVXRegistrationPropertyMap&) {
            sent = s;
            filtered = f;
        };
        c.configure(send);
        controller.sendMessageDictionary(std::move(send));
        EXPECT_EQ(push.messageCount() - first, c.pushes);
        EXPECT_EQ(reports(), c.expected);
        if (c.pushes == 0) {
            EXPECT_THAT(sent, ::testing::UnorderedElementsAreArray(c.sent));
            EXPECT_THAT(filtered, ::testing::UnorderedElementsAreArray(c.filtered));
        }
    }
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().result, 0);  // the dry run
    expectNothingSecretLogged();
}

TEST_F(FanOutTest, TheEffectiveMaximumPayloadAndTheAttachmentBoundary) {
    push.setMaxMessageSize(4096);
    push.setMaxLargeMessageSize(16384);
    EXPECT_EQ(SVXDeliveryFanOut::effectiveMaxPayloadSize(push, false), 2457);
    EXPECT_EQ(SVXDeliveryFanOut::effectiveMaxPayloadSize(push, true), 14745);
    push.setMaxMessageSize(1500);  // the margin of 1000 bytes wins
    EXPECT_EQ(SVXDeliveryFanOut::effectiveMaxPayloadSize(push, false), 500);
    push.setMaxMessageSize(4096);

    cache(kPeer, {1});
    struct Case {
        const char* name;
        std::size_t payload;
        std::int64_t command;
        bool asAttachment;
    };
    const Case cases[] = {
        {"exactly the maximum", 2457, 100, true},
        {"one byte shorter", 2456, 100, false},
        {"an attachment command", 5000, kSVXAttachmentCommand, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        encryptions.clear();
        attachments.clear();
        const std::size_t first = push.messageCount();
        auto send = dictionarySend({kPeer});
        send.messageDictionary[SVXCommandKey] = Value(c.command);
        send.messageDictionary[SVXPayloadKey] = Value(Data(c.payload, 0x33));
        controller.sendMessageDictionary(std::move(send));
        if (!c.asAttachment) {
            EXPECT_EQ(push.messageCount(), first + 1);
            EXPECT_THAT(encryptions, IsEmpty());
            continue;
        }
        // The payload leaves the dictionary and is protected; the protected form decides again.
        EXPECT_EQ(push.messageCount(), first);
        ASSERT_EQ(encryptions.size(), 1u);
        EXPECT_EQ(encryptions[0].data.size(), c.payload);
        EXPECT_EQ(encryptions[0].priority, kSVXFanOutEncryptionPriority);
        encryptions[0].completion(encryptions[0].token, 1, true, Data(c.payload + 40, 0x44), 0);
        ASSERT_EQ(attachments.size(), 1u);
        EXPECT_EQ(attachments[0].toID, kPeer);
        EXPECT_EQ(attachments[0].toToken, Data{1});
        EXPECT_EQ(attachments[0].messageGUID, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
        EXPECT_EQ(attachments[0].originalCommand, Value(c.command));
        EXPECT_EQ(attachments[0].additionalDictionary.count(SVXPayloadKey), 0u);
    }

    // A small protected payload goes inline with its type, unless the default forces attachments.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        forceAttachment = force;
        encryptions.clear();
        attachments.clear();
        const std::size_t first = push.messageCount();
        auto send = dictionarySend({kPeer});
        send.dataToEncrypt = Data{0xAA};
        controller.sendMessageDictionary(std::move(send));
        ASSERT_EQ(encryptions.size(), 1u);
        encryptions[0].completion(encryptions[0].token, 1, true, Data{0xE1, 0xE2}, 0);
        EXPECT_EQ(attachments.size(), force ? 1u : 0u);
        ASSERT_EQ(push.messageCount(), first + (force ? 0 : 1));
        if (!force) {
            EXPECT_EQ(pushed(first)->encryptedData(), (Data{0xE1, 0xE2}));
            EXPECT_TRUE(pushed(first)->encryptionType());
        }
    }
}

TEST_F(FanOutTest, AnAttachmentsLastReportAloneCountsForItsToken) {
    forceAttachment = true;
    cache(kPeer, {1, 2});
    auto send = dictionarySend({kPeer});
    send.dataToEncrypt = Data{0xAA};
    controller.sendMessageDictionary(std::move(send));
    ASSERT_EQ(encryptions.size(), 2u);
    for (auto& e : encryptions)
        e.completion(e.token, 1, true, Data{0xE1}, 0);
    ASSERT_EQ(attachments.size(), 2u);
    // The attachment message's own interim report (last call NO) is not the token's result.
    attachments[0].completionBlock(controller, URIs{kPeer}, 0, std::nullopt, false);
    attachments[1].completionBlock(controller, URIs{kPeer}, 0, std::nullopt, false);
    EXPECT_THAT(completions, IsEmpty());
    attachments[0].completionBlock(controller, URIs{kPeer}, 4, Error(SVXSendErrorDomainName, 4), true);
    EXPECT_THAT(completions, IsEmpty());
    attachments[1].completionBlock(controller, URIs{kPeer}, 0, std::nullopt, true);
    // A repeated report of a token that already reported changes nothing.
    attachments[1].completionBlock(controller, URIs{kPeer}, 0, std::nullopt, true);
    EXPECT_EQ(reports(), (Reports{{2, true}}));
    EXPECT_EQ(completions[0].error->code(), 4);
}

TEST_F(FanOutTest, ASessionTokenAboutToExpireCapsTheTimeout) {
    cache(kPeer, {1});
    dispatcher.advance(3570);  // the session token has 30 s left
    controller.sendMessageDictionary(dictionarySend({kPeer}));
    ASSERT_GE(push.messageCount(), 1u);
    EXPECT_NEAR(pushed(push.messageCount() - 1)->timeout(), 30, 1);
}

TEST_F(RealEncryptionFanOutTest, EachTokensCopyCarriesAPayloadItsDeviceOpens) {
    // The peer's device as the identity servers name it: its real public key in the client data.
    Value::Dict device = *identity(1).asDict();
    device["client-data"] = Value(
        Value::Dict{{"public-message-identity-key", Value(testing_support::publishedKey(*peer.current))}});
    ASSERT_TRUE(peers.setIdentityInfo(
        Value(Value::Dict{
            {kPeer, Value(Value::Dict{{"identities", Value(Value::Array{Value(std::move(device))})}})}}),
        kPeer, kFrom, kService));
    auto send = dictionarySend({kPeer});
    send.dataToEncrypt = testing_support::kPlain;
    controller.sendMessageDictionary(std::move(send));
    EXPECT_EQ(push.messageCount(), 0u) << "encryption runs on its queue first";
    dispatcher.runUntilIdle();
    ASSERT_EQ(push.messageCount(), 1u);
    const auto message = pushed(0);
    EXPECT_EQ(message->targetToken(), Data{1});
    EXPECT_EQ(
        message->encryptionType(),
        std::string(platform::SVXEncryptionTypeStringFromEncryptionType(SVXEncryptionTypePublicPrivate)));
    ASSERT_TRUE(message->encryptedData());
    EXPECT_NE(message->encryptedData(), testing_support::kPlain);
    EXPECT_EQ(openAtPeer(message->encryptedData()), testing_support::kPlain);
    answer(0);
    EXPECT_EQ(reports(), (Reports{{0, true}}));
}

}  // namespace
}  // namespace svx
