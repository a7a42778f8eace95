// An account's send end to end: a real account and its context, the real delivery controller on a
// peer cache that asks the loopback identity server over HTTP, the real fan-out with real
// public/private protection, the push delivery on the in-process push transport, and the local
// delivery controller for the paired device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_message_context.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/peer_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/client_data_keys.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_push.h"
#include "platform/message_delivery_test_server.h"
#include "platform/mobile_network_manager.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Error;
using platform::IdentityServer;
using platform::TestIdentity;
using platform::Value;
using Data = Value::Data;
using URIs = std::vector<std::string>;
namespace send = SVXDAccountSend;

constexpr const char* kMe = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
// The service's identifier is its push topic, so that both sides name the peer's key alike.
constexpr const char* kService = "com.orvale.tesmor";
const Data kPeerPushToken{0xD1, 0xD2};
const Data kPeerSessionToken{0x5E, 0x55};
const Data kPhonePushToken{0xA1};

// One report of the account's send.
struct Report {
    std::int64_t result = -1;
    std::optional<Error> error;
    bool lastCall = false;
};

Value pairedDevice() {
    return Value(Value::Dict{
        {SVXDevicePropertyService, Value(kService)},
        {SVXDevicePropertyPushToken, Value(kPhonePushToken)},
        {SVXDevicePropertyLinkUUID, Value("LINK-P")},
        {SVXDevicePropertyIdentities,
         Value(Value::Array{Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value("tel:+15550002")}})})},
        {SVXDevicePropertyPrivateDeviceData,
         Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value("PHONE-1")}})}});
}

class AccountSendEndToEndTest : public ::testing::Test {
  protected:
    AccountSendEndToEndTest() {
        platform::Preferences::setSharedForTesting(preferences);
        send::resetLocalDeliverySwitchForTesting();
        queryBag->setObject("id-query", Value(server.url("/id/query")));
        const TestIdentity& identity = TestIdentity::shared();
        peers.setQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
            .makeQueryMessage = &SVXMakeIDQueryMessage,
            .responseIdentities = &SVXIDQueryMessageResponseIdentities,
            .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
            .makeQueryChannel =
                [bag = queryBag] {
                    platform::VroHTTPMessageDelivery::Configuration configuration;
                    configuration.userAgent = SVXPeerIDManager::kQueryUserAgent;
                    configuration.completionQueue = &platform::Queue::main();
                    configuration.bag = bag;
                    return std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
                },
            .identityPrivateKey = [&identity] { return identity.privateKey; },
            .deviceCertificate = [&identity](const std::string&,
                                             const std::string&) { return identity.certificate; },
            .isTransientNetworkError =
                [](const Error& error, bool* offline) {
                    return SVXErrorIsTransientNetworkError(error, offline);
                },
            .isServerUnreachableError =
                [](const Error& error) { return SVXErrorIsServerUnreachableError(error); },
            .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
            .noteQueryForService = [](const std::string&, const std::string&) { return true; },
            .serviceWithIdentifier = [](const std::string&) { return std::shared_ptr<SVXDService>(); },
            .forceSettingsBagLoad = [] {},
            .startMessagingBagLoadIfAvailable = [] {},
            .network = &network,
            .metrics = &metrics,
        });
        controller.handleMessagesForURIsHook = fanOut.flushHook();
        // The peer's device knows the sender's key: it opens what the sender protected.
        peer.keys.storePublicKey(testing_support::publishedKey(*me.current), kMeSenderToken, kMe, kPeer,
                                 kService);
        // The identity server names the peer's one device, with its real public key.
        server.replyMap(IdentityServer::queryAnswer(
            {{kPeer, Value::Array{IdentityServer::queryIdentity(
                         kPeerPushToken, kPeerSessionToken,
                         {{platform::SVXIdentityClientInfoName,
                           Value(testing_support::publishedKey(*peer.current))}})}}}));
        env->allEnabled = true;
        env->pairing.isPaired = true;
        env->pairing.activeUniqueID = "PHONE-1";
        env->pairing.allUniqueIDs = {"PHONE-1"};
    }
    ~AccountSendEndToEndTest() override {
        platform::Preferences::setSharedForTesting(nullptr);
        send::resetLocalDeliverySwitchForTesting();
    }

    // An account of `type` on `service`, registered as kMe with the paired phone as its device.
    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, long long type,
                                             std::shared_ptr<SVXDService> service) {
        auto account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(type)}}), std::move(service),
            uniqueID, env);
        EXPECT_TRUE(account);
        SVXOrvaleRegistration::Fields fields;
        fields.pushToken = Data{0x01};
        fields.registrationCert = TestIdentity::shared().certificate;
        fields.dependantRegistrations = {pairedDevice()};
        fields.vqdHandle = kMe;
        fields.uris = {kMe};
        account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
        account->activateRegistration();
        env->hold(account);
        return account;
    }

    // Runs the main and priority queues until `done` holds; the identity query travels over real
    // HTTP, so this waits within a bound instead of a fixed number of turns.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            dispatcher.runUntilIdle();
        return done();
    }

    // The peer's device opens a pushed payload.
    std::optional<Data> openAtPeer(const std::optional<Data>& sealed) {
        std::int32_t error = 0;
        return peer.helpers().decryptMessage(sealed, kMe, kPeer, kService, kMeSenderToken,
                                             SVXEncryptionTypePublicPrivate, 300, &error);
    }

    // The sender's push token as the peer's device sees it arrive with the message.
    const Data kMeSenderToken = testing_support::kMeToken;

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::ScopedTestRoot root;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    IdentityServer server;
    std::shared_ptr<platform::InMemoryServerBag> queryBag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::InMemoryServerBag> messagingBag =
        std::make_shared<platform::InMemoryServerBag>();
    platform::InMemoryPreferences peerPreferences;
    platform::MobileNetworkManager network;
    platform::RecordingRegistrationMetricsLogger metrics;
    SVXPeerIDManager peers{SVXPeerIDManager::Collaborators{
        .preferences = [this]() -> platform::Preferences& { return peerPreferences; },
        .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken =
            [] {
                return Data{0x70, 0x71};
            },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
    }};
    testing_support::Device me{root.path() / "me-hashes.db"};
    testing_support::Device peer{root.path() / "peer-hashes.db"};
    // The sender's encryption controller: its key store learns the peer's key from the query.
    SVXEncryptionController encryption{SVXEncryptionController::Collaborators{
        .peerIDManager = [this]() -> SVXPeerIDManager& { return peers; },
        .publicKeyStorage = [this]() -> SVXPublicKeyStorage& { return me.keys; },
        .encryptionHelpers = [this]() -> SVXEncryptionHelpers& { return me.helpers(); },
        .performOnMain = [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
        .identityClientInfoName = [] { return std::string(platform::SVXIdentityClientInfoNameString()); },
    }};
    std::shared_ptr<platform::InProcessPushTransport> transport =
        std::make_shared<platform::InProcessPushTransport>();
    std::shared_ptr<platform::VroPushMessageDelivery> push =
        std::make_shared<platform::VroPushMessageDelivery>(platform::Queue::main(), transport);
    SVXDeliveryController controller{SVXDeliveryController::Collaborators{
        .peers = &peers,
        .messageDelivery = push.get(),
        .messagingBag = messagingBag,
        .network = &network,
        .isPushConnected = [] { return true; },
        .mainQueue = &platform::Queue::main(),
    }};
    SVXDeliveryFanOut fanOut{SVXDeliveryFanOut::Collaborators{
        .encrypt =
            [this](const std::optional<Data>& data, const std::string& myURI,
                   const std::optional<Data>& myIdentity, const std::string& toURI,
                   const std::optional<Data>& toToken, const std::string& service, std::int64_t priority,
                   SVXDeliveryFanOut::EncryptionCompletion completion) {
                encryption.encryptMessageData(data, myURI, myIdentity, toURI, toToken, service, priority,
                                              std::move(completion));
            },
        .sendAttachment = [](SVXDeliveryController&,
                             SVXDeliveryFanOut::AttachmentSend) { ADD_FAILURE() << "no attachment"; },
        .forceAttachment = [] { return false; },
    }};
    SVXDaemonPriorityQueueController priorityQueues;
    SVXUTunDeliveryController local{&priorityQueues};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::vector<Report> reports;
};

// The fixture's road without the account: the query goes over HTTP to the loopback server, the
// peer's key comes back with it, and the pushed copy opens at the peer's device.
TEST_F(AccountSendEndToEndTest, TheDeliveryControllerQueriesTheLoopbackServerAndPushesAPayloadThePeerOpens) {
    SVXDeliveryController::DictionarySend dictionarySend;
    dictionarySend.messageDictionary = {{SVXCommandKey, Value(100)}};
    dictionarySend.messageID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dictionarySend.dataToEncrypt = testing_support::kPlain;
    dictionarySend.service = kService;
    dictionarySend.fromID = kMe;
    dictionarySend.fromIdentity = TestIdentity::shared().certificate;
    dictionarySend.toPeople = {kPeer};
    dictionarySend.topic = kService;
    std::vector<URIs> willSends;
    dictionarySend.willSendBlock = [&](SVXDeliveryController&, const URIs& sent, const URIs&,
                                       const SVXRegistrationPropertyMap&) { willSends.push_back(sent); };
    dictionarySend.sendCompletionBlock = [&](SVXDeliveryController&, const std::optional<URIs>&,
                                             std::int64_t result, const std::optional<Error>& error,
                                             bool last) {
        reports.push_back({result, error, last});
    };
    controller.sendMessageDictionary(std::move(dictionarySend));

    ASSERT_TRUE(runUntil([&] { return !transport->pushes().empty(); }));
    ASSERT_EQ(server.seen().size(), 1u);
    const auto pushes = transport->pushes();
    ASSERT_EQ(pushes.size(), 1u);
    const Value::Dict& payload = pushes[0].payload;
    EXPECT_EQ(pushes[0].topic, kService);
    EXPECT_EQ(payload.at("t"), Value(kPeerPushToken));
    ASSERT_TRUE(payload.contains("P"));
    EXPECT_EQ(openAtPeer(*payload.at("P").asData()), testing_support::kPlain);
    EXPECT_EQ(willSends, (std::vector<URIs>{{platform::SVXTokenURIForToken(kPeerPushToken, kPeer)}}));
    EXPECT_TRUE(reports.empty());

    ASSERT_TRUE(transport->answer(0, Value::Dict{{"status", Value(0)}}));
    ASSERT_TRUE(runUntil([&] { return !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, 0);
    EXPECT_FALSE(reports[0].error);
    EXPECT_TRUE(reports[0].lastCall);
}

}  // namespace
}  // namespace svx
