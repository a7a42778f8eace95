// Two devices end to end: a watch and its phone as two built daemons on two network hosts. Each
// daemon runs in a named network namespace that outlives it (a daemon killed with SIGKILL comes
// back to the same network); a veth cable between the namespaces is their Wi-Fi (our own test
// addresses), the relayed pipe their Bluetooth. Beside them run one push broker and the identity
// server of their user, both on the test's loopback, which each namespace reaches on its own
// loopback through a forwarder (so that the link going down leaves that path up). Both are
// granted the pairing requests, messaging on the local test service and on the account service,
// and hand messages over. Everything it made (namespaces, cable, processes, forwarders, files)
// goes with it, also when a step fails. Needs root and the broker.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_identity_server.h"
#include "local_service_client.h"
#include "loopback_forwarder.h"
#include "namespaced_daemons.h"
#include "network_faults.h"
#include "platform/test_push_broker.h"
#include "test_push_bridge.h"
#include "platform/value.h"
#include "veth_pair.h"

namespace svx::testing {

class TwoDevices {
  public:
    using Side = NamespacedDaemons::Side;
    static constexpr Side kWatch = NamespacedDaemons::kWatch;
    static constexpr Side kPhone = NamespacedDaemons::kPhone;
    static constexpr double kTimeout = NamespacedDaemons::kTimeout;
    // Each side's Wi-Fi address on the cable (a documentation network, never an outside host).
    static constexpr const char* kAddresses[2] = {"198.51.100.1", "198.51.100.2"};
    static constexpr const char* kNames[2] = {"watch", "phone"};
    static constexpr Side other(Side side) { return side == kWatch ? kPhone : kWatch; }
    // The user both devices belong to, and the service of its account on each.
    static constexpr const char* kLogin = "owner@example.com";
    static constexpr const char* kAccountService = "com.orvale.tesmor";

    // Why the two devices cannot run here; empty when they can.
    static std::string skipReason();

    // Makes the namespaces, the cable between them (each end up with its address) and both roots.
    TwoDevices();
    // The same with a network of faults in place of the cable: each side's Wi-Fi (named as the
    // cable's end) joins the network's bridge, the watch's through `watchDelay`, and
    // networkFaults() sets the loss on either (see NetworkFaults).
    explicit TwoDevices(NetworkFaults::Delay watchDelay);
    // The same with a plain cable, the watch homed on one push broker and the phone on another,
    // the two bridged as scripts/push-bridge makes them.
    struct BridgedBrokers {};
    explicit TwoDevices(BridgedBrokers);
    ~TwoDevices();
    TwoDevices(const TwoDevices&) = delete;
    TwoDevices& operator=(const TwoDevices&) = delete;

    // Starts both daemons in their namespaces and waits until each sees the other connected over
    // the pipe (not yet paired): empty, or what failed.
    std::string start();
    // start(), then the local link brought up and paired through the pairing requests, as
    // NamespacedDaemons::bringUpPairedLink does, then each side's Wi-Fi given its address (which
    // each daemon learns from the kernel's event and tells the other; see waitForWiFi): empty, or
    // what failed.
    std::string startPaired();
    // Ends the link's clients and stops both daemons with SIGTERM: empty, or what failed.
    std::string stop();
    // Kills `side`'s daemon with SIGKILL and starts it again on the same files in the same
    // namespace; while the link is up, waits until both see each other connected again and gives
    // the restarted side's Wi-Fi its address anew (a daemon learns its address from the change
    // only). A daemon
    // that had died of a signal before is reported by faults(). Empty, or what failed.
    std::string kill9AndRestart(Side side);
    // Kills `side`'s daemon with SIGKILL and leaves it down, as a device switched off, until
    // kill9AndRestart starts it again. Empty, or what failed.
    std::string kill9(Side side);
    // Kills both daemons with SIGKILL, then starts both again as kill9AndRestart does.
    std::string kill9AndRestartBoth();
    // Takes the local link down as radios out of range would: both cable ends down without their
    // addresses and the pipe cut (the paths to the loopback servers stay up). Empty, or what failed.
    std::string linkDown();
    // Brings both back, each cable end with its address again: empty, or what failed.
    std::string linkUp();
    bool linkIsUp() const { return m_linkUp; }

    // Waits until one line of `side`'s output holds every one of `parts`; false after `seconds`.
    bool waitForLineWith(Side side, const std::vector<std::string>& parts, double seconds = kTimeout);
    // Waits until each side whose cable address was last given anew has taken it, every Wi-Fi
    // address either sent since has reached the other, and each side's Wi-Fi link aims at the
    // other's cable address: empty, or what failed.
    std::string waitForWiFi();

    // Sets the user's account up on both running daemons through a granted client, as the set-up
    // assistant would, once each is connected to the push broker: each registers with its token,
    // the identity server names the other device among the user's devices (so a send to the other's
    // token URI goes over the local link first) and answers queries for the user with both
    // devices' tokens and keys. Empty, or what failed.
    std::string setUpAccounts();
    // `side`'s push token: its user name on the broker, provisioned with its root.
    const platform::Value::Data& pushToken(Side side) const { return m_pushTokens[side]; }
    // The unique ID `side`'s daemon gave the user's account, as a restart reads it.
    std::string accountID(Side side) const;
    // Waits until `side`'s daemon has written the user's account to its files (it does so a few
    // seconds after the set-up), so that a kill from then on finds it again: empty, or what failed.
    std::string waitForStoredAccount(Side side);
    // The address of `side`'s device for the user: its push token with the user's URI.
    std::string tokenURI(Side side) const;
    DeviceIdentityServer& identity() { return *m_identity; }
    // The broker `side` is homed on (both sides' one when not bridged).
    platform::TestPushBroker& broker(Side side = kWatch) { return m_bridge ? m_bridge->broker(bridgeSide(side)) : *m_broker; }
    // Homes the identity servers' user on the watch's broker (on the one broker when not bridged):
    // its credentials there, with an empty password when that failed.
    platform::TestPushBroker::Credentials homeServer() {
        return m_bridge ? m_bridge->homeServer(TestPushBridge::kA)
                        : m_broker->provision(platform::TestPushBroker::kServerUsername);
    }
    // The topic of the identity servers' registration pushes, on which both daemons take them.
    static constexpr const char* kRegistrationPushTopic = "com.orvale.svx.registration";
    // The two bridged brokers (the watch's is a, the phone's b); null on one broker.
    TestPushBridge* bridge() { return m_bridge.get(); }

    // Gives `side`'s cable end its address anew (both sides when none is given): empty, or what
    // failed.
    std::string renewWiFiAddress(std::optional<Side> side = std::nullopt);

    // A client of `side`'s daemon on the local test service (see ServiceClient::connect); null
    // when it got no grant.
    std::unique_ptr<ServiceClient> connectClient(Side side);
    // Sends one client request `selector` to `side`'s daemon as a granted client of this program
    // and waits for the callback `answer`: its arguments, or none when it did not come.
    std::optional<std::vector<platform::Value>> request(Side side, const std::string& selector,
                                                        std::vector<platform::Value> arguments,
                                                        const std::string& answer);

    // What went wrong in the daemons so far: a sanitizer report in either's output, a line of it
    // that shows either device's push token, or a daemon that ended by a signal the harness did
    // not send. Empty when nothing did.
    std::string faults();
    // The last `lines` lines of each daemon's output, for a failure message.
    std::string logTail(std::size_t lines = 40);

    NamespacedDaemons& daemons() { return *m_daemons; }
    const std::filesystem::path& root(Side side) const { return m_daemons->root(side); }
    // The network namespace `side` runs in, by name (see `ip netns`).
    const std::string& namespaceName(Side side) const { return m_namespaces[side]; }
    VethPair& cable() { return m_cable; }
    // The network of faults between the sides, when they were made with one; null otherwise.
    NetworkFaults* networkFaults() { return m_faults.get(); }
    // The path of the network namespace `side` runs in.
    std::string namespacePath(Side side) const { return "/run/netns/" + m_namespaces[side]; }

  private:
    // Joins both sides' namespaces by the cable, or by a network of faults when given a delay.
    explicit TwoDevices(const std::optional<NetworkFaults::Delay>& watchDelay, bool bridged = false);
    static TestPushBridge::Side bridgeSide(Side side) { return side == kWatch ? TestPushBridge::kA : TestPushBridge::kB; }
    // The same, looking only at what came after the first `from` bytes of the output.
    bool waitForLineSince(Side side, const std::vector<std::string>& parts, std::size_t from, double seconds);
    // Records a daemon that is no longer running although nobody ended it.
    void noteUnexpectedEnd(Side side);

    // The message-protection key `token`'s device registered, from its registration request.
    std::optional<platform::Value::Data> registeredKey(const platform::Value::Data& token) const;

    std::array<std::string, 2> m_namespaces;
    std::array<bool, 2> m_namespaceMade{false, false};
    VethPair m_cable{"svx2d"};
    std::unique_ptr<NetworkFaults> m_faults;
    std::unique_ptr<DeviceIdentityServer> m_identity;
    std::unique_ptr<platform::TestPushBroker> m_broker;
    std::unique_ptr<TestPushBridge> m_bridge;  // in place of m_broker when bridged
    std::array<platform::Value::Data, 2> m_pushTokens;
    std::vector<std::unique_ptr<LoopbackForwarder>> m_forwarders;
    std::unique_ptr<NamespacedDaemons> m_daemons;
    std::string m_setupFailure;
    bool m_linkUp = true;
    bool m_stopped = false;
    std::vector<std::string> m_unexpectedEnds;
    std::array<bool, 2> m_keptDown{false, false};  // killed by kill9, not yet started again
    // How much of each daemon's output came before a Wi-Fi address was last given, and whose.
    std::array<std::size_t, 2> m_wifiMarks{0, 0};
    std::array<bool, 2> m_renewed{false, false};
};

}  // namespace svx::testing
