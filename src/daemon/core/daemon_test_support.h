// Pieces shared by the tests of the daemon object: neighbours that do nothing but note what the
// listener table asks of them, a daemon with its own test objects on the manual dispatcher, an
// entitlement registry entry for the test program, and a client of the grant service.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/qlm_broadcaster.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "protocol/daemon_protocol.h"

namespace svx::daemontest {

// Neighbours that do nothing, except note the calls the listener table makes.
class QuietNeighbours : public SVXDaemonNeighbours {
  public:
    void bringUpRestrictions() override {}
    void bringUpLocalLinkController() override {}
    void bringUpRegistrationController() override {}
    void loadStoredAccounts() override {}
    void setUpDeviceHeartbeat() override {}
    void bringUpPairingManager() override {}
    void bringUpEncryptionController() override {}
    void bringUpSessionController() override {}
    void bringUpCurrentDevice() override {}
    // Set: the stores' files stay "opening" until the test runs pendingStorePreparation.
    bool holdStorePreparation = false;
    std::function<void()> pendingStorePreparation;
    void prepareMessageStores(std::function<void()> whenPrepared) override {
        if (holdStorePreparation) {
            pendingStorePreparation = std::move(whenPrepared);
        } else {
            whenPrepared();
        }
    }
    bool migratorUp = false;
    void bringUpMessageStoreMigrator() override { migratorUp = true; }
    // What an earlier run's clients took, handed out on each ask (counted).
    std::vector<std::pair<std::string, bool>> takenEarlier;
    int takenEarlierAsked = 0;
    std::vector<std::pair<std::string, bool>> incomingMessageIDsTakenEarlier() override {
        ++takenEarlierAsked;
        return takenEarlier;
    }
    void makeDaemonLocalDeliveryDelegate(const std::shared_ptr<SVXDaemon>&) override {}
    // The push messages handed to the remote incoming road: (message, topic, sender ID).
    struct IncomingRemoteMessage {
        platform::Value::Dict message;
        std::string topic;
        std::string fromID;
    };
    std::vector<IncomingRemoteMessage> incomingRemoteMessages;
    void processIncomingRemoteMessage(const platform::Value::Dict& message, const std::string& topic,
                                      const std::string& fromID) override {
        incomingRemoteMessages.push_back({message, topic, fromID});
    }
    void addIDQueryCompletionBlock(IDQueryCompletionBlock block, const std::string&) override {
        idQueryCompletionBlock = std::move(block);
    }
    void removeIDQueryCompletionBlock(const std::string&) override { idQueryCompletionBlock = nullptr; }
    void logRegistrationCenterState() override {}
    void logPublicKeyStorageState() override {}
    void clearPeerIDCache() override {}
    void clearPublicKeyCache() override {}
    void clearIDStatusCache() override {}
    void reloadLocalLinkSettings() override {}
    void admissionPolicyChangedForTopic(const std::optional<std::string>&, bool) override {}
    void cleanupOutgoingMessageDatabase() override {}
    void processStoredMessagesIncludingClassD(bool) override {}
    void processOutgoingNonUrgentInternetMessages() override {}
    void resourceAvailabilityChangedForIdentifiers(const std::optional<std::vector<std::string>>&,
                                                   const std::optional<std::vector<std::int64_t>>&,
                                                   const std::optional<std::vector<std::int64_t>>&) override {
    }

    std::optional<std::string> currentDeviceIdentifier() override { return deviceIdentifier; }
    std::optional<std::string> activePairedDeviceUniqueID() override { return activeDeviceUniqueID; }
    void cleanupSessionsForClient(const std::string& listenerID) override {
        calls.push_back("cleanupSessionsForClient " + listenerID);
        if (throwOnSessionCleanup) {
            throw std::runtime_error("session clean-up failed");
        }
    }
    void cleanupSocketsForClient(const std::string& listenerID) override {
        calls.push_back("cleanupSocketsForClient " + listenerID);
    }
    void proximityClientInstancesRemoved() override { calls.push_back("proximityClientInstancesRemoved"); }
    bool hasRegisteredAccountsOnService(const std::string& serviceIdentifier) override {
        return registeredServices.count(serviceIdentifier) != 0;
    }
    std::set<std::string> localAccountServiceIdentifiers() override { return localAccountServices; }
    void setLocalDeliveryTopics(const std::set<std::string>& topics) override {
        localDeliveryTopics.push_back(topics);
    }
    ServiceAccountsInfo accountsInfoForService(const std::string& serviceIdentifier) override {
        auto it = accountsInfo.find(serviceIdentifier);
        return it == accountsInfo.end() ? ServiceAccountsInfo{} : it->second;
    }

    // The services with a registered account, those of the local accounts, and each set of
    // topics given to the local delivery controller.
    std::set<std::string> registeredServices;
    std::set<std::string> localAccountServices;
    std::vector<std::set<std::string>> localDeliveryTopics;
    // Each service's accounts, by service identifier (none for a service not listed).
    std::map<std::string, ServiceAccountsInfo> accountsInfo;
    std::optional<std::string> deviceIdentifier;
    std::optional<std::string> activeDeviceUniqueID;
    bool throwOnSessionCleanup = false;
    std::vector<std::string> calls;
    // What the daemon registered for completed identity queries.
    IDQueryCompletionBlock idQueryCompletionBlock;
};

// A service definition with identifier, push topic and name all `identifier`.
inline platform::Value::Dict serviceDefinition(const std::string& identifier) {
    return {{SVXServicePropertyIdentifier, platform::Value(identifier)},
            {SVXServicePropertyPushTopic, platform::Value(identifier)},
            {SVXServicePropertyServiceName, platform::Value(identifier)}};
}

// Grants `executable` (any program when none), run by `user` (the user this test runs as unless
// given), `entitlements` in the registry entry `entryName` under the current root (the registry reads only
// root-owned files that group and others cannot write; tests run as root).
inline void grantEntry(const std::optional<std::filesystem::path>& executable, const std::string& entryName,
                       const platform::Value::Dict& entitlements, uid_t user = ::geteuid()) {
    namespace fs = std::filesystem;
    const fs::path directory =
        platform::Roots::devicePath(platform::qlm::kEntitlementRegistryDevicePath).value();
    fs::create_directories(directory);
    for (fs::path p = directory; p != platform::Roots::root() && p.has_parent_path(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    platform::Value::Dict entry{{"user", platform::Value(static_cast<std::int64_t>(user))},
                                {"entitlements", platform::Value(entitlements)}};
    if (executable)
        entry.emplace("executable", platform::Value(executable->string()));
    const platform::Value file(std::move(entry));
    const auto bytes = platform::plist::encodeBinary(file).value();
    const fs::path path = directory / (entryName + ".plist");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), 0644);
    platform::qlm::EntitlementRegistry::sharedInstance().reload();
}

inline void grantProgram(const std::filesystem::path& executable, const std::string& entryName,
                         const platform::Value::Dict& entitlements, uid_t user = ::geteuid()) {
    grantEntry(executable, entryName, entitlements, user);
}

// Grants every program of this process's user `entitlements`: the entry names no executable.
inline void grantThisUser(const platform::Value::Dict& entitlements) {
    grantEntry(std::nullopt, "test-user", entitlements);
}

// Grants the running test program `entitlements` (see grantProgram).
inline void grantThisProgram(const platform::Value::Dict& entitlements) {
    grantProgram(std::filesystem::read_symlink("/proc/self/exe"), "test-program", entitlements);
}

// A daemon with its own test objects, on the manual dispatcher. Members are declared so that the
// dispatcher goes before the objects whose work it may still hold.
class DaemonHarness {
  public:
    explicit DaemonHarness(std::vector<platform::Value::Dict> services = {})
        : serviceController(std::move(services), preferences, serviceNotifications, {}) {
        platform::Brimmond::setSharedForTesting(brimmond);
    }
    ~DaemonHarness() {
        daemon.reset();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    SVXDaemonEnvironment environment() {
        return SVXDaemonEnvironment{
            .serviceController = [this]() -> SVXDServiceController& { return serviceController; },
            .daemonCapabilities = [this]() -> SVXDaemonCapabilities& { return capabilities; },
            .priorityQueueController = [this]() -> SVXDaemonPriorityQueueController& {
                return priorityQueues;
            },
            .vennicInterface = [this]() -> SVXVennicInterface& { return vennic; },
            .qldLogging = [this]() -> SVXQldLogging& { return qldLogging; },
            .trafficMonitor = [this]() -> SVXTrafficMonitor& { return trafficMonitor; },
            .daemonGrantInterface = [this]() -> SVXDaemonGrantInterface& { return grantInterface; },
            .daemonGrantQueryInterface = [this]() -> SVXDaemonGrantQueryInterface& {
                return grantQueryInterface;
            },
            .systemMonitor = [this]() -> platform::SystemMonitor& { return systemMonitor; },
            .deviceSupport = [this]() -> platform::DeviceSupport& { return deviceSupport; },
            .pushHandler = [this]() -> platform::PushHandler& { return pushHandler; },
            .exitProcess = [this](int status) { exitStatuses.push_back(status); },
        };
    }

    // Creates the daemon and runs its start-up block (which opens the grant service).
    void start() {
        daemon = SVXDaemon::create(neighbours, environment());
        dispatcher.runUntilIdle();
    }

    // Runs the dispatcher until `done` holds (a bounded number of turns, for socket round trips).
    bool runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            dispatcher.runUntilIdle();
        }
        return done();
    }

    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    std::shared_ptr<platform::InProcessBrimmond> brimmond = std::make_shared<platform::InProcessBrimmond>();
    QuietNeighbours neighbours;
    platform::DeviceSupport deviceSupport;
    platform::SystemMonitor systemMonitor;
    platform::PushHandler pushHandler;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter serviceNotifications;
    SVXDServiceController serviceController;
    SVXDaemonCapabilities capabilities;
    SVXVennicInterface vennic;
    SVXQldLogging qldLogging;
    SVXTrafficMonitor trafficMonitor;
    std::vector<int> exitStatuses;

    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController priorityQueues;
    SVXDaemonGrantInterface grantInterface{
        kSVXDaemonAuthGrantPortName, [this](int status) { exitStatuses.push_back(status); }, &priorityQueues};
    SVXDaemonGrantQueryInterface grantQueryInterface{kSVXDaemonQueryAuthGrantPortName,
                                                     [this](int status) { exitStatuses.push_back(status); }};
    std::shared_ptr<SVXDaemon> daemon;
};

class IgnoringListenerTarget final : public platform::qlm::InvocationTarget {
  public:
    void performInvocation(const platform::qlm::Invocation&) override {}
};

// One client of the daemon over a connection pair, without the grant service: the callbacks it
// receives, as "selector first-argument" (the argument when it is a string), and what each carried.
class RecordingClient {
  public:
    RecordingClient() {
        auto pair = platform::qlm::Connection::createPair(*m_clientQueue, *m_daemonQueue);
        m_clientEnd = pair->first;
        m_clientEnd->setEventHandler(
            [received = received, arguments = arguments](const platform::qlm::Event& event) {
                if (const auto* message = std::get_if<platform::qlm::Message>(&event)) {
                    auto invocation = platform::qlm::decodeInvocation(*message, SVXDaemonListenerProtocol());
                    if (!invocation)
                        return;
                    arguments->push_back(invocation->arguments());
                    std::string line = invocation->selector();
                    if (!invocation->arguments().empty() && invocation->arguments()[0].asString())
                        line += " " + *invocation->arguments()[0].asString();
                    received->push_back(line);
                }
            });
        m_clientEnd->resume();
        m_localObject =
            platform::qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                               std::make_shared<IgnoringListenerTarget>(), *m_daemonQueue);
        pair->second->setEventHandler([](const platform::qlm::Event&) {});
        pair->second->resume();
    }
    ~RecordingClient() {
        m_localObject->portDidBecomeInvalid();
        m_clientEnd->cancel();
    }
    platform::qlm::BroadcastProxy broadcaster() const {
        return platform::qlm::RemoteObjectBroadcaster().broadcastProxyForTargets(
            {m_localObject->remoteObject()}, std::nullopt, SVXDaemonListenerProtocol());
    }
    // The remote object a listener row holds for this client.
    std::shared_ptr<platform::qlm::RemoteObject> remoteObject() const {
        return m_localObject->remoteObject();
    }
    std::shared_ptr<platform::qlm::LocalObject> localObject() const { return m_localObject; }
    std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::vector<platform::Value>>> arguments =
        std::make_shared<std::vector<std::vector<platform::Value>>>();

  private:
    std::shared_ptr<platform::Queue> m_clientQueue = platform::Queue::createSerial("client");
    std::shared_ptr<platform::Queue> m_daemonQueue = platform::Queue::createSerial("daemon side");
    std::shared_ptr<platform::qlm::Connection> m_clientEnd;
    std::shared_ptr<platform::qlm::LocalObject> m_localObject;
};

// A client of the grant service: callbacks decoded with the listener protocol are recorded in
// order of arrival, together with the grant reply, so a test can read their order.
class TestClient {
  public:
    struct Callback {
        std::string selector;
        std::vector<platform::Value> arguments;
        // The descriptor of the first Object argument, when the callback carried one.
        std::shared_ptr<const platform::qlm::UniqueFd> object;
    };

    // Connects to the named service (the daemon's grant service by default); events run on `queue`,
    // and `onEvent` runs there after each one is recorded (for a test that waits on another thread).
    static std::unique_ptr<TestClient> connect(platform::Queue& queue,
                                               std::string_view serviceName = kSVXDaemonAuthGrantPortName,
                                               std::function<void()> onEvent = {}) {
        auto client = std::unique_ptr<TestClient>(new TestClient(queue, std::move(onEvent)));
        auto endpoint = platform::qlm::ClientEndpoint::connect(
            serviceName, queue,
            platform::qlm::ClientEndpoint::Setup{
                .requests = SVXDaemonProtocol(),
                .callbacks = SVXDaemonListenerProtocol(),
                .target = client->m_recorder,
                .targetQueue = &queue,
                .priorityQueues = {},
                .errorHandler =
                    [recorder = client->m_recorder](platform::qlm::ErrorEvent event) {
                        recorder->record(std::string("error ") + platform::qlm::errorEventName(event));
                    },
            });
        if (!endpoint) {
            return nullptr;
        }
        client->m_endpoint = std::move(endpoint.value());
        client->m_endpoint->resume();
        return client;
    }

    // Sends {"setup-request": true, "portName": listenerID, "setupInfo": setupInfo}.
    void requestGrant(const std::string& listenerID, platform::Value::Dict setupInfo = {}) {
        platform::qlm::Message message(
            platform::Value::Dict{{kSVXGrantSetupRequestKey, platform::Value(true)},
                                  {kSVXGrantPortNameKey, platform::Value(listenerID)},
                                  {kSVXGrantSetupInfoKey, platform::Value(std::move(setupInfo))}});
        m_endpoint->sendWithReply(std::move(message), m_queue,
                                  [this](platform::Result<platform::qlm::Message> reply) {
                                      m_replies.push_back(std::move(reply));
                                      m_recorder->record("reply");
                                  });
    }

    // A request of the daemon's protocol, with a priority (0: none).
    platform::Result<void> call(std::string_view selector, std::vector<platform::Value> arguments,
                                std::int64_t priority = 0) {
        return m_endpoint->remoteObject().call(selector, std::move(arguments), priority);
    }

    // "reply", the callbacks' selectors and "error <event>", in order of arrival.
    const std::vector<std::string>& events() const { return *m_events; }
    const std::vector<platform::Result<platform::qlm::Message>>& replies() const { return m_replies; }
    const std::vector<Callback>& callbacks() const { return m_recorder->callbacks; }
    // Lets go of the events and callbacks recorded so far, for a client of a long run that would
    // not hold them all; later ones are recorded from the start again.
    void forgetRecorded() {
        m_events->clear();
        m_recorder->callbacks.clear();
    }
    platform::qlm::ClientEndpoint& endpoint() { return *m_endpoint; }

  private:
    struct Recorder : platform::qlm::InvocationTarget {
        Recorder(std::shared_ptr<std::vector<std::string>> events, std::function<void()> onEvent)
            : events(std::move(events)), onEvent(std::move(onEvent)) {}
        void performInvocation(const platform::qlm::Invocation& invocation) override {
            callbacks.push_back(
                {invocation.selector(), invocation.arguments(),
                 invocation.objects().empty() ? nullptr : invocation.objects().begin()->second});
            record(invocation.selector());
        }
        void record(std::string event) {
            events->push_back(std::move(event));
            if (onEvent) {
                onEvent();
            }
        }
        std::shared_ptr<std::vector<std::string>> events;
        std::function<void()> onEvent;
        std::vector<Callback> callbacks;
    };

    TestClient(platform::Queue& queue, std::function<void()> onEvent)
        : m_queue(queue),
          m_events(std::make_shared<std::vector<std::string>>()),
          m_recorder(std::make_shared<Recorder>(m_events, std::move(onEvent))) {}

    platform::Queue& m_queue;
    std::shared_ptr<std::vector<std::string>> m_events;
    std::shared_ptr<Recorder> m_recorder;
    std::vector<platform::Result<platform::qlm::Message>> m_replies;
    std::unique_ptr<platform::qlm::ClientEndpoint> m_endpoint;
};

}  // namespace svx::daemontest
