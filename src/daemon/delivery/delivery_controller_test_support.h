// The delivery controller on the real peer cache and its identity-query engine, a recording channel
// standing in for the identity servers and a recording push delivery, on the manual clock; the
// per-token fan-out over it, with recorded or real encryption. Tests of the send path build on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/delivery/delivery_controller.h"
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
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_recording.h"
#include "platform/message_delivery_test_server.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/transfer_services.h"

namespace svx::testing_support {

using platform::Error;
using platform::Value;
using Data = Value::Data;
using URIs = std::vector<std::string>;

inline constexpr const char* kFrom = "mailto:me@example.com";
inline constexpr const char* kPeer = "mailto:peer@example.com";
inline constexpr const char* kOther = "tel:+15550100";
inline constexpr const char* kService = "com.orvale.tesmor";
inline const Data kIdentity{0xC1, 0xC2};

// One completion call.
struct Completion {
    std::optional<URIs> uris;
    std::int64_t result = -1;
    std::optional<Error> error;
    bool lastCall = false;
};

// One flush of a queue key: what the fan-out would get.
struct Flush {
    URIs uris;
    URIs originalURIs;
    std::vector<SVXDeliveryController::QueueEntry> entries;
};

inline std::optional<Error> underlyingOf(const std::optional<Error>& error) {
    if (!error)
        return std::nullopt;
    const auto found = error->userInfo().find(platform::kErrorUnderlyingErrorKey);
    if (found == error->userInfo().end())
        return std::nullopt;
    return Error::fromValue(found->second);
}

// The identity-query engine of a delivery test: the production request maker, reply readers and
// error tests, every budget and bag call allowed or inert, and the channel and own identity the
// test gives.
inline SVXPeerIDManager::QueryCollaborators deliveryQueryCollaborators(
    std::function<std::shared_ptr<platform::VroMessageDelivery>()> makeQueryChannel,
    std::function<std::optional<Data>()> identityPrivateKey,
    std::function<std::optional<Data>(const std::string&, const std::string&)> deviceCertificate,
    platform::MobileNetworkManager& network, platform::RegistrationMetricsLogger& metrics) {
    return SVXPeerIDManager::QueryCollaborators{
        .makeQueryMessage = &SVXMakeIDQueryMessage,
        .responseIdentities = &SVXIDQueryMessageResponseIdentities,
        .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
        .makeQueryChannel = std::move(makeQueryChannel),
        .identityPrivateKey = std::move(identityPrivateKey),
        .deviceCertificate = std::move(deviceCertificate),
        .isTransientNetworkError =
            [](const Error& error, bool* offline) { return SVXErrorIsTransientNetworkError(error, offline); },
        .isServerUnreachableError =
            [](const Error& error) { return SVXErrorIsServerUnreachableError(error); },
        .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
        .noteQueryForService = [](const std::string&, const std::string&) { return true; },
        .serviceWithIdentifier = [](const std::string&) { return std::shared_ptr<SVXDService>(); },
        .forceSettingsBagLoad = [] {},
        .startMessagingBagLoadIfAvailable = [] {},
        .network = &network,
        .metrics = &metrics,
    };
}

// The query collaborators of a peer cache that asks the identity server `bag` names over HTTP,
// signing with the shared test identity.
inline SVXPeerIDManager::QueryCollaborators loopbackQueryCollaborators(
    std::shared_ptr<platform::ServerBag> bag, platform::MobileNetworkManager& network,
    platform::RegistrationMetricsLogger& metrics) {
    const platform::TestIdentity& identity = platform::TestIdentity::shared();
    return deliveryQueryCollaborators(
        [bag = std::move(bag)] {
            platform::VroHTTPMessageDelivery::Configuration configuration;
            configuration.userAgent = SVXPeerIDManager::kQueryUserAgent;
            configuration.completionQueue = &platform::Queue::main();
            configuration.bag = bag;
            return std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
        },
        [&identity] { return identity.privateKey; },
        [&identity](const std::string&, const std::string&) { return identity.certificate; }, network,
        metrics);
}

class DeliveryControllerTest : public ::testing::Test {
  protected:
    DeliveryControllerTest()
        : peers(SVXPeerIDManager::Collaborators{
              .preferences = [this]() -> platform::Preferences& { return preferences; },
              .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
              .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
              .pushToken = [] { return Data{0x70}; },
              .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
          }),
          controller(SVXDeliveryController::Collaborators{
              .peers = &peers,
              .messageDelivery = &push,
              .messagingBag = bag,
              .network = &network,
              .isPushConnected = [this] { return pushConnected; },
              .mainQueue = &platform::Queue::main(),
          }) {
        peers.setQueryCollaborators(deliveryQueryCollaborators(
            [this] { return channel; }, [] { return Data{0x4B}; },
            [](const std::string&, const std::string&) { return std::optional<Data>(kIdentity); }, network,
            metrics));
        // The fan-out's place: takes the key's entries.
        controller.handleMessagesForURIsHook = [this](SVXDeliveryController& c, const URIs& uris,
                                                      const URIs& originals, const std::string& service) {
            flushes.push_back({uris, originals, c.takeMessagesForURIs(originals, service)});
        };
    }

    // A device per token of `uri`, with session tokens {0x50, token}.
    void cache(const std::string& uri, std::vector<std::uint8_t> tokens) {
        Value::Array identities;
        for (std::uint8_t token : tokens)
            identities.push_back(identity(token));
        cacheIdentities(uri, std::move(identities));
    }
    // One device of `uri` under a whole push token, as a real device is, with session token {0x50, 1}.
    void cacheDevice(const std::string& uri, const Data& pushToken) {
        Value::Dict device = *identity(0x01).asDict();
        device["push-token"] = Value(pushToken);
        cacheIdentities(uri, {Value(std::move(device))});
    }
    void cacheIdentities(const std::string& uri, Value::Array identities) {
        ASSERT_TRUE(peers.setIdentityInfo(
            Value(Value::Dict{{uri, Value(Value::Dict{{"identities", Value(std::move(identities))}})}}), uri,
            kFrom, kService));
    }
    static Value identity(std::uint8_t token) {
        return Value(Value::Dict{
            {"push-token", Value(Data{token})},
            {"session-token", Value(Data{0x50, token})},
            {"session-token-expires-seconds", Value(3600)},
            {"session-token-refresh-seconds", Value(1800)},
            {"client-data", Value(Value::Dict{{"public-message-identity-key", Value(Data{0x4b})}})},
        });
    }
    // An identity-query reply naming one device for each of `found`.
    static Value::Dict reply(const URIs& found) {
        Value::Dict results;
        std::uint8_t token = 1;
        for (const std::string& uri : found)
            results[uri] = Value(Value::Dict{{"identities", Value(Value::Array{identity(token++)})}});
        return {{"status", Value(0)}, {"results", Value(std::move(results))}};
    }
    bool answerQuery(std::size_t index, const std::optional<Value::Dict>& response,
                     const std::optional<Error>& error = std::nullopt) {
        const bool answered = channel->complete(index, response, error);
        dispatcher.runUntilIdle();
        return answered;
    }
    // Fails every try of the query that starts at `index` as offline, until the engine gives up.
    void failOffline(std::size_t index) {
        const Error offline(platform::kVroURLErrorDomain, platform::kVroURLErrorNotConnectedToInternet);
        for (std::size_t next = index; next < channel->messageCount(); ++next) {
            ASSERT_TRUE(answerQuery(next, std::nullopt, offline));
            dispatcher.advance(130);  // past the longest retry interval
        }
    }

    SVXDeliveryController::DictionarySend dictionarySend(URIs to) {
        SVXDeliveryController::DictionarySend send;
        send.messageDictionary = {{"c", Value(100)}, {"secret", Value(std::string("do-not-log"))}};
        send.messageID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        send.service = kService;
        send.fromID = kFrom;
        send.fromIdentity = kIdentity;
        send.toPeople = std::move(to);
        send.topic = kService;
        send.sendCompletionBlock = [this](SVXDeliveryController&, const std::optional<URIs>& uris,
                                          std::int64_t result, const std::optional<Error>& error, bool last) {
            completions.push_back({uris, result, error, last});
        };
        return send;
    }
    double now() const { return platform::Clock::now().secondsSinceReferenceDate; }
    std::size_t flushedEntries() const {
        std::size_t count = 0;
        for (const auto& flush : flushes)
            count += flush.entries.size();
        return count;
    }
    bool holdsFastDormancyToken() const {
        return network.fastDormancyDisableTokens().count(kSVXDeliveryFastDormancyToken) == 1;
    }
    // Neither a session token (0x50...) nor a value of the message map reaches the log.
    void expectNothingSecretLogged() {
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find("0x50"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("do-not-log"), std::string::npos) << record.message;
        }
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::InMemoryPreferences preferences;
    std::shared_ptr<platform::RecordingMessageDelivery> channel =
        std::make_shared<platform::RecordingMessageDelivery>();
    platform::RecordingMessageDelivery push;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    platform::MobileNetworkManager network;
    platform::RecordingRegistrationMetricsLogger metrics;
    bool pushConnected = false;
    SVXPeerIDManager peers;
    SVXDeliveryController controller;
    std::vector<Completion> completions;
    std::vector<Flush> flushes;
};

// One encryption asked of the fan-out, completed by the test.
struct Encryption {
    Data data;
    std::string toURI;
    Data token;
    std::int64_t priority = 0;
    SVXDeliveryFanOut::EncryptionCompletion completion;
};

class FanOutTest : public DeliveryControllerTest {
  protected:
    FanOutTest()
        : fanOut(SVXDeliveryFanOut::Collaborators{
              .encrypt =
                  [this](const std::optional<Data>& data, const std::string&, const std::optional<Data>&,
                         const std::string& toURI, const std::optional<Data>& token, const std::string&,
                         std::int64_t priority, SVXDeliveryFanOut::EncryptionCompletion completion) {
                      if (realEncryption) {
                          realEncryption->encryptMessageData(data, kFrom, kIdentity, toURI, token, kService,
                                                             priority, std::move(completion));
                          return;
                      }
                      encryptions.push_back({data.value_or(Data{}), toURI, token.value_or(Data{}), priority,
                                             std::move(completion)});
                  },
              .sendAttachment =
                  [this](SVXDeliveryController&, SVXDeliveryFanOut::AttachmentSend send) {
                      attachments.push_back(std::move(send));
                  },
              .forceAttachment = [this] { return forceAttachment; },
          }) {
        controller.handleMessagesForURIsHook = fanOut.flushHook();
    }
    // The server's answer to push send `index`.
    void answer(std::size_t index, std::int64_t status = 0) {
        ASSERT_TRUE(push.complete(index, Value::Dict{{"status", Value(status)}}));
    }
    void acknowledge(std::size_t index) {
        const auto message = push.messages().at(index);
        ASSERT_TRUE(message->deliveryAcknowledgementBlock());
        message->deliveryAcknowledgementBlock()(message);
    }
    std::vector<std::pair<std::int64_t, bool>> reports() const {
        std::vector<std::pair<std::int64_t, bool>> out;
        for (const auto& c : completions)
            out.emplace_back(c.result, c.lastCall);
        return out;
    }
    std::shared_ptr<SVXPeerMessage> pushed(std::size_t index) const {
        return std::dynamic_pointer_cast<SVXPeerMessage>(push.messages().at(index));
    }

    bool forceAttachment = false;
    // When set, payloads are protected for real instead of recorded.
    SVXEncryptionController* realEncryption = nullptr;
    std::vector<Encryption> encryptions;
    std::vector<SVXDeliveryFanOut::AttachmentSend> attachments;
    SVXDeliveryFanOut fanOut;
};

using Reports = std::vector<std::pair<std::int64_t, bool>>;

// The fan-out with the real encryption controller: each token's copy carries a payload the
// destination device opens.
class RealEncryptionFanOutTest : public FanOutTest {
  protected:
    RealEncryptionFanOutTest() {
        realEncryption = &encryption;
        me.keys.storePublicKey(testing_support::publishedKey(*peer.current), Data{1}, kPeer, kFrom, kService);
        peer.keys.storePublicKey(testing_support::publishedKey(*me.current), testing_support::kMeToken, kFrom,
                                 kPeer, kService);
    }
    std::optional<Data> openAtPeer(const std::optional<Data>& sealed) {
        std::int32_t error = 0;
        return peer.helpers().decryptMessage(sealed, kFrom, kPeer, kService, testing_support::kMeToken,
                                             SVXEncryptionTypePublicPrivate, 300, &error);
    }

    platform::ScopedTestRoot root;
    testing_support::Device me{root.path() / "me-hashes.db"};
    testing_support::Device peer{root.path() / "peer-hashes.db"};
    SVXEncryptionController encryption{SVXEncryptionController::Collaborators{
        .peerIDManager = [this]() -> SVXPeerIDManager& { return peers; },
        .publicKeyStorage = [this]() -> SVXPublicKeyStorage& { return me.keys; },
        .encryptionHelpers = [this]() -> SVXEncryptionHelpers& { return me.helpers(); },
        .performOnMain = [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
        .identityClientInfoName = [] { return std::string(platform::SVXIdentityClientInfoNameString()); },
    }};
};

}  // namespace svx::testing_support
