/*
 * Drives the Bluetooth link manager through a simulated platform, whose peripheral and pipe
 * managers have their states and pipes set by hand. Public operations and platform callbacks
 * merely queue blocks, so a test acts, runs the dispatcher until idle, and then reads the manager,
 * the recording delegate or the stored settings. The usual path is create, start, power both
 * platform managers on, then connect pipes built on socket pairs. Checks made without running the
 * dispatcher show what happens synchronously.
 */
#include "daemon/links/bt_link_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/pairing/pairing_manager.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

constexpr const char* kPhone = "11111111-2222-3333-4444-555555555555";
constexpr const char* kOtherPhone = "66666666-7777-8888-9999-000000000000";

// Holds strong references to the links it is told about. A link that the manager has replaced or
// dropped therefore stays alive, to be compared by pointer and invalidated in TearDown.
class RecordingBTDelegate : public SVXBTLinkManagerDelegate {
  public:
    void managerDidPowerStateChange(SVXBTLinkManager&, bool on) override { power.push_back(on); }
    void managerLinkDidConnect(SVXBTLinkManager&, const std::shared_ptr<SVXBTLink>& link) override {
        connected.push_back(link);
    }
    void managerLinkDidDisconnect(SVXBTLinkManager&, const std::shared_ptr<SVXBTLink>& link) override {
        disconnected.push_back(link);
    }
    std::vector<bool> power;
    std::vector<std::shared_ptr<SVXBTLink>> connected;
    std::vector<std::shared_ptr<SVXBTLink>> disconnected;
};

class BTLinkManagerTest : public ::testing::Test {
  protected:
    // The order matters: links are invalidated while the dispatcher and thread still exist, the
    // manager is then released, and the drain lets queued blocks finish. The peer sockets close
    // last, so no link sees an end of file while it is still in use.
    void TearDown() override {
        for (auto& link : m_delegate->connected)
            link->invalidate();
        m_manager.reset();
        m_dispatcher.runUntilIdle();
        for (int fd : m_peerEnds)
            close(fd);
    }
    // Passes the test's own Halder, since without one the manager would use the process's. The
    // link environment keeps its production default, so the links here run with the real hooks.
    std::shared_ptr<SVXBTLinkManager> create(const std::optional<std::string>& identifier) {
        return SVXBTLinkManager::initWithDelegate(m_delegate, identifier,
                                                  {.transportThread = m_thread, .halder = &m_halder});
    }
    // start() queues its work, so the dispatcher has to run before the platform managers are
    // looked up and dereferenced. A failed ASSERT here returns from this helper alone; the calling
    // test carries on.
    void startPoweredOn(const std::optional<std::string>& identifier) {
        m_manager = create(identifier);
        ASSERT_TRUE(m_manager);
        m_manager->start();
        m_dispatcher.runUntilIdle();
        m_halder.lastPeripheralManager()->setState(platform::kHzqManagerStatePoweredOn);
        pipeManager().setState(platform::kHzqManagerStatePoweredOn);
        m_dispatcher.runUntilIdle();
    }
    platform::HzqScalablePipeManager& pipeManager() { return *m_halder.lastPipeManager(); }
    platform::HzqPeripheralManager& peripheral() { return *m_halder.lastPeripheralManager(); }
    // Gives one end of a fresh socket pair to the pipe and keeps the other open until TearDown.
    // Passing nullopt builds a peer that has no identifier, and a different name imitates a pipe
    // of another endpoint.
    platform::HzqScalablePipePtr pipeFrom(const std::optional<std::string>& identifier,
                                          const std::string& name = kSVXBTLinkManagerEndpoint) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_peerEnds.push_back(fds[1]);
        return std::make_shared<platform::HzqScalablePipe>(
            name, std::make_shared<platform::HzqPeer>(identifier), fds[0]);
    }
    void connect(const platform::HzqScalablePipePtr& pipe) {
        pipeManager().connectPipe(pipe);
        m_dispatcher.runUntilIdle();
    }
    // Reads the settings rather than asking the manager, so a test can tell the persisted
    // identifier from the one held in memory. A value that is absent or not a string gives
    // nullopt.
    static std::optional<std::string> storedIdentifier() {
        const auto value =
            platform::Preferences::shared().copyValue(kSVXPipePeripheralUUIDKey, "com.orvale.svx");
        return value.asString() ? std::optional<std::string>(*value.asString()) : std::nullopt;
    }

    // Members are destroyed in reverse order, so the test root, dispatcher and Halder declared
    // first outlive the thread, delegate and manager below them.
    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    platform::Halder m_halder;
    std::shared_ptr<platform::TransportThread> m_thread = platform::TransportThread::init("test.transport");
    std::shared_ptr<RecordingBTDelegate> m_delegate = std::make_shared<RecordingBTDelegate>();
    std::shared_ptr<SVXBTLinkManager> m_manager;
    std::vector<int> m_peerEnds;
};

TEST_F(BTLinkManagerTest, NeedsAPairedIdentifierAndStoresTheOneGivenBeforeAnyBluetoothWork) {
    EXPECT_FALSE(create(std::nullopt));
    auto manager = create(kPhone);
    ASSERT_TRUE(manager);
    // The dispatcher has not run yet, so the identifier must have been stored inside
    // initWithDelegate itself. The pipe manager, by contrast, does not exist before start.
    EXPECT_EQ(storedIdentifier(), kPhone);
    EXPECT_FALSE(m_halder.lastPipeManager());
    // A later manager without an identifier takes the stored one.
    manager.reset();
    m_manager = create(std::nullopt);
    ASSERT_TRUE(m_manager);
    EXPECT_EQ(m_manager->pairedDevice(), kPhone);
}

TEST_F(BTLinkManagerTest, PowerStatesRegisterTheEndpointAndReportPower) {
    startPoweredOn(kPhone);
    EXPECT_TRUE(m_manager->isAdvertising());
    EXPECT_TRUE(m_manager->pipeRegistered());
    EXPECT_TRUE(m_manager->isPoweredOn());
    struct Step {
        std::int64_t state;
        std::size_t registrations;
        bool power;
    };
    // Powered off keeps the registration; resetting forgets it, so power coming back registers again.
    const Step steps[] = {{5, 1, true}, {4, 1, false}, {5, 1, true}, {1, 1, false}, {5, 2, true}};
    // Counts from whatever reports powering on produced. Every step must then add exactly one,
    // including the first, which sets the powered-on state a second time.
    std::size_t reports = m_delegate->power.size();
    for (const auto& step : steps) {
        pipeManager().setState(step.state);
        m_dispatcher.runUntilIdle();
        // registrations() is a running history: it stays at 1 through power off and back on, and
        // reaches 2 only with the power-on that follows the reset.
        EXPECT_EQ(pipeManager().registrations().size(), step.registrations) << step.state;
        ASSERT_EQ(m_delegate->power.size(), ++reports) << step.state;
        EXPECT_EQ(m_delegate->power.back(), step.power) << step.state;
    }
    EXPECT_EQ(pipeManager().registrations().front(), kSVXBTLinkManagerEndpoint);
    // An endpoint the platform dropped is registered again at once.
    pipeManager().reportEndpointUnregistered(kSVXBTLinkManagerEndpoint);
    m_dispatcher.runUntilIdle();
    // This looks at the endpoints registered now, not at the history, which would hold the earlier
    // entry even if nothing had been registered again.
    EXPECT_EQ(pipeManager().registeredEndpoints().count(kSVXBTLinkManagerEndpoint), 1u);
}

TEST_F(BTLinkManagerTest, AcceptsOnlyPipesOfTheEndpointFromThePairedIdentifier) {
    startPoweredOn(kPhone);
    struct Case {
        const char* name;
        platform::HzqScalablePipePtr pipe;
        std::size_t connects;
        bool advertising;
    };
    // The cases share one manager and build on each other: three refused pipes leave advertising
    // on, the fourth makes a link and turns it off, and the fifth arrives while that link is still
    // stored. The pipes are kept in the table because two of them are disconnected by index
    // further down.
    const Case cases[] = {
        {"another endpoint", pipeFrom(kPhone, "com.example.other"), 0, true},
        {"no remote identifier", pipeFrom(std::nullopt), 0, true},
        {"another device", pipeFrom(kOtherPhone), 0, true},
        {"the paired device", pipeFrom(kPhone), 1, false},
        {"the paired device again replaces the link", pipeFrom(kPhone), 2, false},
    };
    for (const auto& c : cases) {
        connect(c.pipe);
        EXPECT_EQ(m_delegate->connected.size(), c.connects) << c.name;
        EXPECT_EQ(m_manager->isAdvertising(), c.advertising) << c.name;
    }
    // Links are keyed by the peer identifier, so the second pipe from the same phone overwrites
    // the first entry: two connects, one link.
    EXPECT_EQ(m_manager->links().size(), 1u);
    EXPECT_EQ(m_manager->links().at(kPhone), m_delegate->connected.back());

    // A closed pipe reports its stored link only; advertising starts again either way.
    pipeManager().disconnectPipe(cases[2].pipe);
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_delegate->disconnected.empty());
    EXPECT_TRUE(m_manager->isAdvertising());
    // This pipe belongs to the link now in the table, unlike the refused pipe closed before it, so
    // this time the delegate hears of a disconnect.
    pipeManager().disconnectPipe(cases[4].pipe);
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(m_delegate->disconnected.size(), 1u);
    EXPECT_EQ(m_delegate->disconnected[0], m_delegate->connected.back());
    EXPECT_TRUE(m_manager->links().empty());
    // A pipe link has no link ID: removing it leaves the table as it is.
    connect(pipeFrom(kPhone));
    m_manager->removeLink(m_delegate->connected.back());
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_manager->links().size(), 1u);
}

TEST_F(BTLinkManagerTest, PipesOfALocalSetUpWaitForThePhoneToBeNamed) {
    startPoweredOn(kSVXBTLinkManagerLocalSetupStarted);
    connect(pipeFrom(kOtherPhone));
    connect(pipeFrom(kPhone));
    // Neither pipe can be judged while the identifier is the local set-up marker, so both are held
    // without telling the delegate. Advertising stops even though no link exists yet.
    EXPECT_EQ(m_manager->pendingPipeCount(), 2u);
    EXPECT_FALSE(m_manager->isAdvertising());
    EXPECT_TRUE(m_delegate->connected.empty());

    // Setting the marker again names no phone, so the waiting pipes must be neither accepted nor
    // discarded.
    m_manager->updatePairedDevice(std::string(kSVXBTLinkManagerLocalSetupStarted));
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_manager->pendingPipeCount(), 2u);

    // Naming the phone settles the whole waiting list: of the two pipes, the one from kPhone
    // becomes a link and the other is let go, leaving 1 connect and 0 pending.
    m_manager->updatePairedDevice(std::string(kPhone));
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_delegate->connected.size(), 1u);
    EXPECT_EQ(m_manager->pendingPipeCount(), 0u);
    EXPECT_EQ(m_manager->links().count(kPhone), 1u);
    EXPECT_EQ(storedIdentifier(), kPhone);

    m_manager->obliterateConnectionInfo();
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_manager->links().empty());
    EXPECT_FALSE(storedIdentifier());
    EXPECT_EQ(m_manager->pairedDevice(), kPhone);  // the identifier in memory stays
}

TEST_F(BTLinkManagerTest, LinkPreferencesReachThePipeManagerOnlyOnceItExists) {
    m_manager = create(kPhone);
    m_manager->setLinkPreferences({{"PacketsPerSecond", platform::Value(std::int64_t{10})}});
    m_dispatcher.runUntilIdle();  // before start: nothing to tell
    m_manager->start();
    m_manager->setLinkPreferences({{"PacketsPerSecond", platform::Value(std::int64_t{10})},
                                   {"OutputBytesPerSecond", platform::Value(std::int64_t{2000})}});
    m_dispatcher.runUntilIdle();
    const auto requirements = pipeManager().linkRequirements();
    // One entry proves that the preferences set before start were not kept and replayed later; a
    // caller has to set them again once the manager has started.
    ASSERT_EQ(requirements.size(), 1u);
    EXPECT_EQ(requirements[0].peer, kPhone);
    EXPECT_EQ(requirements[0].packetsPerSecond, 10u);
    // The dictionary held no input rate, and a key left out arrives as 0.
    EXPECT_EQ(requirements[0].inputBytesPerSecond, 0u);
    EXPECT_EQ(requirements[0].outputBytesPerSecond, 2000u);
}

}  // namespace
}  // namespace svx
