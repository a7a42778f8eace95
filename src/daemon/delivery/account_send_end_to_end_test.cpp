// An account's send end to end: a real account and its context, the real delivery controller on a
// peer cache that asks the loopback identity server over HTTP, the real fan-out with real
// public/private protection, the push delivery on the in-process push transport, and the local
// delivery controller for the paired device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_test_support.h"
#include "platform/client_data_keys.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_push.h"
#include "platform/message_delivery_test_server.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_availability.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/sendrik.h"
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

// The sender's address in every part that must agree: the account's handle and its only URI, the
// from ID of the sends, and the address under which the peer's device files the sender's public
// key.
constexpr const char* kMe = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
// The service's identifier is its push topic, so that both sides name the peer's key alike.
constexpr const char* kService = "com.orvale.tesmor";
// The push token shows up in two forms: raw in the "t" entry of a pushed payload, and joined with
// kPeer into the token URI that the will-send reports. The phone's token is looked for only in the
// second form, since its copy goes over the local link.
const Data kPeerPushToken{0xD1, 0xD2};
const Data kPeerSessionToken{0x5E, 0x55};
const Data kPhonePushToken{0xA1};

// One report of the account's send.
struct Report {
    // No test expects -1, so a default left in place cannot pass for the success code 0.
    std::int64_t result = -1;
    std::optional<Error> error;
    bool lastCall = false;
};

// The registration of the paired phone that makeAccount hangs under each account. Its unique ID
// must stay equal to the one in the pairing environment and in reachThePhoneLocally, and its push
// token and tel URI together form the token URI the class twin test looks for.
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
        // This replaces a process-wide instance, so the destructor has to take it out again. The
        // local delivery switch is reset after the swap in both places, so that each test starts
        // with it fresh.
        platform::Preferences::setSharedForTesting(preferences);
        send::resetLocalDeliverySwitchForTesting();
        // The server is a member and already exists here, so its URL can be put in the bag before
        // the peer manager is given the bag to query with.
        queryBag->setObject("id-query", Value(server.url("/id/query")));
        peers.setQueryCollaborators(testing_support::loopbackQueryCollaborators(queryBag, network, metrics));
        // This joins the two halves of a send: the controller, once it knows the peer's devices,
        // passes the messages for its URIs to the fan-out, which encrypts each one through the
        // sender's encryption controller.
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
        // The pairing names PHONE-1 both as the active device and as the only one, the same ID
        // that pairedDevice carries in its private data.
        env->allEnabled = true;
        env->pairing.isPaired = true;
        env->pairing.activeUniqueID = "PHONE-1";
        env->pairing.allUniqueIDs = {"PHONE-1"};
        // The observer and the tests take the same mutex, so a request may be recorded from a
        // thread other than the test's.
        local.setRequestObserverForTesting([this](const SVXUTunSendDataRequest& request) {
            std::lock_guard lock(localRequestsMutex);
            localRequests.push_back(request);
        });
    }
    // The body runs before any member is destroyed, so the shared pointer is cleared while the
    // preferences it refers to are still alive.
    ~AccountSendEndToEndTest() override {
        platform::Preferences::setSharedForTesting(nullptr);
        send::resetLocalDeliverySwitchForTesting();
    }

    // An account of `type` on `service`, registered as kMe with the paired phone as its device.
    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, long long type,
                                             std::shared_ptr<SVXDService> service) {
        // Each account gets its own registration, moved in at the end. The session test makes two
        // accounts this way, and both are registered as kMe with the same phone: only their unique
        // IDs tell them apart.
        SVXOrvaleRegistration::Fields fields;
        fields.registrationCert = TestIdentity::shared().certificate;
        fields.dependantRegistrations = {pairedDevice()};
        fields.vqdHandle = kMe;
        fields.uris = {kMe};
        return testing_support::makeSendAccount(env, uniqueID, type, std::move(service), std::move(fields),
                                                {},
                                                testing_support::SendAccountActivation::BeforeRegistration);
    }

    // The local link has a peer for the paired phone and delivers to it.
    void reachThePhoneLocally() {
        // The dispatcher is turned by hand, so a block put on the main queue waits until the next
        // run. Draining it at once makes sure the phone's mapping is in place before a test starts
        // its send.
        platform::Queue::main().async([this] { local.setDeviceUniqueIDToHzqUUID({{"PHONE-1", "HZQ-1"}}); });
        dispatcher.runUntilIdle();
        // The outcome is filed under the default paired device's ID, not under PHONE-1, and that
        // same ID is what the tests later find in the request handed to the link.
        local.setOutcomeForDevice(kSVXDefaultPairedDeviceID, SVXUTunDeliveryOutcome::Delivered);
    }
    // The send's collaborators: this fixture's controllers, `account` as the only account.
    send::SendCollaborators collaboratorsFor(const std::shared_ptr<SVXDAccount>& account) {
        // The answers that play no part in these tests are fixed: no ad-hoc account has a primary,
        // no service has a local login ID, every fallback is within budget and the metric is
        // dropped. The lambdas hold the account by shared pointer, so it lives as long as the
        // record does.
        return send::SendCollaborators{
            .deliveryController = &controller,
            .localDeliveryController = &local,
            .messagingBag = messagingBag,
            .accountWithUniqueID = [account](std::string_view uniqueID) -> std::shared_ptr<SVXDAccount> {
                return uniqueID == account->uniqueID() ? account : nullptr;
            },
            .primaryAccountForAdHocAccount =
                [](const std::shared_ptr<SVXDAccount>&) { return std::shared_ptr<SVXDAccount>(); },
            .accountOnServiceWithType = lookupFor(account),
            .localAccountLoginID = [](std::string_view) { return std::optional<std::string>(); },
            .noteOutgoingFallbackMessage = [](const std::string&, std::uint32_t) { return true; },
            .messageSentForService = [](const std::string&, bool, std::uint64_t, std::uint64_t,
                                        std::uint64_t) {},
            .mainQueue = &platform::Queue::main(),
        };
    }
    static send::AccountOnServiceWithType lookupFor(const std::shared_ptr<SVXDAccount>& account) {
        // Only the type decides; the service asked for is ignored. With a Local account, for
        // example, a request for an Orvale ID account gets null on any service.
        return [account](const std::shared_ptr<SVXDService>&, std::int64_t type) {
            return type == account->accountType() ? account : std::shared_ptr<SVXDAccount>();
        };
    }
    // The class twin, called as the daemon's message handling calls it: on the message's priority
    // queue, with a context made on the main queue.
    void sendThroughTheClassTwin(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters) {
        // A failed ASSERT returns from this helper only, not from the test. The test would then go
        // on without a send and stop at its next bounded wait.
        auto context = send::newSendMessageContext(*account, lookupFor(account));
        ASSERT_TRUE(context);
        // The order in which a call's arguments are evaluated is not fixed, so the priority is
        // read out before the block's capture moves the parameters away.
        const std::int64_t priority = parameters.priority;
        priorityQueues.performBlockWithPriority(
            [this, account, context, parameters = std::move(parameters)] {
                send::sendMessageWithSendParameters(
                    parameters, account->service(), context,
                    [this](const URIs& sent, const URIs& filtered, const SVXRegistrationPropertyMap&) {
                        willSends.push_back({sent, filtered});
                    },
                    [this](std::int64_t result, const std::optional<Error>& error, bool last) {
                        reports.push_back({result, error, last});
                    },
                    collaboratorsFor(account));
            },
            priority);
    }
    // Counts the final reports instead of looking at the newest one, so that a second last call
    // shows up as 2 and fails the tests that expect exactly 1.
    std::size_t lastCalls() const {
        std::size_t count = 0;
        for (const Report& report : reports)
            count += report.lastCall ? 1 : 0;
        return count;
    }

    // Runs the main and priority queues until `done` holds; the identity query travels over real
    // HTTP, so this waits within a bound instead of a fixed number of turns.
    bool runUntil(const std::function<bool()>& done) {
        // The steady clock keeps the 20 seconds independent of changes to the wall clock. The
        // condition is evaluated once more on return, so one that comes true during the last turn
        // still counts. On a timeout the result is false, which is why callers wrap the call in
        // ASSERT_TRUE.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            dispatcher.runUntilIdle();
        return done();
    }

    // The peer's device opens a pushed payload.
    std::optional<Data> openAtPeer(const std::optional<Data>& sealed) {
        // The URIs, the service and the sender's token must equal those under which the
        // constructor stored the sender's key at the peer, as they are how that key is found. The
        // error code is not passed on: a test sees a failure as an empty or different result.
        std::int32_t error = 0;
        return peer.helpers().decryptMessage(sealed, kMe, kPeer, kService, kMeSenderToken,
                                             SVXEncryptionTypePublicPrivate, 300, &error);
    }

    // The sender's push token as the peer's device sees it arrive with the message.
    const Data kMeSenderToken = testing_support::kMeToken;

    // Declared ahead of the queues' users, so it is there before the first of them is built and
    // goes only after the last of them is gone.
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::ScopedTestRoot root;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    IdentityServer server;
    std::shared_ptr<platform::InMemoryServerBag> queryBag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::InMemoryServerBag> messagingBag =
        std::make_shared<platform::InMemoryServerBag>();
    // The peer manager reads its own preferences, kept apart from the shared ones that the
    // constructor installs for the rest of the process.
    platform::InMemoryPreferences peerPreferences;
    platform::MobileNetworkManager network;
    platform::RecordingRegistrationMetricsLogger metrics;
    // The collaborators are lambdas that return references, evaluated when called. Their return
    // types are written out because a deduced one would drop the reference and return a copy.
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
    // Two devices with separate key stores and separate databases under the test root, which
    // therefore has to be declared first. The peer's store is given the sender's public key by the
    // constructor; the sender's store gets the peer's key only through the identity query, so a
    // push that opens proves that the query delivered it.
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
    // A push stays in the transport unanswered until a test calls answer with its index. That lets
    // a test look at the state between handing a message over and having it acknowledged.
    std::shared_ptr<platform::InProcessPushTransport> transport =
        std::make_shared<platform::InProcessPushTransport>();
    std::shared_ptr<platform::VroPushMessageDelivery> push =
        std::make_shared<platform::VroPushMessageDelivery>(platform::Queue::main(), transport);
    // The controller is given plain pointers to the peer manager, the push delivery and the
    // network manager, all declared above it. The push connection always counts as up, so no send
    // waits for one.
    SVXDeliveryController controller{SVXDeliveryController::Collaborators{
        .peers = &peers,
        .messageDelivery = push.get(),
        .messagingBag = messagingBag,
        .network = &network,
        .isPushConnected = [] { return true; },
        .mainQueue = &platform::Queue::main(),
    }};
    // Encryption is forwarded to the sender's real controller, its completion moved along.
    // Attachments are never forced, and a message that takes that road anyway fails the test, so
    // each payload must travel inside the push itself.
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
    // Holds a pointer to the priority queues, which must stay declared before it.
    SVXUTunDeliveryController local{&priorityQueues};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::vector<Report> reports;
    std::vector<std::pair<URIs, URIs>> willSends;  // (sent, filtered)
    std::mutex localRequestsMutex;
    std::vector<SVXUTunSendDataRequest> localRequests;  // what the local link was handed
};

// The fixture's road without the account: the query goes over HTTP to the loopback server, the
// peer's key comes back with it, and the pushed copy opens at the peer's device.
TEST_F(AccountSendEndToEndTest, TheDeliveryControllerQueriesTheLoopbackServerAndPushesAPayloadThePeerOpens) {
    // Without an account to fill them in, the test sets by hand what the class twin would
    // otherwise derive from one: the from ID, the certificate, the topic and the message
    // dictionary with its command.
    SVXDeliveryController::DictionarySend dictionarySend;
    dictionarySend.messageDictionary = {{SVXCommandKey, Value(100)}};
    dictionarySend.messageID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dictionarySend.dataToEncrypt = testing_support::kPlain;
    dictionarySend.service = kService;
    dictionarySend.fromID = kMe;
    dictionarySend.fromIdentity = TestIdentity::shared().certificate;
    dictionarySend.toPeople = {kPeer};
    dictionarySend.topic = kService;
    // Hides the fixture's member of the same name on purpose of type: this one keeps only the URIs
    // sent to, without the filtered ones.
    std::vector<URIs> willSends;
    dictionarySend.willSendBlock = [&](SVXDeliveryController&, const URIs& sent, const URIs&,
                                       const SVXRegistrationPropertyMap&) { willSends.push_back(sent); };
    dictionarySend.sendCompletionBlock = [&](SVXDeliveryController&, const std::optional<URIs>&,
                                             std::int64_t result, const std::optional<Error>& error,
                                             bool last) {
        reports.push_back({result, error, last});
    };
    controller.sendMessageDictionary(std::move(dictionarySend));

    // The call above only starts the send. The push appears after the query has gone over HTTP and
    // back and the payload has been sealed, so the test waits for it before looking at anything.
    ASSERT_TRUE(runUntil([&] { return !transport->pushes().empty(); }));
    ASSERT_EQ(server.seen().size(), 1u);
    const auto pushes = transport->pushes();
    ASSERT_EQ(pushes.size(), 1u);
    const Value::Dict& payload = pushes[0].payload;
    EXPECT_EQ(pushes[0].topic, kService);
    // One token in two shapes: the payload carries the raw bytes for the push service, while the
    // will-send below names the device by a URI made of the token and kPeer.
    EXPECT_EQ(payload.at("t"), Value(kPeerPushToken));
    ASSERT_TRUE(payload.contains("P"));
    EXPECT_EQ(openAtPeer(*payload.at("P").asData()), testing_support::kPlain);
    EXPECT_EQ(willSends, (std::vector<URIs>{{platform::SVXTokenURIForToken(kPeerPushToken, kPeer)}}));
    EXPECT_TRUE(reports.empty());

    // The push was handed over but no report had come, so completion hangs on the service's
    // answer. Index 0 is the one push sent, and its status 0 becomes result 0 with no error, as
    // the last call.
    ASSERT_TRUE(transport->answer(0, Value::Dict{{"status", Value(0)}}));
    ASSERT_TRUE(runUntil([&] { return !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, 0);
    EXPECT_FALSE(reports[0].error);
    EXPECT_TRUE(reports[0].lastCall);
}

// Every form the log might take of some bytes: as text, as hexadecimal (whole, and any 4-byte
// window, since long values print shortened) and as Base64.
std::vector<std::string> loggableForms(const std::string& text) {
    // The text must not be empty: its forms would be empty strings, which a search finds in every
    // log line.
    const Data bytes(text.begin(), text.end());
    std::vector<std::string> forms{text, platform::VroHexStringFromData(bytes),
                                   platform::VroBase64StringFromData(bytes)};
    // The windows overlap, one starting at each byte. The 22 bytes of "qzPAYLOAD-bytes-7731qz"
    // give 19 of them, the first covering "qzPA", or 71 7A 50 41. Adding 4 on the left, instead of
    // subtracting it from the unsigned size, keeps a text shorter than 4 bytes from wrapping
    // around; it just gets no windows.
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at)
        forms.push_back(platform::VroHexStringFromData(Data(bytes.begin() + at, bytes.begin() + at + 4)));
    return forms;
}

// One send of an Orvale ID account through the class twin: the peer's URI goes through the push
// service, protected with the key the loopback identity server gave; the paired device of the
// same send goes over the local link; one final report merges both.
TEST_F(AccountSendEndToEndTest,
       OneSendThroughTheClassTwinReachesThePeerAndThePairedDeviceWithOneFinalReport) {
    // The property lets the service use the local link, which the phone's half of this send
    // depends on. The session test makes its service without it.
    auto service = accounttest::makeServiceWithTopic(kService, kService,
                                                     {{SVXServicePropertyAllowLocalDelivery, Value(true)}});
    auto account = makeAccount("ACC-1", SVXAccountTypeOrvaleID, service);
    ASSERT_TRUE(account->isRegistrationActive());
    reachThePhoneLocally();

    SVXSendParameters parameters;
    parameters.accountUniqueID = "ACC-1";
    parameters.fromID = kMe;
    parameters.originalfromID = kMe;
    // One destination for each road: the peer's URI has to be resolved by a query and pushed,
    // while the default paired device stands for the phone and goes over the link.
    parameters.destinations = {kPeer, SVXDefaultPairedDevice};
    parameters.command = 100;
    parameters.data = testing_support::kPlain;
    // The text is given as plain data with a request to encrypt it. The two roads then differ: the
    // pushed copy must be sealed, while the link is handed the same bytes as they are, as the
    // checks below show.
    parameters.encryptPayload = true;
    sendThroughTheClassTwin(account, std::move(parameters));

    // The push needs an HTTP round trip and a sealing first, and the phone's half needs neither.
    // So the wait is for the push alone, and the checks that follow expect the local half to have
    // reported by then.
    ASSERT_TRUE(runUntil([&] { return !transport->pushes().empty(); }));
    ASSERT_EQ(server.seen().size(), 1u) << "one identity query for the peer";
    const auto pushes = transport->pushes();
    ASSERT_EQ(pushes.size(), 1u) << "the paired device is not sent to through the push service";
    const Value::Dict& payload = pushes[0].payload;
    EXPECT_EQ(pushes[0].topic, kService);
    EXPECT_EQ(payload.at("t"), Value(kPeerPushToken));
    EXPECT_EQ(payload.at(SVXCommandKey), Value(100));
    EXPECT_EQ(payload.at("sP"), Value(kMe));
    ASSERT_TRUE(payload.contains("P"));
    // Both checks are needed: this one shows that the text did not travel in the open, the next
    // that what did travel is this very text and opens with the peer's key.
    EXPECT_NE(*payload.at("P").asData(), testing_support::kPlain);
    EXPECT_EQ(openAtPeer(*payload.at("P").asData()), testing_support::kPlain);

    // The will-send names the peer's token URI (and the paired device's destination).
    const std::string peerTokenURI = platform::SVXTokenURIForToken(kPeerPushToken, kPeer);
    ASSERT_FALSE(willSends.empty());
    const std::string phoneTokenURI = platform::SVXTokenURIForToken(kPhonePushToken, "tel:+15550002");
    // The will-send may be called more than once, for instance once for each half. The flags
    // gather over all calls, so the test depends neither on how many there are nor on their order.
    bool namedThePeer = false;
    bool namedThePhone = false;
    for (const auto& [sent, filtered] : willSends) {
        namedThePeer = namedThePeer || std::find(sent.begin(), sent.end(), peerTokenURI) != sent.end();
        namedThePhone = namedThePhone || std::find(sent.begin(), sent.end(), phoneTokenURI) != sent.end();
    }
    EXPECT_TRUE(namedThePeer);
    EXPECT_TRUE(namedThePhone);
    // The paired device got the message over the local link, and its half has reported.
    {
        // The braces end the lock before the queues are turned again. The observer takes this same
        // mutex, which is not recursive, so holding it across a run could block the test for good.
        std::lock_guard lock(localRequestsMutex);
        ASSERT_EQ(localRequests.size(), 1u);
        const SVXUTunSendDataRequest& request = localRequests[0];
        EXPECT_EQ(request.command, 100);
        ASSERT_EQ(request.uriToDeviceID.size(), 1u);
        EXPECT_EQ(request.uriToDeviceID.begin()->second[kSVXLocalDestinationDeviceIDKey],
                  Value(kSVXDefaultPairedDeviceID));
        EXPECT_EQ(request.data, testing_support::kPlain);
    }
    EXPECT_EQ(reports.size(), 1u);
    // Nothing is final before the push service answers.
    EXPECT_EQ(lastCalls(), 0u);
    // At this point the list holds the local half's success. It is reported as it happens, but
    // without the last-call mark, because the peer's half is still open.
    for (const Report& report : reports) {
        EXPECT_EQ(report.result, 0);
        EXPECT_FALSE(report.error);
    }

    ASSERT_TRUE(transport->answer(0, Value::Dict{{"status", Value(0)}}));
    ASSERT_TRUE(runUntil([&] { return lastCalls() > 0; }));
    // Another full turn after the final report gives any surplus one the chance to arrive, so that
    // the counts below catch it. The expected sequence is two reports: result 0 not marked last,
    // then result 0 marked last.
    dispatcher.runUntilIdle();
    EXPECT_EQ(lastCalls(), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().lastCall);
    EXPECT_EQ(reports.back().result, 0);
    EXPECT_FALSE(reports.back().error);
    // The local half's report and the final one: nothing else.
    EXPECT_EQ(reports.size(), 2u);
    // The plaintext meant for the peer reaches no log line.
    const std::string plaintext(testing_support::kPlain.begin(), testing_support::kPlain.end());
    for (const std::string& form : loggableForms(plaintext))
        EXPECT_FALSE(log.contains(form)) << form;
}

// A local account's send on a service that allows proxy delivery goes to the paired device as a
// proxied message; no byte of its content reaches the log while the routing lines are there.
TEST_F(AccountSendEndToEndTest, ACapturedLogOfAProxiedSendHoldsNoPayloadBytes) {
    // Proxy delivery comes on top of local delivery here; together with an account of type Local
    // it sends the whole message to the phone instead of splitting it.
    auto service = accounttest::makeServiceWithTopic(kService, kService,
                                                     {{SVXServicePropertyAllowLocalDelivery, Value(true)},
                                                      {SVXServicePropertyProxyDelivery, Value(true)}});
    auto account = makeAccount("LOCAL-1", SVXAccountTypeLocal, service);
    ASSERT_TRUE(account->isRegistrationActive());
    reachThePhoneLocally();

    // Three different markers, one for each field that carries content: the data, the message
    // dictionary and the bytes to encrypt. A leak is printed with the form that matched, which
    // shows the field it came from.
    const std::string payloadText = "qzPAYLOAD-bytes-7731qz";
    const std::string mapText = "qzMAPVALUE-words-5520qz";
    const std::string plaintext = "qzPLAINTEXT-to-seal-9044qz";
    SVXSendParameters parameters;
    parameters.accountUniqueID = "LOCAL-1";
    parameters.fromID = kMe;
    parameters.originalfromID = kMe;
    // Only the peer is named. That the request still goes to the default paired device is what
    // shows the message being proxied and not delivered to its own destination.
    parameters.destinations = {kPeer};
    parameters.command = 100;
    parameters.data = Data(payloadText.begin(), payloadText.end());
    parameters.message = Value::Dict{{"body", Value(mapText)}};
    parameters.dataToEncrypt = Data(plaintext.begin(), plaintext.end());
    sendThroughTheClassTwin(account, std::move(parameters));
    // No push is answered in this test, so the final report can only come from the local road.
    ASSERT_TRUE(runUntil([&] { return lastCalls() > 0; }));
    dispatcher.runUntilIdle();

    EXPECT_TRUE(transport->pushes().empty()) << "a proxied send never reaches the push service";
    {
        std::lock_guard lock(localRequestsMutex);
        ASSERT_EQ(localRequests.size(), 1u);
        // The link sees the proxy command in place of the 100 that the caller set, and a single
        // destination, the phone.
        EXPECT_EQ(localRequests[0].command, kSVXCommandProxiedOutgoingMessage);
        ASSERT_EQ(localRequests[0].uriToDeviceID.size(), 1u);
        EXPECT_EQ(localRequests[0].uriToDeviceID.begin()->second[kSVXLocalDestinationDeviceIDKey],
                  Value(kSVXDefaultPairedDeviceID));
    }
    // These lines prove that the send did write its routing to the captured log. Without them the
    // search for leaked content below could pass merely because nothing was logged.
    EXPECT_TRUE(log.contains("Sending via account that's type Local -- forcing local delivery."));
    EXPECT_TRUE(log.contains("The params are "));
    EXPECT_TRUE(log.contains("The new params we will send locally are are "));
    // The prefix and the size must stand in the same record. The marker has 26 bytes, so the line
    // has to contain "dataToEncrypt <26 bytes>": the log gives the length in place of the content.
    bool sizeLine = false;
    for (const auto& record : log.records())
        sizeLine = sizeLine || (record.message.starts_with("sendMessage ") &&
                                record.message.find("dataToEncrypt <" + std::to_string(plaintext.size()) +
                                                    " bytes>") != std::string::npos);
    EXPECT_TRUE(sizeLine);
    for (const std::string& secret : {payloadText, mapText, plaintext})
        for (const std::string& form : loggableForms(secret))
            for (const auto& record : log.records())
                EXPECT_EQ(record.message.find(form), std::string::npos) << form << " in: " << record.message;
    EXPECT_EQ(lastCalls(), 1u);
}

// A real-time session's INVITATION leaves through the account's production send: sealed to the
// peer's key and pushed on the in-process push transport. The peer's session, made from what the
// peer's device opens, accepts; the ACCEPT taken back gives both ends the same keys, and neither
// keeps the key material.
TEST_F(AccountSendEndToEndTest, ASessionsInvitationTravelsTheSendPathAndItsAcceptGivesBothEndsTheSameKeys) {
    // The engine and the network responder are process-wide. Undoing them in a destructor covers
    // an early return from a failed ASSERT too, and since this local is declared first, it is
    // destroyed after the sessions that use them.
    struct Restore {
        ~Restore() {
            platform::YrxNetworkAvailability::setResponderForTesting({});
            platform::Sendrik::setEngineClassForTesting(std::nullopt);
        }
    } restore;
    platform::Sendrik::setEngineClassForTesting(
        [] { return std::make_shared<testing_support::AnsweringEngine>(); });
    // Answers at once, within the call, that the network is available, so the session never waits
    // for a real check.
    platform::YrxNetworkAvailability::setResponderForTesting(
        [](std::uint32_t, platform::YrxNetworkAvailability::Completion report) { report(true); });
    auto service = accounttest::makeServiceWithTopic(kService, kService);
    auto account = makeAccount("ACC-1", SVXAccountTypeOrvaleID, service);
    auto peerAccount = makeAccount("PEER-ACC", SVXAccountTypeOrvaleID, service);
    // The connections of both sessions keep its address, so it is declared before them and
    // outlives them.
    testing_support::NoIdentity identity;
    // The collaborators common to both ends. Each end can find only its own account, so a session
    // that asked for the other's ID would get null.
    const auto sideWith = [&](const std::shared_ptr<SVXDAccount>& own) {
        SVXDSession::Collaborators c;
        c.accountWithUniqueID = [own](std::string_view id) {
            return id == own->uniqueID() ? own : std::shared_ptr<SVXDAccount>();
        };
        c.makeConnection = [&identity](std::shared_ptr<platform::Queue> queue) {
            return SVXSessionConnection::create(std::move(queue), &identity);
        };
        return c;
    };
    SVXDSession::Collaborators mine = sideWith(account);
    mine.pushToken = [this] { return std::optional(kMeSenderToken); };
    // The inviter's messages take the real send, through the overload that is given the account
    // itself. Unlike the class twin helper, it needs no context and no priority queue from the
    // caller.
    mine.sendMessage = [this](const std::shared_ptr<SVXDAccount>& from, SVXSendParameters parameters,
                              send::SendWillSendBlock willSend, send::SendCompletionBlock completion) {
        send::sendMessageWithSendParameters(from, std::move(parameters), std::move(willSend),
                                            std::move(completion), collaboratorsFor(from));
    };
    std::vector<SVXSendParameters> peerSent;
    SVXDSession::Collaborators theirs = sideWith(peerAccount);
    // The peer's end only records what it would send and never calls the completion. The test
    // carries the ACCEPT back by hand.
    theirs.sendMessage = [&peerSent](const std::shared_ptr<SVXDAccount>&, SVXSendParameters parameters,
                                     send::SendWillSendBlock, send::SendCompletionBlock) {
        peerSent.push_back(std::move(parameters));
    };

    auto inviter = std::make_shared<SVXDSession>("ACC-1", std::set<std::string>{kPeer}, 0, "S-1", true,
                                                 kSVXDSessionProtocolVersion, "", mine);
    inviter->sendInvitationWithData(Data{0x1C, 0x0E}, false);
    // The invitation's push is never answered: the rest of the exchange does not wait for its
    // completion.
    ASSERT_TRUE(runUntil([&] { return !transport->pushes().empty(); }));
    const auto pushes = transport->pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].payload.at(SVXCommandKey), Value(232));
    ASSERT_TRUE(pushes[0].payload.contains("P"));
    const std::optional<Data> opened = openAtPeer(*pushes[0].payload.at("P").asData());
    ASSERT_TRUE(opened);
    // What the peer opens is an encoded dictionary, and the accepting session is built from this
    // decoded copy. The two ends thus share only what really travelled in the push.
    const std::optional<Value::Dict> invitation = platform::ZqwDecodeDictionary(*opened);
    ASSERT_TRUE(invitation);
    // The send path named the peer's device: that is the session's peer from now on.
    const std::string peerDevice = platform::SVXTokenURIForToken(kPeerPushToken, kPeer);
    // The session began with the bare address kPeer and now holds the token URI of one device. The
    // ACCEPT below is handed over as coming from that same URI.
    EXPECT_EQ(inviter->destinations(), std::set<std::string>{peerDevice});

    auto acceptor = testing_support::incomingSession(
        "PEER-ACC", *invitation, platform::SVXTokenURIForToken(kMeSenderToken, kMe), theirs);
    acceptor->acceptInvitation();
    dispatcher.runUntilIdle();
    ASSERT_EQ(peerSent.size(), 1u);
    EXPECT_EQ(peerSent[0].command, 233);
    // Taking the ACCEPT moves the inviter to connecting and completes its encryption. The
    // accepting end already has what it needs from the invitation and its own accept.
    inviter->receivedAcceptMessage(*peerSent[0].message, peerDevice);
    EXPECT_EQ(inviter->state(), kSVXDSessionStateConnecting);
    ASSERT_TRUE(inviter->encryptionInitialized() && acceptor->encryptionInitialized());
    for (const SVXDSession* side : {inviter.get(), acceptor.get()})
        EXPECT_TRUE(std::all_of(side->keyMaterialBytes(),
                                side->keyMaterialBytes() + kSVXDSessionKeyMaterialLength,
                                [](std::uint8_t b) { return b == 0; }));
    // The key check itself: what the inviter's sending state transforms, the acceptor's receiving
    // state must turn back, which works only if both derived the same keys.
    SRTPEncryptionState inviterState = inviter->encryptionState();
    SRTPEncryptionState acceptorState = acceptor->encryptionState();
    const Data plain{1, 2, 3, 4, 5, 6, 7, 8};
    // The transform works in place, so the original is kept aside to compare with. Both calls get
    // the same number 3 and the same length 8. The check that the bytes changed matters, as two
    // transforms that did nothing would also give back the original.
    Data packet = plain;
    ASSERT_EQ(SRTPTransformPacket(inviterState.SRTPSend, 3, packet.data(), 8), 0);
    EXPECT_NE(packet, plain);
    ASSERT_EQ(SRTPTransformPacket(acceptorState.SRTPRecv, 3, packet.data(), 8), 0);
    EXPECT_EQ(packet, plain);
}

}  // namespace
}  // namespace svx
