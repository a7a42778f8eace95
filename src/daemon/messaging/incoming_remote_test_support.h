// For the remote incoming road's tests: the road over the production message stores (real files
// in a temporary root), services, accounts, the real decryption of a second device's sealed
// payloads, and a client connected over a real connection pair that records what it is called
// with. What Linux cannot run (the identity servers behind the error report's send, the
// registration check) is recorded instead.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "daemon/identity/encryption_types.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_push_message.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "daemon/sessions/session_controller.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/multi_queue.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/qlm_broadcaster.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/server_bag.h"
#include "platform/transfer_services.h"
#include "protocol/daemon_protocol.h"

namespace svx::testing_support {

using platform::Value;

// Lets a test run the road against real stores and real decryption while recording its other
// effects. receive posts a message to the main queue and runs it; the road then works through the
// callables from collaborators, which either use the fixture's own objects or append to its lists.
// Broadcasts go through a connection pair to a client that records each decoded call. Time moves
// only through the manual dispatcher, so delays and retries happen when the test advances it.
// Before a payload sealed by the peer can be opened, a test has to call learnPeerKey.
inline constexpr const char* kRoadTopic = "com.orvale.qev.topic";
// The UUID of each push that does not bring its own, and the source of what guid() answers. Pushes
// made without an override therefore share one GUID.
inline const Data kUUIDBytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// A session that records the signalling it is handed.
struct RecordingSession : SVXDSession {
    using SVXDSession::SVXDSession;
    // The kind of signal and its sender, in the order received. The overrides below drop the
    // payload and do not call the base class, so no session state changes.
    std::vector<std::pair<std::string, std::optional<std::string>>> received;
    void receivedAcceptMessage(const Value::Dict&, const std::optional<std::string>& from) override {
        received.emplace_back("accept", from);
    }
    void receivedDeclineMessage(const Value::Dict&, const std::optional<std::string>& from) override {
        received.emplace_back("decline", from);
    }
    void receivedCancelMessage(const Value::Dict&, const std::optional<std::string>& from) override {
        received.emplace_back("cancel", from);
    }
    void receivedSessionMessage(const Value::Dict&, const std::optional<std::string>& from) override {
        received.emplace_back("message", from);
    }
    void receivedEndMessage(const Value::Dict&, const std::optional<std::string>& from) override {
        received.emplace_back("end", from);
    }
};

// Holds both ends of a conversation in one process: me, with the services, accounts and stores the
// road works on, and peer, which only seals payloads. The members are public so that tests and the
// callables can read and change them directly.
class IncomingRoadFixture : public ::testing::Test {
  public:
    // One invocation as the client decoded it, with the arguments in the order of the selector's
    // parts.
    struct Call {
        std::string selector;
        std::vector<Value> arguments;
    };
    // What the road asked for when it enqueued a broadcast, whether or not a client was there to
    // get it. The entitlement is not recorded.
    struct Enqueued {
        std::string topic;
        std::optional<std::int64_t> command;
        std::uint32_t capabilities = 0;
    };
    // An error report as handed over for sending, with the account reduced to its unique ID.
    struct Report {
        std::string account;
        Value::Dict message;
        std::string fromID;
        std::vector<std::string> destinations;
        std::int64_t command = 0;
        std::int64_t priority = 0;
    };

    // Leaves one service with one account for my URI and a connected client. Only the peer is
    // given a key here; my side learns the peer's through learnPeerKey, so a test can begin with a
    // message that cannot be opened yet.
    IncomingRoadFixture() {
        // Silences everything below a fault for the length of the test; the destructor puts the
        // default level back.
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        service = addService("com.orvale.qev", kRoadTopic);
        account = addAccount("ACCOUNT-1", service, {kMeURI});
        // Each side knows the other's published key, as a completed identity query leaves it.
        peer.keys.storePublicKey(publishedKey(*me.current), kMeToken, kMeURI, kPeerURI, kTopic);
        connectClient();
    }
    ~IncomingRoadFixture() override { platform::Log::setMinimumLevel(platform::LogLevel::Default); }

    // A service becomes visible to the road as soon as it is in the list. Lookups take the first
    // match, so a second service with the same topic would stay hidden behind the earlier one.
    std::shared_ptr<SVXDService> addService(const std::string& identifier, const std::string& topic,
                                            Value::Dict extra = {}) {
        // Written after the caller's extras were passed in, so the service name always equals the
        // identifier.
        extra[SVXServicePropertyServiceName] = Value(identifier);
        services.push_back(accounttest::makeServiceWithTopic(identifier, topic, std::move(extra)));
        return services.back();
    }
    // The account belongs to the given service object itself: lookups compare the pointers, so an
    // equal-looking service made separately would not find it.
    std::shared_ptr<SVXDAccount> addAccount(const std::string& uniqueID, std::shared_ptr<SVXDService> on,
                                            std::vector<std::string> uris) {
        SVXOrvaleRegistration::Fields fields;
        fields.uris = std::move(uris);
        auto made =
            makeSendAccount(environment, uniqueID, SVXAccountTypeOrvaleID, std::move(on), std::move(fields));
        accounts.push_back(made);
        return made;
    }
    // Stands in for the identity query that brings the peer's key. It can be called before a push
    // or, through onForget, between a failed attempt and its retry.
    void learnPeerKey() {
        me.keys.storePublicKey(publishedKey(*peer.current), kPeerToken, kPeerURI, kMeURI, kTopic);
    }

    // Seals with the peer's keys for my URI and token, which works from the start because the
    // constructor stored my key on the peer's side.
    Data sealFromPeer(const Data& plain) {
        // Passed by pointer below, so it has to be a variable that the encryption can write to.
        std::int64_t type = platform::SVXEncryptionTypePublicPrivate;
        std::int32_t error = 0;
        auto sealed = peer.helpers().encryptMessage(plain, kMeURI, kPeerURI, kTopic, kMeToken, &type,
                                                    kPriority, &error);
        // A failed seal marks the test as failed but does not stop it; the empty data returned
        // then keeps the caller from reading an empty optional.
        EXPECT_TRUE(sealed) << error;
        return sealed.value_or(Data{});
    }
    // A push message from the peer to me on the road's topic; `extra` wins.
    static Value::Dict pushMessage(std::int64_t command, Value::Dict extra = {}) {
        // The smallest set the road needs: a command under c, the receiver, the sender's token and
        // a UUID.
        Value::Dict message{{"c", Value(static_cast<long long>(command))},
                            {SVXReceivingURIKey, Value(kMeURI)},
                            {SVXSenderTokenKey, Value(kPeerToken)},
                            {SVXUUIDKey, Value(kUUIDBytes)}};
        // The values are moved out of the by-value copy. An entry with an existing key replaces
        // the default, as when a test brings its own UUID, and a new key is added.
        for (auto& [key, value] : extra)
            message[key] = std::move(value);
        return message;
    }
    // Goes through the production parser, so tests compare against the same text form that the
    // road uses. It matches only pushes that keep the default UUID.
    static std::string guid() { return *SVXDIncomingPushMessage(pushMessage(0)).guid(); }
    // A dictionary that cannot be encoded gives empty data instead of a failure.
    static Data encoded(const Value::Dict& map) {
        return platform::ZqwEncodeDictionary(map).value_or(Data{});
    }

    // Opens the store for a class on first use and keeps it, so the returned reference stays good
    // for the rest of the test.
    SVXDMessageStore& store(std::uint32_t dataProtectionClass) {
        auto& slot = stores[dataProtectionClass];
        // The map lookup above creates an empty slot for a new class, which is filled here before
        // anyone else can see it.
        if (!slot)
            slot =
                std::make_unique<SVXDMessageStore>(static_cast<SVXDataProtectionClass>(dataProtectionClass));
        return *slot;
    }
    // The GUIDs of the incoming messages a store holds, as a new instance reads them.
    std::vector<std::string> storedGUIDs(std::uint32_t dataProtectionClass = 0) {
        // A separate instance, so the answer comes from the files and not from what the road's own
        // store holds in memory.
        SVXDMessageStore reader(static_cast<SVXDataProtectionClass>(dataProtectionClass));
        std::vector<std::string> guids;
        // Reads at most 100 rows; a test that stores more would see its count stop there.
        for (const auto& message : reader.incomingMessagesUpToLimit(100, 0))
            guids.push_back(message->guid().value_or(""));
        return guids;
    }

    // Each call builds a new struct, but the callables capture this and write to the same lists
    // and stores. A second road made from it, as after a restart, therefore carries on with the
    // first one's data, and no road may outlive the fixture.
    SVXDIncomingRemoteCollaborators collaborators() {
        return SVXDIncomingRemoteCollaborators{
            .serviceWithPushTopic =
                [this](std::string_view topic) { return find(topic, &SVXDService::pushTopic); },
            .serviceWithName = [this](std::string_view name) { return find(name, &SVXDService::identifier); },
            .noteIncomingMessageForService = [this](const std::string& id) { counted.push_back(id); },
            .accountsOnService =
                [this](const std::shared_ptr<SVXDService>& on) {
                    std::vector<std::shared_ptr<SVXDAccount>> out;
                    // Answers in the order the accounts were added and includes each one on
                    // exactly this service object.
                    for (const auto& each : accounts)
                        if (each->service() == on)
                            out.push_back(each);
                    return out;
                },
            .accountOnServiceWithAliasURI = [this](const std::shared_ptr<SVXDService>& on,
                                                   const std::string& alias) -> std::shared_ptr<SVXDAccount> {
                // The first account that has the alias wins; null tells the road that nobody here
                // owns the address.
                for (const auto& each : accounts)
                    if (each->service() == on && each->hasAliasURI(alias))
                        return each;
                return nullptr;
            },
            .decryptMessageData =
                [this](const std::shared_ptr<SVXDAccount>&, const std::optional<Data>& data,
                       const std::string& myURI, const std::string& fromURI, const std::optional<Data>& token,
                       std::int64_t type, SVXEncryptionCompletion completion) {
                    // Counted before the attempt, so failures and retries are included in the
                    // number.
                    ++decryptions;
                    std::int32_t error = 0;
                    auto opened = me.helpers().decryptMessage(data, fromURI, myURI, kTopic, token, type,
                                                              kPriority, &error);
                    // Success is reported further down as error == 0. A failed decryption that
                    // gave no code would otherwise be passed on as a success without data.
                    if (!opened && error == 0)
                        error = SVXEncryptionErrorTypePublicPrivateDecryptionFailed;
                    // Answered in a later turn of the queue, so the road cannot depend on an
                    // inline result. Everything is captured by value because the references end
                    // with this call.
                    platform::Queue::main().async([completion, token, type, opened, error] {
                        completion(token, type, error == 0, opened, error);
                    });
                },
            .issueDependantCheck =
                [this](const std::shared_ptr<SVXDAccount>& a) { dependantChecks.push_back(a->uniqueID()); },
            .sendErrorMessage =
                [this](const std::shared_ptr<SVXDAccount>& a, const Value::Dict& message,
                       const std::string& fromID, const std::vector<std::string>& destinations,
                       std::int64_t command, std::int64_t priority,
                       SVXDIncomingRemoteCollaborators::SendCompletion completion) {
                    // Recorded before the answer, so a report can be checked even while its
                    // completion is being held.
                    reports.push_back({a->uniqueID(), message, fromID, destinations, command, priority});
                    // When held, the road waits until the test calls the stored completion with a
                    // result of its choice. Otherwise it gets result 0 and no error in the next
                    // turn.
                    if (holdReportSends)
                        heldReportSends.push_back(completion);
                    else
                        platform::Queue::main().async([completion] { completion(0, std::nullopt); });
                },
            .notePeerToken = [this](const Data&, const std::string& uri, const std::string&,
                                    const std::string&) { notedTokens.push_back(uri); },
            .forgetPeerTokensForURI =
                [this](const std::string& uri, const std::string&, const std::string&) {
                    // Recorded before onForget runs, so the hook already finds the URI in the
                    // list. The check for an empty hook is needed because calling an empty
                    // std::function throws.
                    forgotten.push_back(uri);
                    if (onForget)
                        onForget();
                },
            .shouldShowPeerErrorsFor = [this](const std::string&, const Data&, const std::string&,
                                              const std::string&) { return showPeerErrors; },
            .noteRemoteDecryptionError =
                [this](const std::optional<Data>&, const std::string&, const std::string&, const std::string&,
                       std::int64_t type) { encryptionControllerTold.push_back(type); },
            .handleIncomingRegistrationUpdate =
                [this](const std::string& sender, const std::string& to, const SVXDService& on,
                       const std::function<void()>& deleteStored) {
                    // Runs the production handler but with the fixture's own peer ID manager, so
                    // the purge affects this test only and not the shared manager.
                    SVXDaemonMessageHandler::sharedInstance().handleIncomingRegistrationUpdate(
                        sender, to, on, deleteStored, &peerIDManager);
                    registrationUpdates.push_back(on.identifier());
                },
            .storeIncomingMessage =
                [this](std::uint32_t c, const Value::Dict& message, const std::string& topic,
                       const std::string& from, SVXDIncomingRemoteCollaborators::StoreCompletion completion) {
                    // Noted on each request, even if the store then declines the message.
                    storedClasses.push_back(c);
                    // The store's last flag is dropped, as in the daemon's own wiring, so the road
                    // sees the same two results in both.
                    store(c).storeIncomingMessage(
                        message, topic, from,
                        [completion](const std::string& g, bool stored, bool) { completion(g, stored); });
                },
            .deleteIncomingMessageWithGUID =
                [this](const std::string& g) {
                    // The GUID does not tell the class, so each store opened so far is asked.
                    // Stores that hold no such row are asked as well.
                    for (auto& [c, each] : stores)
                        each->deleteIncomingMessageWithGUID(g);
                },
            .keepOpenedIncomingMessage =
                [this](const std::string& g, const Value::Dict& message, const Value::Dict& opened) {
                    // Offered to each open store for the same reason as the deletion.
                    for (auto& [c, each] : stores)
                        each->keepOpenedIncomingMessage(g, message, opened);
                },
            .isBlocked = [this](const std::string& handle) { return blocked.count(handle) > 0; },
            .checkIfDupeAndNoteGuid = [this](const std::string& g,
                                             const std::string&) { return seenLocally.count(g) > 0; },
            .noteTakenByClients = [this](const std::string& g,
                                         const std::string& service) { taken.push_back(g + " " + service); },
            .cancelMessageID = [this](const std::string& g,
                                      const std::string& topic) { cancelled.push_back(g + " " + topic); },
            .noteDefaultDeviceActivity = [this] { ++defaultDeviceActivity; },
            .pairedDeviceUniqueID = [this] { return pairedDevice; },
            .messageDeliveredForService = [](const std::string&) {},
            .messageReceivedForService = [](const std::string&, std::uint64_t) {},
            .messageLogEvent = [this](const std::string& event) { messageLog.push_back(event); },
            .receivedMessageMetric = [this](std::int64_t event, std::int64_t) { metrics.push_back(event); },
            .sessionWithUniqueID = [this](const std::string& id) { return sessions.sessionWithUniqueID(id); },
            .processIncomingInvitation =
                [this](const Value::Dict&, const std::string&, const std::optional<Data>&,
                       const std::string& from, const std::string&, bool fromLocalLink) {
                    // Keeps the sender and the way the invitation came in one string, so a test
                    // can check both with a single comparison.
                    invitations.push_back(from + (fromLocalLink ? " over the local link" : " by push"));
                },
            .randomTemporaryPath =
                [this] { return platform::YrxRandomTemporaryPath(root.root.path() / "tmp"); },
            .receiveFileTransfer =
                [this](const std::string& id, const std::string& topic, const std::string& path,
                       const std::string& url, const std::string& owner, const Data& signature,
                       platform::YrxTransferServicesController::ProgressBlock progress,
                       platform::YrxTransferServicesController::ReceiveCompletionBlock completion) {
                    transfers.receiveFileTransfer(id, topic, path, url, owner, signature, std::nullopt, 0,
                                                  std::move(progress), std::move(completion));
                },
            .enqueueBroadcast =
                [this](SVXIncomingMessageBroadcastBlock block, const std::string& topic, const std::string&,
                       std::optional<std::int64_t> command, std::uint32_t capabilities) {
                    // Recorded before the block runs, so a broadcast that reaches nobody still
                    // counts as enqueued.
                    enqueued.push_back({topic, command, capabilities});
                    // The block runs at once, within the call. With clients it gets a proxy for
                    // the one connected client; without, an empty proxy, the same as the daemon
                    // wiring gives when there is no daemon.
                    block(clientsConnected ? broadcaster.broadcastProxyForTargets(
                                                 {clientRemote}, std::nullopt, SVXDaemonListenerProtocol())
                                           : platform::qlm::BroadcastProxy());
                },
            .enqueueBlock =
                [this](SVXDIncomingRemoteCollaborators::WorkBlock block, double timeout,
                       const std::string& key) {
                    // The queue is the fixture's own, so a block left waiting in one test does not
                    // hold up another.
                    workQueue.addBlock(std::move(block), timeout, key, "incoming message");
                },
            .dispatchAfter =
                [](double seconds, std::function<void()> block) {
                    // The delay is counted on the dispatcher's time: a retry due in 2 s runs once
                    // the test calls advance(2.0).
                    platform::Queue::main().asyncAfter(seconds, std::move(block));
                },
            .now = [] { return platform::Clock::now().unixTime(); },
        };
    }

    // Hands a message to a fresh road, as the push intake does, and runs what follows.
    void receive(const Value::Dict& message, const std::string& topic = kRoadTopic,
                 const std::string& fromID = kPeerURI) {
        // The message and strings are copied into the block, so temporaries passed by a test are
        // fine.
        platform::Queue::main().async([this, message, topic, fromID] {
            // No storage GUID is given, which marks the message as new from the push service and
            // not a replay of a stored row.
            road().processIncomingRemoteMessage(message, topic, fromID, std::nullopt);
        });
        // Runs what is due now but does not move time, so blocks posted with a delay remain until
        // the test advances the dispatcher.
        dispatcher.runUntilIdle();
    }
    // Built on first use and then kept, so successive receive calls in one test share a road and
    // its waiting messages.
    SVXDaemonIncomingRemoteMessages& road() {
        if (!m_road)
            m_road = std::make_unique<SVXDaemonIncomingRemoteMessages>(collaborators());
        return *m_road;
    }

    // Serves both lookups: the caller chooses the getter, pushTopic or identifier, that is
    // compared with the key. No match gives null.
    std::shared_ptr<SVXDService> find(std::string_view key,
                                      const std::string& (SVXDService::*field)() const) {
        for (const auto& each : services)
            if ((*each.*field)() == key)
                return each;
        return nullptr;
    }
    void connectClient() {
        // Both ends use the main queue, so what the road broadcasts arrives only while the
        // dispatcher is running.
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        // An ASSERT leaves this function alone, not the constructor that called it; without a pair
        // the client members stay null.
        ASSERT_TRUE(pair);
        clientEnd = pair->first;
        // Events other than messages are ignored, and a message that does not decode against the
        // listener protocol is not recorded. A call with a wrong shape thus shows up as an absent
        // one.
        clientEnd->setEventHandler([this](const platform::qlm::Event& event) {
            if (const auto* message = std::get_if<platform::qlm::Message>(&event))
                if (auto invocation = platform::qlm::decodeInvocation(*message, SVXDaemonListenerProtocol()))
                    calls.push_back({invocation->selector(), invocation->arguments()});
        });
        // Resumed only after the handler is set, so no event arrives before there is something to
        // take it.
        clientEnd->resume();
        // Wraps the daemon's end of the pair: calls from the client would follow the daemon
        // protocol, calls to it follow the listener protocol.
        clientLocal =
            platform::qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                               std::make_shared<Ignoring>(), platform::Queue::main());
        pair->second->setEventHandler([](const platform::qlm::Event&) {});
        pair->second->resume();
        // The target that enqueueBroadcast puts in its proxy; it must be set before the first
        // message is received.
        clientRemote = clientLocal->remoteObject();
    }
    // Takes the calls a client would make and does nothing, so no acknowledgement can remove a
    // stored row through this connection.
    struct Ignoring : platform::qlm::InvocationTarget {
        void performInvocation(const platform::qlm::Invocation&) override {}
    };

    // Declared first, so it exists before the members that take the main queue and is destroyed
    // after them.
    platform::ManualDispatcher dispatcher;
    // Comes before the two devices because their database paths are taken from it during
    // construction.
    testing::MessageDatabaseTestRoot root;
    std::map<std::uint32_t, std::unique_ptr<SVXDMessageStore>> stores;
    std::vector<std::shared_ptr<SVXDService>> services;
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment = enabledAccountEnvironment();
    std::vector<std::shared_ptr<SVXDAccount>> accounts;
    std::shared_ptr<SVXDService> service;
    std::shared_ptr<SVXDAccount> account;
    // Each device has its own hash database, so what one side has recorded about a payload does
    // not influence the other.
    Device me{root.root.path() / "me-hashes.db"};
    Device peer{root.root.path() / "peer-hashes.db"};
    // Must stay above the peer ID manager and the session controller, which both refer to it.
    platform::InMemoryPreferences preferences;
    // In-memory preferences and server bags keep this manager apart from the process's shared one.
    SVXPeerIDManager peerIDManager{SVXPeerIDManager::Collaborators{
        .preferences = [this]() -> platform::Preferences& { return preferences; },
        .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken = [] { return Data{0x70}; },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
    }};
    SVXDSessionController sessions{SVXDSessionController::Collaborators{
        .makeSession = [](const SVXDSessionController::SessionParameters& p) -> std::shared_ptr<SVXDSession> {
            // The sessions are recording ones, so signalling the road passes on can be read from
            // received.
            return std::make_shared<RecordingSession>(p.accountID, p.destinations, p.transportType,
                                                      p.uniqueID, p.isInitiator);
        },
        .preferences = &preferences,
    }};
    // The peer's storage is a loopback server of the test's, which a device reaches only when told.
    platform::YrxTransferServicesController transfers{
        {.storageURL = [] { return std::optional<std::string>(); },
         .completionQueue = &platform::Queue::main(),
         .allowLocalNetworkDownloads = [] { return true; }}};
    platform::MultiQueue workQueue{platform::Queue::main()};
    platform::qlm::RemoteObjectBroadcaster broadcaster;
    std::shared_ptr<platform::qlm::Connection> clientEnd;
    std::shared_ptr<platform::qlm::LocalObject> clientLocal;
    std::shared_ptr<platform::qlm::RemoteObject> clientRemote;
    // Read at each broadcast, so a test can turn it off between two messages.
    bool clientsConnected = true;

    // What the road did.
    std::vector<Call> calls;
    std::vector<Enqueued> enqueued;
    std::vector<Report> reports;
    std::vector<std::string> counted, notedTokens, forgotten, dependantChecks, cancelled, invitations,
        registrationUpdates, messageLog;
    std::vector<std::int64_t> encryptionControllerTold, metrics;
    std::vector<std::uint32_t> storedClasses;
    // Both sets are filled by the tests and only read by the callables. Receiving a GUID does not
    // add it to seenLocally, so sending the same push twice is not a duplicate unless the test
    // says so. Handles in blocked are matched by exact text, without normalization.
    std::set<std::string> blocked, seenLocally;
    std::vector<std::string> taken;  // "<guid> <service>" of what the clients took
    // Empty means that no device is paired.
    std::optional<std::string> pairedDevice;
    bool showPeerErrors = false;
    // Runs when the road forgets a sender's tokens (the identity query that follows, say).
    std::function<void()> onForget;
    // Report sends wait for the test to complete them.
    bool holdReportSends = false;
    // In the order the reports were made; the test calls an entry to let the road continue after
    // that report.
    std::vector<SVXDIncomingRemoteCollaborators::SendCompletion> heldReportSends;
    int decryptions = 0, defaultDeviceActivity = 0;

  private:
    // Declared last and so destroyed first, while the stores, queues and lists its callables refer
    // to are still alive.
    std::unique_ptr<SVXDaemonIncomingRemoteMessages> m_road;
};

}  // namespace svx::testing_support
