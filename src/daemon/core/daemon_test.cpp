#include "daemon/core/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_signal_sources.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "platform/brimmond.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/incoming_files.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/qlm.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Signal;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kFakeCategory = "Fake";

// Every call of a fake is one entry here and one log line, so that a test can read calls and the
// daemon's own log lines as one sequence.
struct CallLog {
    std::vector<std::string> calls;
    void record(const std::string& call) {
        calls.push_back(call);
        SVX_LOG_DEFAULT(kFakeCategory, "%s", call);
    }
};

class FakeNeighbours final : public SVXDaemonNeighbours {
  public:
    explicit FakeNeighbours(CallLog& log) : m_log(log) {}

    void bringUpRestrictions() override { m_log.record("bringUpRestrictions"); }
    void bringUpLocalLinkController() override { m_log.record("bringUpLocalLinkController"); }
    void bringUpRegistrationController() override { m_log.record("bringUpRegistrationController"); }
    void loadStoredAccounts() override { m_log.record("loadStoredAccounts"); }
    void updateAccountActivation() override { m_log.record("updateAccountActivation"); }
    void setUpDeviceHeartbeat() override { m_log.record("setUpDeviceHeartbeat"); }
    void bringUpPairingManager() override { m_log.record("bringUpPairingManager"); }
    void bringUpEncryptionController() override { m_log.record("bringUpEncryptionController"); }
    void bringUpSessionController() override { m_log.record("bringUpSessionController"); }
    void bringUpCurrentDevice() override { m_log.record("bringUpCurrentDevice"); }
    void prepareCurrentDevice() override { m_log.record("prepareCurrentDevice"); }
    void bringUpMessageStoreMigrator() override { m_log.record("bringUpMessageStoreMigrator"); }
    void makeDaemonLocalDeliveryDelegate(const std::shared_ptr<SVXDaemon>& daemon) override {
        localDeliveryDelegate = daemon;
        m_log.record("makeDaemonLocalDeliveryDelegate");
    }
    void addIDQueryCompletionBlock(IDQueryCompletionBlock block,
                                   const std::string& uniqueIdentifier) override {
        idQueryCompletionBlock = std::move(block);
        m_log.record("addIDQueryCompletionBlock " + uniqueIdentifier);
    }
    void removeIDQueryCompletionBlock(const std::string& uniqueIdentifier) override {
        idQueryCompletionBlock = nullptr;
        m_log.record("removeIDQueryCompletionBlock " + uniqueIdentifier);
    }
    void logRegistrationCenterState() override { m_log.record("logRegistrationCenterState"); }
    void logPublicKeyStorageState() override { m_log.record("logPublicKeyStorageState"); }
    void clearPeerIDCache() override { m_log.record("clearPeerIDCache"); }
    void clearPublicKeyCache() override { m_log.record("clearPublicKeyCache"); }
    void clearIDStatusCache() override { m_log.record("clearIDStatusCache"); }
    void reloadLocalLinkSettings() override { m_log.record("reloadLocalLinkSettings"); }
    void admissionPolicyChangedForTopic(const std::optional<std::string>&, bool) override {
        m_log.record("admissionPolicyChangedForTopic");
    }
    void cleanupOutgoingMessageDatabase() override {
        cleanupTimes.push_back(platform::Clock::monotonicNow());
        cleanupOnSyncQueue.push_back(syncQueue && syncQueue->isCurrent());
        m_log.record("cleanupOutgoingMessageDatabase");
    }
    void processStoredMessagesIncludingClassD(bool includingClassD) override {
        m_log.record(includingClassD ? "processStoredMessagesIncludingClassD YES"
                                     : "processStoredMessagesIncludingClassD NO");
    }
    void processOutgoingNonUrgentInternetMessages() override {
        m_log.record("processOutgoingNonUrgentInternetMessages");
    }
    void resourceAvailabilityChangedForIdentifiers(const std::optional<std::vector<std::string>>&,
                                                   const std::optional<std::vector<std::int64_t>>&,
                                                   const std::optional<std::vector<std::int64_t>>&) override {
        m_log.record("resourceAvailabilityChangedForIdentifiers");
    }

    platform::Queue* syncQueue = nullptr;
    std::vector<double> cleanupTimes;
    std::vector<bool> cleanupOnSyncQueue;
    std::weak_ptr<SVXDaemon> localDeliveryDelegate;
    IDQueryCompletionBlock idQueryCompletionBlock;

  private:
    CallLog& m_log;
};

class FakeDeviceSupport final : public platform::DeviceSupport {
  public:
    explicit FakeDeviceSupport(CallLog& log) : m_log(log) {}
    std::string deviceInformationString() override { return "Test Device 1.0"; }
    void registerForInternalDunmaraNotifications() override {
        m_log.record("registerForInternalDunmaraNotifications");
    }

  private:
    CallLog& m_log;
};

bool hasServiceSocket(const char* serviceName) {
    auto path = platform::qlm::serviceSocketPath(serviceName);
    return path && fs::exists(path.value());
}

// The messages of the records, from the first one containing `from` on.
std::vector<std::string> messages(const platform::CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        out.push_back(record.message);
    }
    return out;
}

// Whether `expected` occur in `actual` in this order (not necessarily next to each other).
bool containsInOrder(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    auto it = actual.begin();
    for (const auto& want : expected) {
        it = std::find_if(it, actual.end(),
                          [&](const std::string& line) { return line.find(want) != std::string::npos; });
        if (it == actual.end()) {
            return false;
        }
        ++it;
    }
    return true;
}

// Members are declared so that the manual dispatcher goes before the fakes: work it drops may hold
// the daemon, whose destructor still talks to its neighbours.
class DaemonTest : public ::testing::Test {
  protected:
    DaemonTest() {
        platform::Brimmond::setSharedForTesting(brimmond);
        neighbours.syncQueue = &priorityQueues.queueForPriority(kSVXMessagePrioritySync);
        auto token = brimmond->registerCheck(kSVXDaemonRunningNotifyToken);
        runningToken = token.value();
    }

    ~DaemonTest() override {
        daemon.reset();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    SVXDaemonEnvironment environment() {
        return SVXDaemonEnvironment{
            .serviceController = [this]() -> SVXDServiceController& {
                calls.record("serviceController");
                return serviceController;
            },
            .daemonCapabilities = [this]() -> SVXDaemonCapabilities& {
                calls.record("daemonCapabilities");
                return capabilities;
            },
            .priorityQueueController = [this]() -> SVXDaemonPriorityQueueController& {
                return priorityQueues;
            },
            .vennicInterface = [this]() -> SVXVennicInterface& {
                calls.record("vennicInterface");
                return vennic;
            },
            .qldLogging = [this]() -> SVXQldLogging& {
                calls.record("qldLogging");
                return qldLogging;
            },
            .trafficMonitor = [this]() -> SVXTrafficMonitor& { return trafficMonitor; },
            .daemonGrantInterface = [this]() -> SVXDaemonGrantInterface& {
                calls.record("daemonGrantInterface");
                return grantInterface;
            },
            .daemonGrantQueryInterface = [this]() -> SVXDaemonGrantQueryInterface& {
                calls.record("daemonGrantQueryInterface");
                return grantQueryInterface;
            },
            .systemMonitor = [this]() -> platform::SystemMonitor& { return systemMonitor; },
            .deviceSupport = [this]() -> platform::DeviceSupport& { return deviceSupport; },
            .exitProcess = [this](int status) { exitStatuses.push_back(status); },
        };
    }

    // Creates the daemon and its signal sources, and runs its start-up block.
    void start() {
        daemon = SVXDaemon::create(neighbours, environment());
        ASSERT_TRUE(daemon);
        signalSources =
            std::make_unique<SVXDaemonSignalSources>([this](int number) { daemon->handleSignal(number); });
        dispatcher.runUntilIdle();
        ASSERT_TRUE(log.contains("Now accepting query grants, setup complete"));
    }

    std::uint64_t runningState() { return brimmond->getState(runningToken).valueOr(99); }

    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    std::shared_ptr<platform::InProcessBrimmond> brimmond = std::make_shared<platform::InProcessBrimmond>();
    int runningToken = 0;
    CallLog calls;
    FakeNeighbours neighbours{calls};
    FakeDeviceSupport deviceSupport{calls};
    platform::SystemMonitor systemMonitor;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter serviceNotifications;
    SVXDServiceController serviceController{{}, preferences, serviceNotifications, {}};
    SVXDaemonCapabilities capabilities;
    SVXVennicInterface vennic;
    SVXQldLogging qldLogging;
    SVXTrafficMonitor trafficMonitor;
    std::vector<int> exitStatuses;

    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController priorityQueues;
    SVXDaemonGrantInterface grantInterface{kSVXDaemonAuthGrantPortName,
                                           [this](int status) { exitStatuses.push_back(status); }};
    SVXDaemonGrantQueryInterface grantQueryInterface{kSVXDaemonQueryAuthGrantPortName,
                                                     [this](int status) { exitStatuses.push_back(status); }};
    std::shared_ptr<SVXDaemon> daemon;
    std::unique_ptr<SVXDaemonSignalSources> signalSources;
};

TEST_F(DaemonTest, ConstructorBuildsTheCoreAndTheStartupBlockRunsAfterItInOrder) {
    daemon = SVXDaemon::create(neighbours, environment());
    ASSERT_TRUE(daemon);

    EXPECT_THAT(calls.calls, ElementsAre("prepareCurrentDevice", "serviceController", "daemonCapabilities",
                                         "bringUpRestrictions", "bringUpLocalLinkController"));
    EXPECT_TRUE(containsInOrder(
        messages(log),
        {"sorvexd launched (Test Device 1.0)", "sorvexd launched: Test Device 1.0", "Loading services",
         "serviceController", "Done loading services", "Bringing up capabilities", "daemonCapabilities",
         "Bringing up restrictions", "bringUpRestrictions"}));
    EXPECT_EQ(daemon->deviceIsAsleep(), kSVXDeviceSleepStateUnknown);
    EXPECT_TRUE(systemMonitor.isActive());
    EXPECT_TRUE(systemMonitor.receivesMemoryWarnings());
    EXPECT_TRUE(systemMonitor.usePowerNotifications());
    EXPECT_TRUE(systemMonitor.watchesSystemLockState());
    EXPECT_TRUE(systemMonitor.watchesDataProtectionLockState());
    EXPECT_THAT(systemMonitor.listeners(),
                ElementsAre(std::static_pointer_cast<platform::SystemMonitorListener>(daemon)));
    // No client can connect before the start-up block.
    EXPECT_FALSE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
    EXPECT_FALSE(fs::exists(platform::incomingFilePath()));

    calls.calls.clear();
    dispatcher.runUntilIdle();

    EXPECT_THAT(
        calls.calls,
        ElementsAre("makeDaemonLocalDeliveryDelegate", "bringUpRegistrationController", "loadStoredAccounts",
                    "updateAccountActivation", "setUpDeviceHeartbeat", "bringUpPairingManager",
                    "bringUpEncryptionController", "bringUpSessionController", "bringUpCurrentDevice",
                    "vennicInterface", "registerForInternalDunmaraNotifications", "qldLogging",
                    "addIDQueryCompletionBlock SVXDaemon", "daemonGrantInterface",
                    "daemonGrantQueryInterface", "bringUpMessageStoreMigrator",
                    "processStoredMessagesIncludingClassD YES",
                    // push handling starts last and looks up the services of the topics
                    "serviceController",
                    // then what clients sent meanwhile is served
                    "daemonGrantInterface", "daemonGrantQueryInterface"));
    EXPECT_TRUE(containsInOrder(
        messages(log),
        {"SVX incoming files directory cleanup-on-init took", "makeDaemonLocalDeliveryDelegate",
         "Opening up the grant port", "daemonGrantInterface", "Accepting Incoming Grant Requests",
         "daemonGrantQueryInterface", "Accepting Incoming Grant Query Requests",
         "Now accepting query grants, setup complete", "bringUpMessageStoreMigrator"}));
    EXPECT_EQ(neighbours.localDeliveryDelegate.lock(), daemon);
    EXPECT_EQ(vennic.delegate(), std::static_pointer_cast<SVXVennicInterfaceDelegate>(daemon));
    EXPECT_EQ(grantInterface.delegate(), std::static_pointer_cast<SVXDaemonGrantInterfaceDelegate>(daemon));
    EXPECT_EQ(grantQueryInterface.delegate(),
              std::static_pointer_cast<SVXDaemonGrantQueryInterfaceDelegate>(daemon));
    EXPECT_TRUE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
    EXPECT_TRUE(hasServiceSocket(kSVXDaemonQueryAuthGrantPortName));
    EXPECT_EQ(runningState(), 1u);
    EXPECT_TRUE(fs::is_directory(platform::incomingFilePath()));
    EXPECT_THAT(exitStatuses, IsEmpty());
}

TEST_F(DaemonTest, RefusesToStartWhileTheSystemShutsDown) {
    fs::create_directories(platform::Roots::runtimeDir());
    std::ofstream(platform::Roots::runtimeDir() / "shutting-down").put('\n');

    EXPECT_EQ(SVXDaemon::create(neighbours, environment()), nullptr);
    dispatcher.advance(3600);

    EXPECT_TRUE(log.contains("System is shutting down, not creating daemon"));
    EXPECT_THAT(calls.calls, IsEmpty());
    EXPECT_FALSE(log.contains("sorvexd launched"));
    EXPECT_FALSE(fs::exists(platform::incomingFilePath()));
    EXPECT_FALSE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
    EXPECT_THAT(systemMonitor.listeners(), IsEmpty());
}

TEST_F(DaemonTest, LaunchedIsPostedThreeSecondsAfterTheStartupBlock) {
    std::vector<double> postedAt;
    auto token = brimmond->registerDispatch(kSVXDaemonLaunchedDistNotification, platform::Queue::main(),
                                            [&](int) { postedAt.push_back(dispatcher.monotonicNow()); });
    ASSERT_TRUE(token);
    start();
    const double startupAt = dispatcher.monotonicNow();

    dispatcher.advance(2.999);
    EXPECT_THAT(postedAt, IsEmpty());
    dispatcher.advance(60);
    EXPECT_THAT(postedAt, ElementsAre(startupAt + 3.0));
}

TEST_F(DaemonTest, OutgoingDatabaseCleanupFirstAfter60SecondsThenEvery600OnTheSyncQueue) {
    start();
    dispatcher.advance(59.9);
    EXPECT_THAT(neighbours.cleanupTimes, IsEmpty());

    dispatcher.advance(0.1 + 600 * 3);

    EXPECT_THAT(neighbours.cleanupTimes, ElementsAre(60.0, 660.0, 1260.0, 1860.0));
    EXPECT_THAT(neighbours.cleanupOnSyncQueue, ElementsAre(true, true, true, true));
}

TEST_F(DaemonTest, IncomingFilesAreMovedAsideAndTheFolderRemoved60SecondsLater) {
    const fs::path incoming = platform::incomingFilePath();
    fs::create_directories(incoming / "transfer");
    std::ofstream(incoming / "transfer" / "file.bin") << "payload";
    const fs::path deleteFolder = platform::Roots::homeDirectory() / "Library/Sorvex/delete";
    fs::create_directories(deleteFolder / "left-by-an-earlier-start");

    start();

    EXPECT_TRUE(fs::is_directory(incoming));
    EXPECT_TRUE(fs::is_empty(incoming));
    std::size_t moved = 0;
    for (const auto& entry : fs::directory_iterator(deleteFolder)) {
        moved += fs::exists(entry.path() / "transfer" / "file.bin") ? 1 : 0;
    }
    EXPECT_EQ(moved, 1u);
    EXPECT_FALSE(log.contains("Failed to"));

    dispatcher.advance(59.9);
    EXPECT_TRUE(fs::exists(deleteFolder));
    dispatcher.advance(0.1);
    EXPECT_FALSE(fs::exists(deleteFolder));
    EXPECT_TRUE(log.contains("Delayed background file removal took"));
    EXPECT_TRUE(fs::is_directory(incoming));
}

TEST_F(DaemonTest, AFailedMoveStillLeavesAnEmptyIncomingFilesFolder) {
    const fs::path incoming = platform::incomingFilePath();
    fs::create_directories(incoming);
    std::ofstream(incoming / "file.bin") << "payload";
    // A plain file where the delete folder belongs: it cannot be created and nothing moves into it.
    const fs::path deleteFolder = platform::Roots::homeDirectory() / "Library/Sorvex/delete";
    std::ofstream(deleteFolder) << "in the way";

    start();

    EXPECT_TRUE(containsInOrder(messages(log), {"Failed to create to-be-deleted directory",
                                                "Failed to move incoming files to to-be-deleted directory",
                                                "Last resort file removal took",
                                                "SVX incoming files directory cleanup-on-init took"}));
    EXPECT_TRUE(log.contains("-- delete anyway"));
    EXPECT_TRUE(fs::is_directory(incoming));
    EXPECT_TRUE(fs::is_empty(incoming));
}

struct QuitCase {
    Signal signal;
    const char* name;
    friend void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonQuitSignalTest : public DaemonTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(DaemonQuitSignalTest, NotifiesDeniesBothServicesAndExitsWithStatusZero) {
    start();
    std::vector<std::uint64_t> runningStateWhenNotified;
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto observer =
        center.addObserver(SVXDaemonShutdownNotification, nullptr, nullptr,
                           [&](const platform::NotificationCenter::Notification& notification) {
                               EXPECT_EQ(notification.object, nullptr);
                               runningStateWhenNotified.push_back(runningState());
                               calls.record("shutdown notification");
                           });

    dispatcher.deliverSignal(GetParam().signal);
    dispatcher.runUntilIdle();
    center.removeObserver(observer);

    EXPECT_TRUE(containsInOrder(
        messages(log), {"Quit - notifying about shutdown", "shutdown notification",
                        "Quit - shutting down daemon", "Shutting down", "No more listeners terminating"}));
    EXPECT_THAT(runningStateWhenNotified, ElementsAre(1u));
    EXPECT_EQ(runningState(), 0u);
    EXPECT_FALSE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
    EXPECT_FALSE(hasServiceSocket(kSVXDaemonQueryAuthGrantPortName));
    EXPECT_THAT(exitStatuses, ElementsAre(0));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonQuitSignalTest,
                         ::testing::Values(QuitCase{Signal::Quit, "Quit"},
                                           QuitCase{Signal::Terminate, "Terminate"},
                                           QuitCase{Signal::HangUp, "HangUp"},
                                           QuitCase{Signal::Interrupt, "Interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RunningSignalCase {
    Signal signal;
    const char* name;
    std::vector<std::string> expected;  // log lines and fake calls, in order
    friend void PrintTo(const RunningSignalCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonRunningSignalTest : public DaemonTest, public ::testing::WithParamInterface<RunningSignalCase> {};

TEST_P(DaemonRunningSignalTest, ActsAndKeepsTheDaemonRunning) {
    start();
    log.clear();
    calls.calls.clear();

    dispatcher.deliverSignal(GetParam().signal);
    dispatcher.runUntilIdle();

    EXPECT_THAT(messages(log), ElementsAreArray(GetParam().expected));
    EXPECT_THAT(exitStatuses, IsEmpty());
    EXPECT_EQ(runningState(), 1u);
    EXPECT_TRUE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
}

const std::string kEquals70(70, '=');

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonRunningSignalTest,
    ::testing::Values(
        // With no clients the listener dump is its heading between two 70-character lines.
        RunningSignalCase{
            Signal::Info,
            "Info",
            {kEquals70, "===== Listener Information ===========================================", kEquals70,
             "logRegistrationCenterState", "====== SVX Traffic Usage:", "====== Done",
             "logPublicKeyStorageState"}},
        RunningSignalCase{
            Signal::User1,
            "User1",
            {"*** Clearing ID status cache ***", "clearPeerIDCache", "clearPublicKeyCache",
             "clearIDStatusCache", "vennicInterface",
             "clearAdmissionCheckCache clearing admission check cache", "cleanupOutgoingMessageDatabase"}},
        RunningSignalCase{
            Signal::User2, "User2", {"*** Reloading Logging Settings ***", "reloadLocalLinkSettings"}},
        // Its source only keeps a write to a closed socket from ending the process.
        RunningSignalCase{Signal::BrokenPipe, "BrokenPipe", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonTest, FirstUserSignalCleansUpOnTheSyncQueueAfterWorkAlreadyQueuedThere) {
    start();
    priorityQueues.performBlockSyncPriority([&] { calls.record("earlier sync work"); });

    dispatcher.deliverSignal(Signal::User1);
    dispatcher.runUntilIdle();

    EXPECT_TRUE(containsInOrder(calls.calls, {"earlier sync work", "cleanupOutgoingMessageDatabase"}));
    EXPECT_THAT(neighbours.cleanupOnSyncQueue, ElementsAre(true));
}

TEST_F(DaemonTest, UnknownSignalNumberIsLogged) {
    start();
    daemon->handleSignal(12345);
    EXPECT_TRUE(log.contains("Unhandled signal: 12345"));
    EXPECT_THAT(exitStatuses, IsEmpty());
}

TEST_F(DaemonTest, BroadcastAttemptTablesOnePerKnownPriorityAndOneForEveryOtherValue) {
    start();
    SVXDaemon::BroadcastAttemptTable& other = daemon->broadcastAttemptQueueFromPriority(250);
    EXPECT_EQ(&daemon->broadcastAttemptQueueFromPriority(0), &other);
    EXPECT_EQ(&daemon->broadcastAttemptQueueFromPriority(-1), &other);
    std::vector<const SVXDaemon::BroadcastAttemptTable*> tables{&other};
    for (std::int64_t priority : {100, 200, 300}) {
        tables.push_back(&daemon->broadcastAttemptQueueFromPriority(priority));
    }
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(std::adjacent_find(tables.begin(), tables.end()), tables.end());

    other["com.orvale.tesmor"].push_back(std::make_shared<SVXIncomingMessageBroadcast>());
    daemon->releaseBroadcastAttemptQueue(0);
    EXPECT_EQ(daemon->broadcastAttemptQueueFromPriority(-1).at("com.orvale.tesmor").size(), 1u);
}

TEST_F(DaemonTest, SuspendedClientProcessIsHandedToTheMainQueue) {
    start();
    daemon->stateMonitor().reportStateChange(platform::Value(
        platform::Value::Dict{{platform::kApplicationStateProcessIDKey, 42},
                              {platform::kApplicationStateKey, platform::kApplicationStateRunning}}));
    daemon->stateMonitor().reportStateChange(
        platform::Value(platform::Value::Dict{{platform::kApplicationStateKey, 2}}));
    EXPECT_EQ(log.count("Application state changed:"), 2u);
    EXPECT_FALSE(log.contains("suspended"));

    daemon->stateMonitor().reportStateChange(platform::Value(
        platform::Value::Dict{{platform::kApplicationStateProcessIDKey, 42},
                              {platform::kApplicationStateKey, platform::kApplicationStateSuspended}}));
    EXPECT_TRUE(log.contains(" => Pid 42 suspended!"));
    EXPECT_FALSE(log.contains("PID: 42 was suspended"));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("PID: 42 was suspended"));
}

TEST_F(DaemonTest, IdentityQueryCompletionIsLoggedAndRemovedWhenTheDaemonGoes) {
    start();
    ASSERT_TRUE(neighbours.idQueryCompletionBlock);
    neighbours.idQueryCompletionBlock(platform::Value(platform::Value::Dict{{"mailto:a@example.com", 1}}),
                                      "mailto:me@example.com", "com.orvale.tesmor", true, std::nullopt);
    EXPECT_TRUE(
        log.contains("fromURI mailto:me@example.com service com.orvale.tesmor success YES error (null)"));

    // Once the timed work has run nothing but the test holds the daemon.
    dispatcher.advance(61);
    std::weak_ptr<SVXDaemon> weak = daemon;
    daemon.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(calls.calls.back(), "removeIDQueryCompletionBlock SVXDaemon");
}

}  // namespace
}  // namespace svx
