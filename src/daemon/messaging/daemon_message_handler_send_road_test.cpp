// The send road on the real message stores (SQLite files in the test's root) and the real local
// delivery controller: stand-ins only for the clients, the admission service, the push connection
// and the account's transports, whose calls the tests record and answer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/stored_outgoing_test_support.h"
#include "platform/file_util.h"
#include "platform/fornask.h"
#include "platform/fornask/sync_fault_injector.h"
#include "platform/line_showing_token.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/multi_queue.h"
#include "platform/peer_uri.h"
#include "platform/queue.h"
#include "platform/random_source.h"
#include "platform/roots.h"

namespace svx {
namespace {

using platform::Value;
using Codes = std::vector<std::pair<std::int64_t, bool>>;

// The active paired device of the fixture. pairedDevice starts as this value, hold() addresses its
// messages to it and unsent() asks for it unless told otherwise. The pipeline test also spells it
// out in "device:W1", so the two must change together.
constexpr const char* kDevice = "W1";
// The account IDs double as keys of the accounts map and as text in the log, and some expectations
// spell them out, such as "Skipping invalid accountUUID P1" and "account P1 sendMessage: ".
constexpr const char* kLocalAccount = "L1";
constexpr const char* kPrimaryAccount = "P1";

// One recorded call of the account's send. The completion is kept and not run, so a send stays in
// flight until the test calls it with a code, an error and whether this is the last call. That is
// how a test can look at the store between two answers.
struct AccountSend {
    SVXSendParameters parameters;
    SVXDAccountSend::SendCompletionBlock completion;
};

// One recorded call on the road of stored non-urgent messages. A batch of several messages arrives
// with bulked filled, one array entry for each message. The guid names the stored copy, which is
// also the name of the directory its attached file was moved to.
struct StoredSend {
    std::optional<Value::Dict> message;
    std::optional<Value::Array> bulked;
    std::optional<std::string> guid;
    SVXDAccountSend::SendCompletionBlock completion;
};

// Blocks put on the queues run when the dispatcher is driven, so send(), hold() and onMain() each
// end by running it until idle. After one of them returns, the recorded vectors hold all that the
// call led to, and a test can compare them without waiting. Timers fire only when a test advances
// the manual clock.
class SendRoadTest : public ::testing::Test {
  protected:
    SendRoadTest() {
        // The link starts without a known device. The test that delivers through the account's own
        // send fills this map for W1 first.
        local.setDeviceUniqueIDToHzqUUID({});
        // This service is the local one: it alone has an ad hoc type and identifiers of its own.
        // "budget.local" is the value the admission tests expect to be asked for when a message
        // brings no override.
        localService = accounttest::makeServiceWithTopic(
            "com.orvale.local", "com.orvale.local.topic",
            {{SVXServicePropertyAdHocServiceType, Value(2)},
             {SVXServicePropertyVennicIdentifiers, Value(Value::Array{Value("budget.local")})}});
        primaryService = accounttest::makeServiceWithTopic("com.orvale.primary", "com.orvale.primary.topic");
        services = {localService, primaryService};
        accounts[kLocalAccount] = account(kLocalAccount, localService);
        accounts[kPrimaryAccount] = account(kPrimaryAccount, primaryService);
        handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, collaborators());
    }
    // The handler goes first, by hand: the vectors and switches its collaborators use are declared
    // after it, so the normal reverse order would destroy them while the handler still lived. The
    // random script is shared by the whole process, so it is emptied here to keep leftover numbers
    // out of the next test.
    ~SendRoadTest() override {
        handler.reset();
        platform::RandomSource::setScriptForTesting({});
    }

    std::shared_ptr<SVXDAccount> account(const std::string& uniqueID, std::shared_ptr<SVXDService> service) {
        SVXOrvaleRegistration::Fields fields;
        fields.uris = {"mailto:me@example.com"};
        return testing_support::makeSendAccount(env, uniqueID, 0, std::move(service), std::move(fields), {},
                                                testing_support::SendAccountActivation::AfterRegistration);
    }

    // Builds a new set on every call, so a test can make a second handler or change a single entry
    // before making one. The lambdas capture the fixture and read its switches when they are
    // called, so setting pushConnected or admission after the handler exists still takes effect.
    SVXDaemonMessageHandler::Collaborators collaborators() {
        SVXDaemonMessageHandler::Collaborators c;
        c.pairedDeviceUniqueID = [this] { return pairedDevice; };
        // An ID that is not in the map gives null. This is how the tests play an account that was
        // removed while its messages stayed stored, as with "gone" and "GONE".
        c.accountWithUniqueID = [this](const std::string& id) -> std::shared_ptr<SVXDAccount> {
            auto it = accounts.find(id);
            return it == accounts.end() ? nullptr : it->second;
        };
        // Services are compared by pointer, so an account is found only through the very service
        // object it was made with. The result follows the order of the map, which is by account
        // ID.
        c.accountsOnService = [this](const std::shared_ptr<SVXDService>& service) {
            std::vector<std::shared_ptr<SVXDAccount>> out;
            for (const auto& [id, a] : accounts)
                if (a->service() == service)
                    out.push_back(a);
            return out;
        };
        c.newSendMessageContext = [this](const SVXDAccount& a) { return makeContext(a.uniqueID()); };
        c.allServices = [this] { return services; };
        c.serviceWithPushTopic = [this](const std::string& topic) -> std::shared_ptr<SVXDService> {
            for (const auto& s : services)
                if (s->pushTopic() == topic)
                    return s;
            return nullptr;
        };
        // Records each question about room, then answers it. Scripted answers are used up from the
        // front, one for each check, and after them the real link decides. With spaceScript =
        // {false}, the first check says no and the second already depends on the queue limits of
        // the link.
        c.hasSpaceForMessages = [this](std::int64_t priority, std::uint32_t dataProtectionClass) {
            spaceChecks.emplace_back(priority, dataProtectionClass);
            if (!spaceScript.empty()) {
                const bool scripted = spaceScript.front();
                spaceScript.erase(spaceScript.begin());
                return scripted;
            }
            return local.hasSpaceForMessagesWithPriority(priority, dataProtectionClass);
        };
        c.localSetupInProgress = [this] { return local.localSetupInProgress(); };
        // The answer is posted to the caller's queue and never given inside the call, so the
        // handler has to carry on in a later block. Whether a completion came at all is recorded
        // too, because an urgent send asks without one and goes on at once.
        c.checkAvailability = [this](std::vector<std::string> values, std::int64_t priority,
                                     const std::optional<std::string>&, platform::Queue& fromQueue,
                                     std::function<void(bool)> completion) {
            admissionChecks.push_back({values, completion != nullptr});
            const bool allowed = admission(values);
            if (completion)
                fromQueue.async([completion, allowed] { completion(allowed); });
            (void)priority;
        };
        // Three behaviours, tried in this order: throw before anything is recorded, run the
        // account's real send, or record the call and leave it open. A test that sets
        // accountThrows therefore finds accountSends without an entry for that send.
        c.sendMessageWithSendParameters = [this](SVXSendParameters parameters,
                                                 const std::shared_ptr<SVXDService>& service,
                                                 SVXDaemonMessageHandler::SendContextPointer context,
                                                 SVXDAccountSend::SendWillSendBlock,
                                                 SVXDAccountSend::SendCompletionBlock completion) {
            if (accountThrows)
                throw std::runtime_error("transport fell over");
            if (productionSend) {
                auto send = testing_support::accountMapCollaborators(accounts);
                // The real send is pointed at the fixture's own link, so the outcome and the
                // request observer that a test sets on local apply to it.
                send.localDeliveryController = &local;
                send.noteOutgoingFallbackMessage = [](const std::string&, std::uint32_t) { return true; };
                send.messageSentForService = [](const std::string&, bool, std::uint64_t, std::uint64_t,
                                                std::uint64_t) {};
                SVXDAccountSend::sendMessageWithSendParameters(
                    std::move(parameters), service, std::move(context), nullptr, std::move(completion), send);
                return;
            }
            // The number of log syncs is noted at the moment the send leaves. If it equals the
            // number taken before the send, the message left without waiting for its commit to
            // reach the disk.
            syncsAtAccountSend.push_back(disk.logSyncs());
            accountSends.push_back({std::move(parameters), std::move(completion)});
        };
        c.sendStoredMessage =
            [this](const std::shared_ptr<SVXDAccount>&, const std::optional<Value::Dict>& message,
                   const std::optional<Value::Array>& bulked, const SVXDOutgoingMessage& stored,
                   SVXDAccountSend::SendCompletionBlock completion) {
                storedSends.push_back({message, bulked, stored.guid(), std::move(completion)});
            };
        c.pushIsConnected = [this] { return pushConnected; };
        // Only the key of the send windows has a value here, and every other key reads as null.
        // windows is null by default as well, which the handler treats as no window and a
        // probability of 1.
        c.bagObjectForKey = [this](const std::string& key) {
            return key == kSVXNonUrgentSendWindowsBagKey ? windows : Value();
        };
        // Drawing through RandomSource lets a test script the number, so a roll against a
        // probability of one half has a known result.
        c.random32 = [] { return platform::RandomSource::next32(); };
        c.noteOutgoingMessage = [this](const std::string&, std::uint32_t, const std::string&) {
            return withinBudget;
        };
        c.areDataProtectionKeysAvailable = [](const std::string&, std::uint32_t, const std::string&) {
            return true;
        };
        // Marks a payload as sealed by putting two bytes in front of it, so "data" becomes
        // "ACdata". No payload gives no sealed payload, and the error output is left untouched.
        c.encryptLocalDeliveryPayload = [](const std::optional<Value::Data>& payload, const std::string&,
                                           const std::string&, std::uint32_t, std::int64_t, std::int64_t,
                                           std::int32_t*) -> std::optional<Value::Data> {
            if (!payload)
                return std::nullopt;
            Value::Data sealed{'A', 'C'};
            sealed.insert(sealed.end(), payload->begin(), payload->end());
            return sealed;
        };
        // The return value tells the handler whether the requesting client could be reached. The
        // stored rows are counted before that is decided, so the count is noted even for a client
        // that is gone, while codes and sync counts are kept only for news that was really heard.
        c.updateRequestingClient = [this](const platform::qlm::MessageContext&,
                                          const SVXOutgoingMessageUpdate& u) {
            if (u.lastCall)
                storedAtLastNews.push_back(rowsOnFile());
            if (clientPresent) {
                codes.emplace_back(u.responseCode, u.lastCall);
                syncsAtNews.push_back(disk.logSyncs());
            }
            return clientPresent;
        };
        c.willSendToRequestingClient = [](const platform::qlm::MessageContext&,
                                          const SVXOutgoingMessageWillSend&) {};
        // Plays the clients of a topic that can be launched for news. The reached callback runs
        // inside the call, when there is one, and reports launchClientsPresent, which is false
        // unless a test sets it. Topic and code are recorded either way.
        c.updateLaunchOnDemandClients =
            [this](const std::string& topic, const std::optional<platform::qlm::MessageContext>&,
                   const SVXOutgoingMessageUpdate& u, std::function<void(bool)> reached) {
                if (u.lastCall)
                    storedAtLastNews.push_back(rowsOnFile());
                launchUpdates.emplace_back(topic, u.responseCode);
                if (reached)
                    reached(launchClientsPresent);
            };
        return c;
    }

    // Describes a client that may send: active registration, a matching alias and the messaging
    // entitlement set to true. The listener ID "client" is why the expected log lines read "from
    // client client (pid ...". The account must be in the map, as at() throws std::out_of_range
    // for another ID.
    std::shared_ptr<SVXDAccountSendMessageContext> makeContext(const std::string& accountID) {
        const auto& a = accounts.at(accountID);
        auto c = std::make_shared<SVXDAccountSendMessageContext>();
        c->serviceIdentifier = a->service()->identifier();
        c->servicePushTopic = a->service()->pushTopic();
        c->serviceAdHocType = a->service()->adHocServiceType();
        c->serviceVennicIdentifiers = a->service()->vennicIdentifiers();
        c->isRegistrationActive = true;
        c->aliasStrings = {"mailto:me@example.com"};
        c->entitlements = Value::Dict{{kSVXMessagingEntitlement, Value(true)}};
        c->listenerID = Value("client");
        c->accountDescription = accountID;
        return c;
    }

    // Identifiers count up in the order the parameters are built, not the order they are sent.
    // Each test has a new fixture, so the first call in a test gives "ID-1", which several log
    // expectations spell out. Building one more set of parameters earlier in such a test would
    // shift them.
    SVXSendParameters parameters(const std::string& accountID, std::int64_t priority,
                                 std::vector<std::string> destinations = {"mailto:peer@example.com"}) {
        SVXSendParameters p;
        p.accountUniqueID = accountID;
        p.mainAccountUUID = accountID;
        p.priority = priority;
        p.fromID = "mailto:me@example.com";
        p.destinations = std::move(destinations);
        p.identifier = "ID-" + std::to_string(++sent);
        p.message = Value::Dict{{"k", Value("v")}};
        return p;
    }

    // The client is this very process, with its real user and group. Files the test writes
    // therefore belong to the client, and the pid and uid in the log can be checked with getpid()
    // and geteuid().
    platform::qlm::MessageContext request() {
        platform::qlm::PeerIdentity peer;
        peer.pid = ::getpid();
        peer.uid = ::geteuid();
        peer.gid = ::getegid();
        return platform::qlm::MessageContext({}, peer);
    }

    void send(SVXSendParameters p, std::shared_ptr<SVXDAccountSendMessageContext> context = nullptr) {
        // The default context is looked up by the account ID in the parameters. A test that
        // empties that ID has to pass a context itself, because the lookup would throw.
        if (!context)
            context = makeContext(p.accountUniqueID);
        // Read before p is moved into the block: the block and the priority are arguments of one
        // call, and the order in which arguments are evaluated is not fixed.
        const std::int64_t priority = p.priority;
        queues.performBlockWithPriority(
            [this, p = std::move(p), context, r = request()]() mutable {
                handler->sendMessageWithSendParameters(std::move(p), r, context);
            },
            priority);
        dispatcher.runUntilIdle();
    }

    // What the stores hold unsent, read by a store of the class made anew, as a restart would.
    SVXDMessageStore::OutgoingMessages unsent(std::int32_t priority,
                                              std::optional<std::string> device = kDevice,
                                              SVXDataProtectionClass c = kSVXDataProtectionClassC) {
        // The query stops at 100 messages, far above what any test here holds. An answer of none
        // reads as an empty list, so callers can check the size directly. A device of nullopt is
        // what the tests pass for messages that go to no paired device.
        SVXDMessageStore fresh(c);
        return fresh.unsentOutgoingMessagesUpToLimit(100, priority, device)
            .value_or(SVXDMessageStore::OutgoingMessages{});
    }

    // How many messages of the account a restart finds stored (it marks them all unsent first).
    std::size_t storedAfterRestart(const std::string& accountID, const std::optional<std::string>& device,
                                   SVXDataProtectionClass c = kSVXDataProtectionClassC) {
        SVXDMessageStore fresh(c);
        // This changes the stored rows and does not only read them: a message that was marked sent
        // is unsent afterwards. Use unsent() where the test still needs to know which messages
        // were claimed.
        fresh.markAllOutgoingMessagesAsUnsent();
        auto found = fresh.allOutgoingMessagesOnAccountGUID(accountID, device);
        return found ? found->size() : 0;
    }

    // The outgoing rows of class C as the file holds them now, read apart from the stores.
    std::size_t rowsOnFile() {
        // The file is opened again for every count, so the number reflects what was written to it
        // and not what a store object remembers. It covers all accounts and devices of class C
        // together.
        testing::RawDatabase file(root.path(kSVXDataProtectionClassC));
        const auto rows = file.rows("SELECT COUNT(*) FROM outgoing_message");
        return rows.empty() ? 0 : std::stoul(rows[0][0]);
    }

    // Stores a message as held (not to be sent now), on its priority queue.
    void hold(SVXSendParameters p, std::size_t payloadBytes = 1) {
        // The payload replaces the message dictionary, so payloadBytes alone sets how large the
        // stored message is. The batch test relies on this to reach the size limit with few
        // messages.
        p.data = Value::Data(payloadBytes, 'x');
        p.message.reset();
        p.localDestinationDeviceUUID = kDevice;
        auto store = stores.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassC);
        platform::Queue& queue = queues.queueForPriority(p.priority);
        // The block copies the parameters and the store pointer but refers to the queue by
        // reference. That works because the dispatcher runs the block before hold() returns.
        queue.async([&, p, store] {
            store->storeOutgoingMessageWithSendParameters(p, p.identifier.value_or(""), false, false,
                                                          platform::detail::retainQueue(queue), nullptr);
        });
        dispatcher.runUntilIdle();
    }

    // Runs the work on the main queue and then everything it set off. Blocks may capture a test's
    // locals by reference, since the work is done when this returns.
    void onMain(std::function<void()> work) {
        platform::Queue::main().async(std::move(work));
        dispatcher.runUntilIdle();
    }

    platform::fornask::SyncFaultInjector disk;  // first: it counts the syncs of every store's log
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    // Declared before the stores so that the directory of the database files exists when they are
    // made and is still there when they are destroyed.
    testing::MessageDatabaseTestRoot root;
    SVXDaemonPriorityQueueController queues;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    SVXUTunDeliveryController local{&queues};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDService> localService, primaryService;
    SVXDService::ServiceList services;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::unique_ptr<SVXDaemonMessageHandler> handler;

    // Decides which device is active. A message to "device:W1" can go, while one to "device:W2" is
    // stored and waits.
    std::optional<std::string> pairedDevice = kDevice;
    // While this is false, a non-urgent internet message is stored and answered but does not
    // leave. Tests turn it on to let the batch start.
    bool pushConnected = false;
    bool withinBudget = true;
    bool clientPresent = true;
    bool launchClientsPresent = false;
    bool accountThrows = false;
    bool productionSend = false;  // the account's own send over the local link
    Value windows;
    // Allows everything by default. A test replaces it to refuse some or all identifiers, and the
    // current function is asked at each check.
    std::function<bool(const std::vector<std::string>&)> admission = [](const auto&) { return true; };
    int sent = 0;

    Codes codes;
    std::vector<int> syncsAtNews, syncsAtAccountSend;  // disk.logSyncs() at each
    // rowsOnFile() at each news of a last call, as the clients heard it.
    std::vector<std::size_t> storedAtLastNews;
    std::vector<std::pair<std::string, std::int64_t>> launchUpdates;
    std::vector<AccountSend> accountSends;
    std::vector<StoredSend> storedSends;
    std::vector<std::pair<std::vector<std::string>, bool>> admissionChecks;
    std::vector<std::pair<std::int64_t, std::uint32_t>> spaceChecks;
    // Answers of the next room checks, before the local link's own.
    std::vector<bool> spaceScript;
};

// ----- the pipeline ----------------------------------------------------------------------------------

// Each row: one send, what reached the account (or was stored for later) and what the client heard.
TEST_F(SendRoadTest, ThePipelineCompletesChecksAndStoresEachSend) {
    // A null adjust sends the parameters unchanged. A null expect means that nothing must be
    // looked at beyond the codes, as for the send that is refused with 7 and so neither leaves nor
    // is stored.
    struct Row {
        const char* name;
        const char* account;
        std::int64_t priority;
        std::function<void(SVXSendParameters&)> adjust;
        Codes codes;
        std::function<void(const SVXSendParameters&)> expect;  // on what left or was stored
    };
    auto toDevice = [](const char* d) { return std::vector<std::string>{d}; };
    const std::vector<Row> rows = {
        {"urgent is encrypted without asking",
         kPrimaryAccount,
         300,
         nullptr,
         {{11, false}},
         [](const SVXSendParameters& p) { EXPECT_TRUE(p.encryptPayload); }},
        {"default on a primary service is not",
         kPrimaryAccount,
         200,
         nullptr,
         {{0, true}, {11, false}},
         [](const SVXSendParameters& p) {
             // This message is found in the store and not in accountSends, since there is no push
             // connection. Its client first gets 0 as the last call and then 11, unlike an urgent
             // send, which gets 11 while its answer is still open.
             EXPECT_FALSE(p.encryptPayload);
             EXPECT_EQ(p.command, 227);
         }},
        {"default on a local service is",
         kLocalAccount,
         200,
         [&](SVXSendParameters& p) { p.destinations = toDevice(SVXDefaultPairedDevice); },
         {{11, false}},
         [](const SVXSendParameters& p) {
             // The default paired device has been resolved to "W1" by now. At 200 a message that
             // may wake the device goes as an ordinary encrypted send and not as local delivery.
             // The later rows show the two ways to local delivery: priority 100, or 200 with
             // nonWaking.
             EXPECT_TRUE(p.encryptPayload);
             EXPECT_FALSE(p.localDelivery);
             EXPECT_EQ(p.localDestinationDeviceUUID, kDevice);
         }},
        {"home automation: never implicitly, never compressed",
         kPrimaryAccount,
         300,
         [](SVXSendParameters& p) {
             // Both inputs work against the flag on purpose: priority 300 would encrypt and the
             // client asks for compression. The flag wins over both, and the command changes to
             // 250, where the plain default send carries 227.
             p.tamselPayload = true;
             p.compressPayload = true;
         },
         {{11, false}},
         [](const SVXSendParameters& p) {
             EXPECT_FALSE(p.encryptPayload);
             EXPECT_FALSE(p.compressPayload);
             EXPECT_EQ(p.command, 250);
         }},
        {"another sender fails",
         kPrimaryAccount,
         300,
         [](SVXSendParameters& p) { p.fromID = "mailto:x@example.com"; },
         {{7, true}},
         nullptr},
        {"another sender without alias validation goes",
         kPrimaryAccount,
         300,
         [](SVXSendParameters& p) {
             // The same foreign sender as in the row before. Only disableAliasValidation differs,
             // so that flag alone turns the refusal with 7 into a send.
             p.fromID = "mailto:x@example.com";
             p.disableAliasValidation = true;
         },
         {{11, false}},
         [](const SVXSendParameters& p) { EXPECT_EQ(p.fromID, "mailto:x@example.com"); }},
        {"local at 100 is local delivery",
         kLocalAccount,
         100,
         [&](SVXSendParameters& p) { p.destinations = toDevice(SVXDefaultPairedDevice); },
         {{11, false}},
         [](const SVXSendParameters& p) { EXPECT_TRUE(p.localDelivery); }},
        {"local at 200 only when non-waking",
         kLocalAccount,
         200,
         [&](SVXSendParameters& p) {
             p.destinations = toDevice(SVXDefaultPairedDevice);
             p.nonWaking = true;
         },
         {{11, false}},
         [](const SVXSendParameters& p) { EXPECT_TRUE(p.localDelivery); }},
        {"device: names the local destination",
         kLocalAccount,
         300,
         [&](SVXSendParameters& p) { p.destinations = toDevice("device:W1"); },
         {{11, false}},
         [](const SVXSendParameters& p) { EXPECT_EQ(p.localDestinationDeviceUUID, "W1"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        codes.clear();
        accountSends.clear();
        SVXSendParameters p = parameters(row.account, row.priority);
        if (row.adjust)
            row.adjust(p);
        const std::string identifier = *p.identifier;
        send(p);
        EXPECT_EQ(codes, row.codes);
        if (!row.expect)
            continue;
        // A send either reached the account or waits in the store, and the row's expectation runs
        // on whichever copy exists. Ending the account's send here also keeps its stored copy from
        // being picked up by the local batch of a later row.
        if (!accountSends.empty()) {
            row.expect(accountSends.back().parameters);
            // The account's last call removes the stored copy.
            accountSends.back().completion(0, std::nullopt, true);
            dispatcher.runUntilIdle();
        } else {
            // The message is searched for by its identifier and not taken from the front, so other
            // messages left in the store at this priority do not matter. A device of nullopt is
            // used because this send goes to no paired device.
            auto held = unsent(static_cast<std::int32_t>(row.priority), std::nullopt);
            auto it = std::find_if(held.begin(), held.end(),
                                   [&](const auto& m) { return m->identifier() == identifier; });
            ASSERT_NE(it, held.end());
            row.expect((*it)->copySendParameters());
        }
    }
}

// A message for a paired device that is not the active one waits, whatever it asks; a full local
// queue with requireBluetooth first tells the client the daemon holds it.
TEST_F(SendRoadTest, HeldSendsAreStoredUnsentAndAFullQueueAnswersPersistedFirst) {
    // W1 is the active device, so this message has to wait for W2 even though it is urgent and
    // requires Bluetooth. It is stored under W2, and the client still hears 11 for it.
    SVXSendParameters p = parameters(kLocalAccount, 300, {"device:W2"});
    p.requireBluetooth = true;
    send(p);
    EXPECT_TRUE(accountSends.empty());
    ASSERT_EQ(unsent(300, "W2").size(), 1u);
    EXPECT_EQ(codes, (Codes{{11, false}}));

    codes.clear();
    // A limit of zero leaves the link without room for even one message at 200. The first 11 is
    // given because the queue is full and the second because the message has been stored, which is
    // why the same code is expected twice.
    local.setQueueLimitForPriority(200, 0);
    SVXSendParameters full = parameters(kLocalAccount, 200, {SVXDefaultPairedDevice});
    full.requireBluetooth = true;
    send(full);
    EXPECT_EQ(codes, (Codes{{11, false}, {11, false}}));
    // Forced out at once, after the admission check.
    ASSERT_EQ(accountSends.size(), 1u);
    EXPECT_EQ(accountSends[0].parameters.identifier, full.identifier);
}

// A client without the entitlement hears its refusal, with one line naming it, and no other client
// does; one over its budget hears nothing. Neither send is stored.
TEST_F(SendRoadTest, WithoutTheEntitlementTheClientIsRefusedAndOverBudgetItHearsNothing) {
    auto context = makeContext(kPrimaryAccount);
    // The entitlement can be true, as in makeContext(), or a list of names. This list does not
    // name the service, so the client is refused although it has an entitlement under the right
    // key.
    context->entitlements = Value::Dict{{kSVXMessagingEntitlement, Value(Value::Array{Value("com.other")})}};
    send(parameters(kPrimaryAccount, 300), context);
    EXPECT_EQ(codes, (Codes{{kSVXResponseNotEntitled, true}}));
    EXPECT_EQ(log.count("from client client (pid " + std::to_string(::getpid()) + ", uid " +
                        std::to_string(::geteuid())),
              1u);
    EXPECT_EQ(log.count("not entitled to send on the service"), 1u);
    // Once the client is gone, its refusal goes to nobody else: no client of the service that
    // launches on demand hears of it, and nothing stored under its identifier is cleaned up.
    clientPresent = false;
    send(parameters(kPrimaryAccount, 300), context);
    clientPresent = true;
    EXPECT_TRUE(launchUpdates.empty());
    codes.clear();
    // Over budget the send ends before it is stored and before any code goes out, so the log line
    // is the only trace of it. The codes were cleared just before, so an empty list here proves
    // the silence.
    withinBudget = false;
    send(parameters(kPrimaryAccount, 300));
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(accountSends.empty());
    EXPECT_TRUE(unsent(300, std::nullopt).empty());
    EXPECT_TRUE(log.contains("*** Over budget, failing sendMessage on service: com.orvale.primary"));
}

// The attached file is taken only when the client could hand it over itself, as a file of the
// daemon's own with mode 0600; each refusal is 22 with one line naming the client, and leaves the
// source where it was and no directory made for it.
TEST_F(SendRoadTest, AnAttachedFileMovesIntoTheMessagesDirectoryOrTheSendFailsWith22) {
    const auto home = platform::fornask::mobileUserDirectory();
    ASSERT_TRUE(home);
    // The client's directory lies beside the daemon's home, not in it, because a source inside the
    // daemon's own state is one of the refused cases below.
    const std::filesystem::path outside = platform::Roots::root() / "client";
    std::filesystem::create_directories(outside);
    ::chmod(outside.c_str(), 0700);
    // Creates the parent directories as well, so one helper can write both a client's file and a
    // file that already occupies the destination.
    auto file = [](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "attachment";
        return path;
    };
    // The source is a function and not a path, so each case lays out its files only when its turn
    // comes. Some cases also change the store or the destination directory while doing so.
    struct Case {
        const char* name;
        std::string identifier;
        std::function<std::filesystem::path()> source;
        bool moves;
        // What the client does to its file between the daemon's check and the move.
        std::function<void(const std::filesystem::path&)> beforeMove = nullptr;
        // What the daemon's volume has free; none: what it has.
        std::optional<std::uint64_t> available = std::nullopt;
        // The reason its refusal line gives; none: a failure, not a refusal.
        const char* refusal = nullptr;
    };
    // The target for the case that swaps its file for a link. If the move followed the link, this
    // file's content would end up in the message's directory.
    const std::filesystem::path secret = file(platform::Roots::root() / "secret.txt");
    const std::vector<Case> cases = {
        {"a client's own file", "M1", [&] { return file(outside / "a.txt"); }, true},
        {"the name exists at the destination for a stored message", "M2",
         [&] {
             // The stored message belongs to the local account while the send comes from the
             // primary one. The identifier M2 alone makes the existing file count as in use. Case
             // M5 has the same file in place but no stored message, and there the send goes
             // through.
             SVXSendParameters stored = parameters(kLocalAccount, 200);
             stored.identifier = "M2";
             hold(stored);
             file(*home / "Library/Sorvex/files/M2/b.txt");
             return file(outside / "b.txt");
         },
         false},
        // Left by a daemon killed before it stored the message: the send of it again goes.
        {"the name exists at the destination for no stored message", "M5",
         [&] {
             file(*home / "Library/Sorvex/files/M5/f.txt");
             return file(outside / "f.txt");
         },
         true},
        {"an identifier that climbs", "../x", [&] { return file(outside / "c.txt"); }, false},
        {"an identifier with a separator", "a/b", [&] { return file(outside / "d.txt"); }, false},
        {"a symbolic link", "M3",
         [&] {
             auto target = file(outside / "e.txt");
             std::filesystem::create_symlink(target, outside / "link.txt");
             return outside / "link.txt";
         },
         false, nullptr, std::nullopt, "reached through a symbolic link"},
        {"a file of the daemon's own state", "M4", [&] { return file(*home / "Library/Sorvex/state.db"); },
         false, nullptr, std::nullopt, "inside the daemon's own state"},
        {"a file swapped for a link after its check", "M6", [&] { return file(outside / "g.txt"); }, false,
         [&](const std::filesystem::path& source) {
             std::filesystem::remove(source);
             std::filesystem::create_symlink(secret, source);
         },
         std::nullopt, "it changed between its check and its copy"},
        {"a file with another link", "M7",
         [&] {
             // The file now has two names, so its link count is 2. After a move the client would
             // still hold the other name for a file that should be the daemon's alone.
             auto source = file(outside / "h.txt");
             std::filesystem::create_hard_link(source, outside / "h-again.txt");
             return source;
         },
         false, nullptr, std::nullopt, "it has more than one link"},
        {"a file the daemon's volume has no room for", "M8", [&] { return file(outside / "i.txt"); }, false,
         nullptr, kSVXAttachmentFreeSpaceReserve, "bytes free on the daemon's volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codes.clear();
        const std::filesystem::path source = c.source();
        SVXSendParameters p = parameters(kPrimaryAccount, 300);
        p.identifier = c.identifier;
        p.message = Value::Dict{{SVXMessageResourceTransferURLKey, Value(source.string())}};
        // The hook runs after the file was checked and just before it is moved, which is the only
        // moment at which the swap in M6 can be played. It captures locals of this loop by
        // reference, so it is removed again right after the send.
        platform::files::testing::setBeforeHandedOverFileMoves([&] {
            if (c.beforeMove)
                c.beforeMove(source);
        });
        // The expected place is files, then the identifier, then the name of the source: M1 gives
        // files/M1/a.txt. For "../x" the same expression points outside files, and the check below
        // covers that directory too.
        const std::filesystem::path moved = *home / "Library/Sorvex/files" / c.identifier / source.filename();
        // For M2 and M5 the directory is there before the send. A refused send is therefore
        // checked for leaving things as they were, not for the directory being absent.
        const bool directoryBefore = std::filesystem::exists(moved.parent_path());
        // Cleared after the source was laid out, so the counts of one line each cover this send
        // alone.
        log.clear();
        // M8 reports exactly the reserve as free, so the ten bytes of "attachment" would eat into
        // it and are refused. The setting is global and is taken back after the send, so the next
        // case sees the real volume again.
        platform::files::testing::setAvailableBytes(c.available);
        send(p);
        platform::files::testing::setAvailableBytes(std::nullopt);
        platform::files::testing::setBeforeHandedOverFileMoves(nullptr);
        if (c.moves) {
            EXPECT_EQ(codes, (Codes{{11, false}}));
            EXPECT_FALSE(std::filesystem::exists(source));
            EXPECT_TRUE(std::filesystem::is_regular_file(moved));
            struct stat st {};
            ASSERT_EQ(::stat(moved.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::stat(moved.c_str(), &st), 0);
            // Compared with 07777 and not 0777, so a set-user-ID, set-group-ID or sticky bit taken
            // over from the client's file would fail here too.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            ASSERT_FALSE(accountSends.empty());
            // The message that leaves carries the new path. The source no longer exists by now, so
            // the old path would lead nowhere.
            EXPECT_EQ(*(*accountSends.back().parameters.message)[SVXMessageResourceTransferURLKey].asString(),
                      moved.string());
        } else {
            EXPECT_EQ(codes, (Codes{{22, true}}));
            // symlink_status looks at the entry itself. For the cases where the source is a link,
            // the link must still be there, whatever it points to.
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(source)));
            EXPECT_EQ(std::filesystem::exists(moved.parent_path()), directoryBefore);
        }
        if (c.refusal) {
            EXPECT_EQ(log.count("file persistence - refusing file"), 1u);
            EXPECT_EQ(log.count(std::string("from client client (pid ") + std::to_string(::getpid())), 1u);
            EXPECT_EQ(log.count(c.refusal), 1u);
            EXPECT_FALSE(log.contains("file persistence - failed to move file"));
        }
    }
}

// A send the store would not keep (no destinations, or an account ID the intake emptied) ends
// with a last call before its attached file moves; each row differs in one input.
TEST_F(SendRoadTest, ASendTheStoreCannotKeepIsRefusedBeforeItsFileMoves) {
    const std::filesystem::path outside = platform::Roots::root() / "client";
    std::filesystem::create_directories(outside);
    struct Case {
        const char* name;
        std::int64_t priority;
        std::function<void(SVXSendParameters&)> adjust;
        std::int64_t code;
    };
    const Case cases[] = {
        {"no destinations, urgent", 300, [](SVXSendParameters& p) { p.destinations.clear(); }, 1},
        {"no destinations, non-urgent", 200, [](SVXSendParameters& p) { p.destinations.clear(); }, 1},
        {"no account ID", 300, [](SVXSendParameters& p) { p.accountUniqueID.clear(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codes.clear();
        SVXSendParameters p = parameters(kPrimaryAccount, c.priority);
        // Each case gets its own file, named after the identifier that parameters() made unique.
        // The adjustment comes later and touches only the destinations or the account ID.
        const std::filesystem::path source = outside / (*p.identifier + ".txt");
        std::ofstream(source) << "attachment";
        p.message = Value::Dict{{SVXMessageResourceTransferURLKey, Value(source.string())}};
        c.adjust(p);
        // The context is passed in because the last case has emptied the account ID, and the
        // default context could not be found by it. The codes tell the two reasons apart: 1 for no
        // destinations, 2 for no account ID.
        send(p, makeContext(kPrimaryAccount));
        EXPECT_EQ(codes, (Codes{{c.code, true}}));
        EXPECT_TRUE(std::filesystem::is_regular_file(source));
        EXPECT_TRUE(accountSends.empty());
    }
    EXPECT_EQ(rowsOnFile(), 0u);
    const auto home = platform::fornask::mobileUserDirectory();
    ASSERT_TRUE(home);
    // Not even the parent directory exists, which shows that the refusal came before the first
    // step of the move and not after a move that was undone.
    EXPECT_FALSE(std::filesystem::exists(*home / "Library/Sorvex/files"));
}

// A non-urgent send's file goes with its stored message: once the send ends, nothing of it stays.
TEST_F(SendRoadTest, TheFileOfANonUrgentSendGoesWithItsStoredMessage) {
    const std::filesystem::path source = platform::Roots::root() / "client" / "a.txt";
    std::filesystem::create_directories(source.parent_path());
    std::ofstream(source) << "attachment";
    // With the push connection up, the message leaves as soon as it is stored, so storedSends has
    // its entry when send() returns.
    pushConnected = true;
    SVXSendParameters p = parameters(kPrimaryAccount, 200);
    p.message = Value::Dict{{SVXMessageResourceTransferURLKey, Value(source.string())}};
    send(p);
    EXPECT_EQ(codes, (Codes{{0, true}, {11, false}}));
    ASSERT_EQ(storedSends.size(), 1u);
    ASSERT_TRUE(storedSends[0].guid);
    const auto home = platform::fornask::mobileUserDirectory();
    ASSERT_TRUE(home);
    const std::filesystem::path files = *home / "Library/Sorvex/files";
    // While the send is open, the file lies in a directory named after the stored message's guid.
    // The code 0 that the client already heard does not end the send; the completion below does.
    EXPECT_TRUE(std::filesystem::is_regular_file(files / *storedSends[0].guid / "a.txt"));
    storedSends[0].completion(0, std::nullopt, true);
    dispatcher.runUntilIdle();
    EXPECT_EQ(storedAfterRestart(kPrimaryAccount, std::nullopt), 0u);
    // The message's own directory has to go along with the file, since an empty directory left
    // behind would also make this fail. The files directory itself stays, as is_empty() throws for
    // a path that does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(files));
}

TEST_F(SendRoadTest, AFileOfAnotherUserIsRefused) {
    // Only root can give a file to another user, so without it the test cannot set up its case and
    // is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    const std::filesystem::path dir = platform::Roots::root() / "other";
    std::filesystem::create_directories(dir);
    const auto source = dir / "theirs.txt";
    std::ofstream(source) << "not yours";
    // File and directory belong to user 4242 with modes 0600 and 0700, and the client below is
    // user 4343. The client could neither enter the directory nor read the file itself, so the
    // daemon must not do it on its behalf even though the daemon runs as root here.
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chown(source.c_str(), 4242, 4242), 0);
    ::chmod(dir.c_str(), 0700);
    ::chmod(source.c_str(), 0600);
    SVXSendParameters p = parameters(kPrimaryAccount, 300);
    p.message = Value::Dict{{SVXMessageResourceTransferURLKey, Value(source.string())}};
    // The client is a process of another, unprivileged user.
    auto context = makeContext(kPrimaryAccount);
    platform::qlm::PeerIdentity peer;
    peer.pid = ::getpid();
    peer.uid = 4343;
    peer.gid = 4343;
    // send() is not used here, because it would name this process, and so root, as the client.
    queues.performBlockWithPriority(
        [&] { handler->sendMessageWithSendParameters(p, platform::qlm::MessageContext({}, peer), context); },
        300);
    dispatcher.runUntilIdle();
    EXPECT_EQ(codes, (Codes{{22, true}}));
    EXPECT_TRUE(std::filesystem::exists(source));
}

// ----- the store's answer ------------------------------------------------------------------------------

TEST_F(SendRoadTest, AnUrgentLocalMessageIsForwardedAfterAdmissionAndItsLastResponseDeletesIt) {
    send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
    ASSERT_EQ(admissionChecks.size(), 1u);
    EXPECT_EQ(admissionChecks[0].first, std::vector<std::string>{"budget.local"});
    ASSERT_EQ(accountSends.size(), 1u);
    EXPECT_EQ(codes, (Codes{{11, false}}));
    // An answer that is not the last one is passed on to the client and leaves the stored copy
    // alone. Only the call with true deletes it, so a restart between the two would still find the
    // message.
    accountSends[0].completion(5, std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 1u);
    accountSends[0].completion(0, std::nullopt, true);
    dispatcher.runUntilIdle();
    EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    EXPECT_EQ(codes, (Codes{{11, false}, {5, false}, {0, true}}));
    EXPECT_TRUE(log.contains("Deleting sent outgoing message with guid ID-1? YES"));
}

// A stored send is on its way while its commit syncs; its client hears that it was persisted, and
// every later news of it, only once that sync has returned. A copy whose sync fails is never
// reported persisted; the send's own end still reaches the client.
TEST_F(SendRoadTest, AStoredSendLeavesWhileItsCommitSyncsAndItsClientHearsOfItOnlyAfterTheSync) {
    // A first send makes the store's file, whose set-up syncs on its own.
    send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
    ASSERT_EQ(accountSends.size(), 1u);
    accountSends[0].completion(0, std::nullopt, true);
    dispatcher.runUntilIdle();
    // The second round lets one log sync fail. The message leaves and ends just as in the first
    // round, and only the 11 is absent, because it would claim a copy that never reached the disk.
    for (const bool diskFails : {false, true}) {
        SCOPED_TRACE(diskFails ? "the sync fails" : "the disk syncs");
        accountSends.clear();
        codes.clear();
        syncsAtNews.clear();
        syncsAtAccountSend.clear();
        if (diskFails)
            disk.failNextLogSyncs(1);
        // Taken right before the send, so both comparisons below concern this message only: an
        // equal count means that it left before its sync, and a higher one that the news came
        // after it.
        const int before = disk.logSyncs();
        send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
        ASSERT_EQ(accountSends.size(), 1u);
        EXPECT_EQ(syncsAtAccountSend, std::vector<int>{before}) << "the send waited for the sync";
        EXPECT_EQ(codes, (diskFails ? Codes{} : Codes{{11, false}}));
        if (!diskFails) {
            EXPECT_GT(syncsAtNews.at(0), before) << "persisted before the sync";
        }
        accountSends[0].completion(0, std::nullopt, true);
        dispatcher.runUntilIdle();
        EXPECT_EQ(codes.back(), (std::pair<std::int64_t, bool>{0, true}));
        EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    }
}

// Through the account's own send: the local link delivers to the paired device, the client hears 11
// and then the account's last response, and the stored copy goes.
TEST_F(SendRoadTest, AnUrgentLocalMessageReachesThePairedDeviceThroughTheAccountsOwnSend) {
    productionSend = true;
    // The link must know W1 before the send, and the map is set on the main queue. The outcome
    // after it answers the request with a delivery, so the account's own send reaches its last
    // call without the test running a completion.
    onMain([&] { local.setDeviceUniqueIDToHzqUUID({{kDevice, "U1"}}); });
    local.setOutcomeForDevice(SVXDeviceDefaultPairedDeviceUniqueID, SVXUTunDeliveryOutcome::Delivered);
    std::vector<SVXUTunSendDataRequest> requests;
    // The observer writes into a vector of this test, so it is taken off again below, before that
    // vector goes out of scope and while the link lives on.
    local.setRequestObserverForTesting([&](const SVXUTunSendDataRequest& r) { requests.push_back(r); });
    std::shared_ptr<SVXDAccountSendMessageContext> context;
    onMain([&] {
        // Made by the account's own function and not by makeContext(), so the real send finds the
        // context it expects. The entitlement and the listener are added by hand, as the handler
        // checks the first and names the second in its log.
        context = SVXDAccountSend::newSendMessageContext(
            *accounts.at(kLocalAccount),
            [](const std::shared_ptr<SVXDService>&, std::int64_t) { return nullptr; });
        context->entitlements = Value::Dict{{kSVXMessagingEntitlement, Value(true)}};
        context->listenerID = Value("client");
    });
    SVXSendParameters p = parameters(kLocalAccount, 300, {SVXDefaultPairedDevice});
    p.encryptPayload = true;
    p.data = Value::Data{'d', 'a', 't', 'a'};
    p.message.reset();
    send(p, context);
    local.setRequestObserverForTesting(nullptr);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].priority, 300);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), (std::pair<std::int64_t, bool>{11, false}));
    EXPECT_EQ(codes.back(), (std::pair<std::int64_t, bool>{0, true}));
    EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    EXPECT_TRUE(log.contains("Deleting sent outgoing message with guid ID-1? YES"));
}

TEST_F(SendRoadTest, ADefaultLocalMessageStartsABatchOfTheAccountsWaitingMessages) {
    // The held message is ID-1 and the new one ID-2. Sending the second at default priority starts
    // a batch for the account, which takes both in the order they were stored. Afterwards both
    // count as sent, so unsent() is empty although neither has been answered.
    hold(parameters(kLocalAccount, 200));
    send(parameters(kLocalAccount, 200, {SVXDefaultPairedDevice}));
    ASSERT_EQ(accountSends.size(), 2u);
    EXPECT_EQ(accountSends[0].parameters.identifier, "ID-1");
    EXPECT_EQ(accountSends[1].parameters.identifier, "ID-2");
    EXPECT_TRUE(unsent(200).empty());
}

// The link had no room when the message was prepared and has some by the time the store answers.
TEST_F(SendRoadTest, AnUrgentLocalMessageNotSentNowTriggersTheUrgentReplayWhenThereIsRoom) {
    // Only the first check answers no. The message is therefore stored as not to be sent now, and
    // the next check asks the link, which has room and so starts the replay.
    spaceScript = {false};
    send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
    EXPECT_TRUE(log.contains("Handling Space Becoming available for urgent local messages"));
    // The account's batch took the message first; the walk of its class finds nothing left.
    EXPECT_EQ(accountSends.size(), 1u);
    EXPECT_TRUE(
        log.contains("_processLocalMessagesWithAccountUUIDs with number of accountUUIDs 0 priority URGENT "
                     "class Class C"));
}

TEST_F(SendRoadTest, AnExceptionInTheAccountsSendGivesOneResponse10AndDeletesTheMessage) {
    // The message is already stored when the transport throws, so 11 comes first. The exception is
    // then turned into one last answer, 10, and the copy is deleted, so that a restart does not
    // try the same send again.
    accountThrows = true;
    send(parameters(kPrimaryAccount, 300));
    EXPECT_EQ(codes, (Codes{{11, false}, {10, true}}));
    EXPECT_TRUE(log.contains("Exception caught forwarding to account: transport fell over"));
    EXPECT_TRUE(log.contains("Simulated crash report: transport fell over"));
    EXPECT_TRUE(log.contains("Deleting sent outgoing message with guid ID-1 after exception"));
}

// ----- local batches ------------------------------------------------------------------------------------

TEST_F(SendRoadTest, ABatchSendsTheOldestTenOrFewerBySizeAndAnOversizedOneStillGoes) {
    struct Case {
        const char* name;
        int waiting;
        std::size_t bytes;
        std::size_t expected;
    };
    // Three sides of the limits. Of fifteen small ones, ten go by count. Of three with 1,048,576
    // bytes each, two go by size, as 2,097,152 bytes still fit and 3,145,728 do not. The single
    // one of 3,000,000 bytes goes alone, or it would block the queue for good.
    for (const Case c : {Case{"fifteen small", 15, 10, 10}, Case{"three of a megabyte", 3, 1048576, 2},
                         Case{"one too large", 1, 3000000, 1}}) {
        SCOPED_TRACE(c.name);
        accountSends.clear();
        for (int i = 0; i < c.waiting; ++i)
            hold(parameters(kLocalAccount, 200), c.bytes);
        auto context = makeContext(kLocalAccount);
        queues.performBlockWithPriority(
            [&] { handler->sendLocalDeliveryMessagesForAccountUUID(kLocalAccount, context, 200, 0); }, 200);
        dispatcher.runUntilIdle();
        ASSERT_EQ(accountSends.size(), c.expected);
        for (auto& s : accountSends)
            s.completion(0, std::nullopt, true);
        dispatcher.runUntilIdle();
        // A message from a batch has no requesting client any more, so each last answer goes to
        // the launch-on-demand clients: one update for each message sent.
        EXPECT_EQ(launchUpdates.size(), c.expected);
        launchUpdates.clear();
        // What was not sent waits; drain it for the next case.
        for (const auto& m : unsent(200))
            stores.getOrCreateMessageStoreForDataProtectionClass(0)->deleteOutgoingMessageWithGUID(
                m->guid(), std::nullopt);
        dispatcher.runUntilIdle();
    }
}

// Feedback goes to the launch-on-demand clients of the topic, except a switch failure of a service
// that fails silently; the message goes either way.
TEST_F(SendRoadTest, ABatchMessagesFeedbackIsBroadcastUnlessItFailsSilentlyOnASwitch) {
    // The order of the two rounds matters. The log is not cleared between them, so the line about
    // silent failing must first be found absent and only then present.
    for (const bool silently : {false, true}) {
        SCOPED_TRACE(silently);
        accountSends.clear();
        launchUpdates.clear();
        hold(parameters(kLocalAccount, 200));
        auto context = makeContext(kLocalAccount);
        context->silentlyFailMessagesOnSwitch = silently;
        queues.performBlockWithPriority(
            [&] { handler->sendLocalDeliveryMessagesForAccountUUID(kLocalAccount, context, 200, 0); }, 200);
        dispatcher.runUntilIdle();
        ASSERT_EQ(accountSends.size(), 1u);
        // The first answer with code 24 is not the last, so it neither reaches a client nor
        // touches the stored copy. The same code as the last call does both, or only the second
        // when the service fails silently.
        accountSends[0].completion(24, platform::Error(SVXDAccountSend::SVXSendErrorDomain, 24), false);
        EXPECT_TRUE(launchUpdates.empty());  // not the last call
        accountSends[0].completion(24, platform::Error(SVXDAccountSend::SVXSendErrorDomain, 24), true);
        dispatcher.runUntilIdle();
        EXPECT_EQ(launchUpdates.size(), silently ? 0u : 1u);
        EXPECT_EQ(log.contains("Silently failing com.orvale.local messages due to watch switch"), silently);
        EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    }
}

// A kill right after a client heard its send finished must not find the stored copy to send again:
// on each road the copy is off the file before the news goes out.
TEST_F(SendRoadTest, TheStoredCopyIsGoneBeforeAnyClientHearsTheSendFinished) {
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Road> roads = {
        {"an urgent local send",
         [&] {
             send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
             ASSERT_EQ(accountSends.size(), 1u);
             accountSends[0].completion(0, std::nullopt, true);
         }},
        {"a local batch",
         [&] {
             hold(parameters(kLocalAccount, 200));
             auto context = makeContext(kLocalAccount);
             queues.performBlockWithPriority(
                 [&] { handler->sendLocalDeliveryMessagesForAccountUUID(kLocalAccount, context, 200, 0); },
                 200);
             dispatcher.runUntilIdle();
             ASSERT_EQ(accountSends.size(), 1u);
             accountSends[0].completion(0, std::nullopt, true);
         }},
        {"a send the account's transport threw on",
         [&] {
             // The switch is on only for this send, so nothing that runs later meets the throwing
             // transport. No completion is run here: the handler itself ends the send after the
             // exception.
             accountThrows = true;
             send(parameters(kLocalAccount, 300, {SVXDefaultPairedDevice}));
             accountThrows = false;
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        accountSends.clear();
        storedAtLastNews.clear();
        road.run();
        dispatcher.runUntilIdle();
        // Exactly one entry is expected, so the end must be told once, and its value 0 means that
        // the file held no outgoing row at that moment. For the batch the entry comes from the
        // broadcast, for the urgent send from the requesting client.
        EXPECT_EQ(storedAtLastNews, std::vector<std::size_t>{0});
        EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    }
}

// ----- local flow control ----------------------------------------------------------------------------

TEST_F(SendRoadTest, SpaceCallbacksFanOutOverPrioritiesAndClassesInOrder) {
    // A callback for one priority and one class asks for just that pair. Without any lists, as
    // below, the change spreads over 200 and then 100, each with the classes 1, 0 and 2 in that
    // order. Priority 300 is not part of this fan-out.
    onMain([&] { handler->deliveryControllerHasSpaceforNonUrgentMessages(200, 1); });
    EXPECT_EQ(spaceChecks, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{200, 1}}));
    spaceChecks.clear();
    onMain([&] {
        handler->resourceAvailabilityChangedForIdentifiers(std::nullopt, std::nullopt, std::nullopt);
    });
    EXPECT_EQ(spaceChecks, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                               {200, 1}, {200, 0}, {200, 2}, {100, 1}, {100, 0}, {100, 2}}));
}

TEST_F(SendRoadTest, WithoutSpaceTheStoreIsNotAskedAndNoWalkStarts) {
    // The lists narrow the change to one priority and one class, and the limit of zero refuses
    // that pair. The two log lines that must not appear belong to the steps after the room check.
    local.setQueueLimitForPriority(200, 0);
    onMain([&] {
        handler->resourceAvailabilityChangedForIdentifiers(std::nullopt, std::vector<std::int64_t>{200},
                                                           std::vector<std::int64_t>{0});
    });
    EXPECT_TRUE(log.contains("No space in local delivery queues for these messages."));
    EXPECT_FALSE(log.contains("AccountUUIDs with pending"));
    EXPECT_FALSE(log.contains("_processLocalMessagesWithAccountUUIDs"));
}

// A local send the link had taken when the daemon was killed is offered again at the next start,
// also one that bypasses the budget (no change of availability offers that one); each goes once.
TEST_F(SendRoadTest, AtStartTheLocalSendsClaimedBeforeAKillGoAgainOnce) {
    // The urgent replay of the start finds no internet accounts.
    auto c = collaborators();
    // The common set has no entry for accounts by type, but the start asks for them. The old
    // handler is replaced by one made with the extended set.
    c.accountsWithType = [](std::int64_t) { return std::vector<std::shared_ptr<SVXDAccount>>{}; };
    handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, std::move(c));
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass);
        accountSends.clear();
        SVXSendParameters p = parameters(kLocalAccount, 200);
        p.bypassVennic = bypass;
        const std::string guid = *p.identifier;
        hold(p);
        // Marks the held message as sent, the state a kill leaves behind when the link had already
        // taken it. Without the work done at start, such a row would not be offered again, since
        // the batches look for unsent ones.
        stores.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassC)
            ->markOutgoingMessageWithGUID(guid, true);
        dispatcher.runUntilIdle();
        onMain([&] { handler->processStoredMessagesIncludingClassD(true); });
        ASSERT_EQ(accountSends.size(), 1u);
        EXPECT_EQ(accountSends[0].parameters.identifier, guid);
        accountSends[0].completion(0, std::nullopt, true);
        dispatcher.runUntilIdle();
        EXPECT_EQ(storedAfterRestart(kLocalAccount, kDevice), 0u);
    }
}

TEST_F(SendRoadTest, AWalkSkipsAccountsThatAreGoneAndHandlesTheRest) {
    hold(parameters(kLocalAccount, 200));
    onMain([&] {
        // "gone" is not in the map at all, while P1 exists but belongs to the primary service, and
        // the walk passes over both. L1 comes last, so its send proves that the two before it did
        // not stop the walk.
        handler->processLocalMessagesWithAccountUUIDs(
            std::make_shared<std::vector<std::string>>(
                std::vector<std::string>{"gone", kPrimaryAccount, kLocalAccount}),
            200, 0);
    });
    EXPECT_TRUE(log.contains("Skipping invalid accountUUID gone for account"));
    EXPECT_TRUE(log.contains("Skipping invalid accountUUID P1 for account"));
    ASSERT_EQ(accountSends.size(), 1u);
    EXPECT_TRUE(log.contains("No pending non-urgent local messages to send, returning"));
}

TEST_F(SendRoadTest, ARefusedAccountIsCheckedAgainWithItsMessagesOwnIdentifiers) {
    SVXSendParameters held = parameters(kLocalAccount, 200);
    held.vennicIdentifiersOverride = std::vector<std::string>{"budget.own"};
    hold(held);
    for (const bool overrideAllowed : {false, true}) {
        SCOPED_TRACE(overrideAllowed);
        admissionChecks.clear();
        accountSends.clear();
        // Both rounds refuse the service's "budget.local", which leads to the second check with
        // the message's own identifiers. The first round refuses that as well and the message
        // stays stored, so the second round can use the same one.
        admission = [overrideAllowed](const std::vector<std::string>& values) {
            return overrideAllowed && values == std::vector<std::string>{"budget.own"};
        };
        onMain([&] {
            handler->processLocalMessagesWithAccountUUIDs(
                std::make_shared<std::vector<std::string>>(std::vector<std::string>{kLocalAccount}), 200, 0);
        });
        ASSERT_EQ(admissionChecks.size(), 2u);
        EXPECT_EQ(admissionChecks[0].first, std::vector<std::string>{"budget.local"});
        EXPECT_EQ(admissionChecks[1].first, std::vector<std::string>{"budget.own"});
        EXPECT_EQ(accountSends.size(), overrideAllowed ? 1u : 0u);
        EXPECT_TRUE(log.contains("No pending non-urgent local messages to send, returning"));
    }
}

TEST_F(SendRoadTest, UrgentSpaceWithAnEmptyListDoesNothingAndWithNoneWalksAllThreeClasses) {
    // An empty list means no class and starts nothing, while nullopt means no restriction and
    // walks classes A, C and D. Mixing the two up would turn a callback about nothing into a full
    // replay.
    onMain([&] {
        handler->handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
            std::vector<std::int64_t>{});
    });
    EXPECT_FALSE(log.contains("_processLocalMessagesWithAccountUUIDs"));
    onMain([&] {
        handler->handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(std::nullopt);
    });
    for (const char* c : {"Class A", "Class C", "Class D"})
        EXPECT_TRUE(log.contains(std::string("priority URGENT class ") + c)) << c;
}

// ----- admission -----------------------------------------------------------------------------------------

TEST_F(SendRoadTest, AdmissionAnswersOnceAndUrgentAndBypassNeverWait) {
    // The second part of each expected question tells whether a completion came with it. The
    // urgent row has false there: the question is still asked, but nothing waits for its answer.
    struct Case {
        const char* name;
        std::int64_t priority;
        bool bypass;
        std::optional<std::vector<std::string>> override;
        std::vector<std::pair<std::vector<std::string>, bool>> asked;  // values, with a completion
    };
    const std::vector<Case> cases = {
        {"bypass", 200, true, std::nullopt, {}},
        {"urgent", 300, false, std::nullopt, {{{"budget.local"}, false}}},
        {"an override replaces", 200, false, std::vector<std::string>{"own"}, {{{"own"}, true}}},
        {"an empty override does not", 200, false, std::vector<std::string>{}, {{{"budget.local"}, true}}},
    };
    // Everything is refused, so an answer of true can only come from a rule that does not depend
    // on the admission service.
    admission = [](const auto&) { return false; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admissionChecks.clear();
        SVXSendParameters p = parameters(kLocalAccount, c.priority);
        p.bypassVennic = c.bypass;
        p.vennicIdentifiersOverride = c.override;
        std::vector<bool> answers;
        platform::Queue& queue = queues.queueForPriority(c.priority);
        queue.async([&] {
            handler->performVennicCheckAndSendForServiceIdentifier(
                "com.orvale.local", {"budget.local"}, p, std::nullopt, queue,
                [&](bool allowed) { answers.push_back(allowed); });
        });
        dispatcher.runUntilIdle();
        EXPECT_EQ(admissionChecks, c.asked);
        // Exactly one answer is given in each case. It is true for a bypass, which asks nobody,
        // and for priority 300, which asks but goes on regardless. The other two get the refusal.
        EXPECT_EQ(answers, std::vector<bool>{c.bypass || c.priority == 300});
    }
    onMain([&] {
        // Only the last of the three can be bulked: the first is urgent and the second belongs to
        // a local service.
        EXPECT_FALSE(handler->canBulkMessageWithParameters(parameters(kPrimaryAccount, 300)));
        EXPECT_FALSE(handler->canBulkMessageWithParameters(parameters(kLocalAccount, 200)));
        EXPECT_TRUE(handler->canBulkMessageWithParameters(parameters(kPrimaryAccount, 200)));
    });
}

// ----- non-urgent internet sends --------------------------------------------------------------------

Value window(Value start, Value end, Value probability) {
    // A null argument leaves its key out altogether, which is how the tests build a window that is
    // not fully defined.
    Value::Dict w;
    if (!start.isNull())
        w["start-time"] = start;
    if (!end.isNull())
        w["end-time"] = end;
    if (!probability.isNull())
        w["probability"] = probability;
    return Value(std::move(w));
}

// The manual clock starts at 6:13:20 UTC (22,400 s into the day).
TEST_F(SendRoadTest, WindowsDecideTheDieRollAndEveryRollRecordsItsTime) {
    // 6 h, 13 min and 20 s make 21,600 + 780 + 20 = 22,400. The windows from 20,000 to 23,000 in
    // the table contain this second, so moving the clock's start would break every row that
    // expects to be inside.
    const std::int32_t start = SVXDaemonMessageHandler::currentSecondsIntoDay();
    ASSERT_EQ(start, 22400);
    // Only the two rows with a probability of one half script a number: 0x10 is close to the
    // bottom of the 32-bit range and passes, 0xFFFFFFFF is the very top and fails. With 0 or 1 the
    // result does not depend on the number, so those rows need none.
    struct Case {
        const char* name;
        Value windows;
        std::vector<std::uint32_t> script;
        double probability;
        bool canSend;
    };
    const std::vector<Case> cases = {
        {"no windows", Value(), {}, 1.0, true},
        {"not a list", Value("junk"), {}, 1.0, true},
        {"inside, half, low roll",
         Value(Value::Array{window(Value(20000), Value(23000), Value(0.5))}),
         {0x10},
         0.5,
         true},
        {"inside, half, high roll",
         Value(Value::Array{window(Value(20000), Value(23000), Value(0.5))}),
         {0xFFFFFFFFu},
         0.5,
         false},
        {"above one counts as one",
         Value(Value::Array{window(Value(20000), Value(23000), Value(1.7))}),
         {},
         1.0,
         true},
        {"below zero counts as zero",
         Value(Value::Array{window(Value(20000), Value(23000), Value(-0.2))}),
         {},
         0.0,
         false},
        {"start after end never matches",
         Value(Value::Array{window(Value(23000), Value(20000), Value(0.0))}),
         {},
         1.0,
         true},
        {"an incomplete window is skipped, the next decides",
         Value(Value::Array{Value(3), window(Value(20000), Value(23000), Value()),
                            window(Value(20000), Value(23000), Value(0.0))}),
         {},
         0.0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows = c.windows;
        platform::RandomSource::setScriptForTesting(c.script);
        // The handler remembers when it last rolled, and a second roll in the same window has no
        // chance. A new handler for each case starts without that memory.
        handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, collaborators());
        onMain([&] {
            // The probability is read before the roll, because the roll records its time and would
            // bring the probability down to 0 for the rest of the window.
            EXPECT_DOUBLE_EQ(handler->nonUrgentInternetSendProbabilityForCurrentWindow(), c.probability);
            EXPECT_EQ(handler->rollDieForNonUrgentInternetSend(), c.canSend);
            EXPECT_EQ(handler->nonUrgentInternetLastAttempt(), start);
        });
    }
    EXPECT_TRUE(log.contains("Non-urgent internet send probability window is not fully defined"));
    // A second roll in a window that already had one fails.
    windows = Value(Value::Array{window(Value(20000), Value(23000), Value(1.0))});
    handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, collaborators());
    onMain([&] {
        EXPECT_TRUE(handler->rollDieForNonUrgentInternetSend());
        EXPECT_DOUBLE_EQ(handler->nonUrgentInternetSendProbabilityForCurrentWindow(), 0.0);
        EXPECT_FALSE(handler->rollDieForNonUrgentInternetSend());
    });
}

TEST_F(SendRoadTest, TwoCombinableMessagesBecomeOneBulkedSendUnderTheBudgetTimer) {
    // Both messages are stored while the push connection is down, so they are still waiting
    // together when the batch starts and can be combined.
    for (int i = 0; i < 2; ++i) {
        SVXSendParameters p = parameters(kPrimaryAccount, 200);
        send(p);
    }
    EXPECT_TRUE(storedSends.empty());  // no push connection yet
    pushConnected = true;
    onMain([&] { handler->processOutgoingNonUrgentInternetMessages(); });
    ASSERT_EQ(storedSends.size(), 1u);
    ASSERT_TRUE(storedSends[0].bulked);
    EXPECT_EQ(storedSends[0].bulked->size(), 2u);
    EXPECT_TRUE(unsent(200, std::nullopt).empty());  // both marked sent
    // The batch armed the 30-minute timer: no budget until 60 s before it fires.
    onMain([&] { EXPECT_FALSE(handler->hasNonUrgentInternetSendingBudget()); });
    // The combined send has a single completion, and its last call must delete the stored copies
    // of both messages.
    storedSends[0].completion(0, std::nullopt, true);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Deleting non-urgent internet outgoing combinedMessage with guid"));
    EXPECT_EQ(storedAfterRestart(kPrimaryAccount, std::nullopt), 0u);
    // 50 s are left on the timer, which is inside the last 60 s, so the budget is open again
    // although the timer has not fired.
    dispatcher.advance(1800 - 50);
    onMain([&] { EXPECT_TRUE(handler->hasNonUrgentInternetSendingBudget()); });
    // 50 s before the timer, a new message's batch goes and arms a fresh 30-minute timer.
    send(parameters(kPrimaryAccount, 200));
    EXPECT_EQ(storedSends.size(), 2u);
    onMain([&] { EXPECT_FALSE(handler->hasNonUrgentInternetSendingBudget()); });
    // The new timer still has 70 s to run, ten more than the margin, so there is no budget yet.
    // The first timer would have fired long before this, so this also shows that the batch really
    // started a new one.
    dispatcher.advance(1800 - 70);
    onMain([&] { EXPECT_FALSE(handler->hasNonUrgentInternetSendingBudget()); });
}

// Local services' messages are left to the local link: they stay stored unsent, and a batch of
// nothing else arms no timer.
TEST_F(SendRoadTest, TheNonUrgentBatchLeavesLocalServicesMessagesAlone) {
    hold(parameters(kLocalAccount, 200));
    pushConnected = true;
    onMain([&] {
        handler->processOutgoingNonUrgentInternetMessages();
        EXPECT_TRUE(handler->hasNonUrgentInternetSendingBudget());
    });
    EXPECT_TRUE(storedSends.empty());
    EXPECT_EQ(unsent(200).size(), 1u);
    EXPECT_FALSE(log.contains("Reduced outgoing non-urgent internet messages"));
}

// A batch message whose account is gone is deleted from whichever class store holds it.
TEST_F(SendRoadTest, TheNonUrgentBatchDeletesAGoneAccountsMessagesFromEveryClassStore) {
    // One message of the same account is stored in each class, with a guid that carries the class
    // number. Each store is then checked for itself, so a clean-up that reached only the class C
    // store would fail for the others.
    const SVXDataProtectionClass classes[] = {kSVXDataProtectionClassA, kSVXDataProtectionClassC,
                                              kSVXDataProtectionClassD};
    for (SVXDataProtectionClass c : classes)
        testing::storeUnsentOutgoingMessage(
            stores, queues, dispatcher,
            testing::unsentOutgoingParameters("GONE", 200, "GONE-" + std::to_string(c), std::nullopt), c);
    pushConnected = true;
    onMain([&] { handler->processOutgoingNonUrgentInternetMessages(); });
    EXPECT_TRUE(log.contains("No account found for ID: GONE - can't send"));
    EXPECT_TRUE(storedSends.empty());
    for (SVXDataProtectionClass c : classes)
        EXPECT_EQ(storedAfterRestart("GONE", std::nullopt, c), 0u) << "class " << c;
}

TEST_F(SendRoadTest, TheKeyedQueueRunsOneItemPerKeyInOrderAndEndsAnItemAtItsTimeOut) {
    std::vector<std::string> ran;
    std::function<void()> firstDone;
    onMain([&] {
        handler->enqueueBlock(
            [&](std::function<void()> done) {
                ran.push_back("a1");
                // Keeping done without calling it holds the key "a" busy. So a2 waits although it
                // was queued before b1, and b1 runs because its key is another one. The clock does
                // not move here, so the time-out of 10 s plays no part.
                firstDone = done;
            },
            10, "a");
        handler->enqueueBlock(
            [&](std::function<void()> done) {
                ran.push_back("a2");
                done();
            },
            10, "a");
        handler->enqueueBlock(
            [&](std::function<void()> done) {
                ran.push_back("b1");
                done();
            },
            10, "b");
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1"}));
    firstDone();
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2"}));
    // An item that never calls done ends at its time-out.
    onMain([&] {
        // This item ignores its done callback. Only the advance of 5 s, its own time-out, frees
        // the key and lets a4 run.
        handler->enqueueBlock([&](std::function<void()>) { ran.push_back("a3"); }, 5, "a");
        handler->enqueueBlock(
            [&](std::function<void()> done) {
                ran.push_back("a4");
                done();
            },
            5, "a");
    });
    EXPECT_EQ(ran.back(), "a3");
    dispatcher.advance(5);
    EXPECT_EQ(ran.back(), "a4");
}

// ----- what the log shows ------------------------------------------------------------------------------

// A peer device's push token is its address at the push broker: no line of the road shows it, while
// each line still names where the send goes, the other destinations as they are.
TEST_F(SendRoadTest, NoLineOfTheRoadShowsAPeerDevicesPushToken) {
    // The step of 37 is odd, so all 32 bytes differ from one another. A piece of the token that
    // slipped into a line cannot then be mistaken for a run of equal bytes.
    Value::Data token(32);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(0x5C + 37 * i);
    const std::vector<std::string> mixed = {platform::SVXTokenURIForToken(token, "mailto:peer@example.com"),
                                            "tel:+15550100"};
    struct Road {
        const char* name;
        std::function<void()> drive;
        std::vector<const char*> lines;
    };
    // The order of the roads matters, because the switches they set stay on: pushConnected from
    // the second road on, and productionSend in the last one, where no later road needs its sends
    // recorded.
    const std::vector<Road> roads = {
        {"urgent, to the account",
         [&] { send(parameters(kPrimaryAccount, 300, mixed)); },
         {"Daemon sending message with priority URGENT", "account P1 sendMessage: "}},
        {"non-urgent, stored and sent bulked",
         [&] {
             send(parameters(kPrimaryAccount, 200, mixed));
             send(parameters(kPrimaryAccount, 200, mixed));
             pushConnected = true;
             onMain([&] { handler->processOutgoingNonUrgentInternetMessages(); });
         },
         {"non-urgent message has been persisted.", "sendNonUrgentInternetMessage: bulked: 2"}},
        {"local, in the account's batch",
         [&] {
             // The held message carries the mixed destinations, and the send after it only sets
             // off the batch that takes it along. That way the batch's own log line has to
             // describe the destinations of a stored message.
             hold(parameters(kLocalAccount, 200, mixed));
             send(parameters(kLocalAccount, 200, {SVXDefaultPairedDevice}));
         },
         {"_sendLocalDeliveryMessagesForAccountUUID with data size"}},
        {"through the account's own send",
         [&] {
             productionSend = true;
             send(parameters(kPrimaryAccount, 300, mixed));
         },
         {"toDestinations"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Cleared for every road, so each must write its expected lines itself, and the masked
        // token and the phone number must show up in its own part of the log.
        log.clear();
        road.drive();
        EXPECT_EQ(platform::lineShowingToken(log, token), std::nullopt);
        for (const char* line : road.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_TRUE(log.contains("token:<32 bytes>/mailto:peer@example.com"));
        EXPECT_TRUE(log.contains("tel:+15550100"));
    }
}

}  // namespace
}  // namespace svx
