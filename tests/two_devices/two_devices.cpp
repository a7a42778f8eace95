/*
 * Builds the stage for two-device tests and drives it: two namespaces joined by a cable, a daemon
 * in each, and the identity server and push broker they talk to. The constructor does the set-up
 * and keeps the first failure in m_setupFailure, which start() returns instead of launching.
 * Progress is read from the daemons' logs, so a step that needs an event waits for its line and
 * reports what never came; steps that return a string return an empty one on success.
 * renewWiFiAddress marks where each log stands and waitForWiFi reads on from there, so the two
 * belong together in that order. The flags m_linkUp, m_keptDown and m_stopped hold the state a
 * test asked for, by which restarts choose their steps and noteUnexpectedEnd recognises a death
 * nobody ordered.
 */
#include "two_devices.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/client_data_keys.h"
#include "platform/device_properties.h"
#include "platform/message_conversions.h"
#include "platform/message_wire.h"
#include "platform/peer_uri.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/server_bag.h"
#include "platform/preferences.h"
#include "platform/transfer_services.h"
#include "platform/value.h"
#include "push_device_root.h"
#include "python_tool.h"
#include "run_command.h"
#include "stored_send_support.h"

namespace svx::testing {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// One text serves for both sides, as each daemon knows the other by the same default paired ID.
const std::string kConnected = std::string("Received connected change to YES for device with uniqueID ") +
                               platform::kSVXDefaultPairedDeviceID;
// Where the identity server takes and serves the content storage's files.
constexpr const char* kStoragePath = "/storage";
// What a sanitizer writes when it finds a fault.
constexpr const char* kSanitizerReports[] = {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"};

// A property list file as another reader sees it; none when it cannot be read.
std::optional<Value> plistFile(const fs::path& path) {
    // Whether the file opened is not checked here: a failed stream yields no characters, so a
    // missing file reaches the decoder as empty data.
    std::ifstream file(path, std::ios::binary);
    // The parentheses around the first iterator keep this a variable; without them it would be
    // parsed as the declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto decoded = platform::plist::decode(Value::Data(bytes.begin(), bytes.end()));
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Each side's settings: its cable end is its Wi-Fi, associated with one network (an interface
// without a network has no address to offer); it takes the servers' registration pushes.
std::array<NamespacedDaemons::DeviceSetup, 2> deviceSetup(const VethPair& cable) {
    const Value network(Value::Data{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});
    std::array<NamespacedDaemons::DeviceSetup, 2> setup;
    for (int side : {0, 1})
        setup[side].settings = {{"WiFiInterface", Value(cable.name(side))},
                                {"WiFiBSSID", network},
                                {"RegistrationPushTopics", Value(Value::Array{Value(TwoDevices::kRegistrationPushTopic)})}};
    return setup;
}

// What a daemon logs when it took a new address of its Wi-Fi, sent its Wi-Fi address to the other
// (a reply too), and received the other's.
constexpr const char* kAddressTaken = "_handleNetworkChanges State:/Network/Interface/en0/IPv4 = (\n";
// waitForWiFi counts these two against each other: sends logged by one side against receipts
// logged by the other.
constexpr const char* kAddressSent = "transmitting UDPLink interface address";
constexpr const char* kAddressReceived = "received remote UDPLink interface address";

// Whether the last destination `output` set its Wi-Fi link to is `address` (a side that heard the
// other's interface go sets none, until the other sends its address again).
bool lastDestinationIs(const std::string& output, const std::string& address) {
    const std::string set = "setDestinationAddress new destination set to ";
    const std::size_t last = output.rfind(set);
    return last != std::string::npos &&
           output.compare(last + set.size(), address.size() + 1, address + ":") == 0;
}

// The last `lines` lines of `text`.
std::string lastLines(const std::string& text, std::size_t lines) {
    // Steps back one newline at a time, and once more than `lines`, because the first one found is
    // the newline that closes the last line. With "a\nb\nc\n" and 2, `at` goes 6, 5, 3, 1 and the
    // result is "b\nc\n". A text with too few newlines is returned whole. The test for at > 0
    // keeps at - 1 from wrapping round.
    std::size_t at = text.size();
    for (std::size_t seen = 0; seen <= lines && at > 0; ++seen) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos)
            return text;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

}  // namespace

// Gives the first reason why the pair cannot be set up on this machine, or an empty string when it
// can.
std::string TwoDevices::skipReason() {
    if (const std::string why = namespacedDaemonsSkipReason(); !why.empty())
        return why;
    if (const std::string why = VethPair::skipReason(); !why.empty())
        return why;
    if (!platform::TestPushBroker::installed())
        return "mosquitto is not installed (scripts/bootstrap installs it)";
    // runCommand answers with the failure and is empty on success, here as in the constructor.
    // Listing changes nothing, so it serves as a probe.
    if (!runCommand("ip netns list").empty())
        return "ip cannot make named network namespaces here";
    return {};
}

// Without a delay the two ends are the veth pair that m_cable creates itself.
TwoDevices::TwoDevices() : TwoDevices(std::optional<NetworkFaults::Delay>()) {}

// Giving a delay at all, even one of zero, chooses the NetworkFaults network in place of the plain
// veth pair. The delay is put on the watch's cable only.
TwoDevices::TwoDevices(NetworkFaults::Delay watchDelay) : TwoDevices(std::optional(watchDelay)) {}

// The argument only selects this overload: a TestPushBridge then stands in for the single broker,
// with a broker for each side.
TwoDevices::TwoDevices(BridgedBrokers) : TwoDevices(std::nullopt, true) {}

// The order matters: namespaces, then the cable between them, then the daemons set to enter them,
// then the servers, and last the device roots, which need the servers' ports. A failure does not
// throw. The steps after it are mostly skipped, while the daemon, identity server and broker
// objects are still made.
TwoDevices::TwoDevices(const std::optional<NetworkFaults::Delay>& watchDelay, bool bridged) {
    // Earlier runs killed by a time-out could not remove their namespaces.
    for (const char* prefix : {"svx2dw", "svx2dp"})
        removeNamespacesOfDeadProcesses(prefix);
    // A process may hold more than one pair (a benchmark sets two beside each other): each later
    // one's namespaces are told apart by their number.
    static std::atomic<int> pairsMade{0};
    // In process 4321 the first pair is svx2dw4321 and svx2dp4321, the second svx2dw4321n1 and
    // svx2dp4321n1. The counter never goes back, so a name is not used twice in one process even
    // after its pair is gone.
    const int made = pairsMade++;
    const std::string pid = std::to_string(::getpid()) + (made == 0 ? "" : "n" + std::to_string(made));
    m_namespaces = {"svx2dw" + pid, "svx2dp" + pid};
    for (int side : {kWatch, kPhone}) {
        const std::string& name = m_namespaces[side];
        m_setupFailure = runCommand("ip netns add " + name);
        if (!m_setupFailure.empty())
            break;
        // Set before the loopback is brought up, so that the destructor also removes a namespace
        // whose set-up failed half way.
        m_namespaceMade[side] = true;
        // A new namespace starts with its loopback down, and the daemons reach the push broker and
        // the identity server over it.
        m_setupFailure = runCommand("ip -n " + name + " link set lo up");
        if (!m_setupFailure.empty())
            break;
    }
    if (watchDelay) {
        // Each side's own cable to the network; the pair only names the two ends for the link's steps.
        m_faults = std::make_unique<NetworkFaults>();
        for (int side : {kWatch, kPhone}) {
            if (m_setupFailure.empty())
                m_setupFailure = m_faults->attach(namespacePath(static_cast<Side>(side)), m_cable.name(side),
                                                  std::string(kAddresses[side]) + "/24",
                                                  side == kWatch ? *watchDelay : NetworkFaults::Delay{});
            if (m_setupFailure.empty())
                m_setupFailure = m_cable.adopt(side, m_namespaces[side]);
        }
    }
    // With m_faults the interfaces already exist and were adopted above, so creating and moving a
    // pair is left to the plain case.
    if (m_setupFailure.empty() && !m_faults)
        m_setupFailure = m_cable.create();
    for (int side : {kWatch, kPhone})
        if (m_setupFailure.empty() && !m_faults)
            m_setupFailure =
                m_cable.moveInto(side, m_namespaces[side], std::string(kAddresses[side]) + "/24");
    // Made after the cable because the settings name the cable's ends as the Wi-Fi interfaces.
    m_daemons = std::make_unique<NamespacedDaemons>(deviceSetup(m_cable));
    const std::array<std::string, 2> paths{"/run/netns/" + m_namespaces[kWatch],
                                           "/run/netns/" + m_namespaces[kPhone]};
    // Must come before start(), which launches the daemons into these namespaces.
    m_daemons->enterNamespaces(paths);
    const Value accountService(Value::Array{Value(kAccountService)});
    grantMessaging(*m_daemons, {{kSVXMessagingEntitlement,
                                 Value(Value::Array{Value(kLocalService), Value(kNoDuplicatesLocalService),
                                                    Value(kAccountService)})},
                                {kSVXRegistrationEntitlement, accountService},
                                {kSVXUrgentPriorityMessagingEntitlement, Value(true)}});

    m_identity = std::make_unique<DeviceIdentityServer>(kLogin, kAccountService);
    m_identity->server.storeUploadsAt(kStoragePath);
    if (bridged)
        m_bridge = std::make_unique<TestPushBridge>(root(kWatch).parent_path() / "brokers");
    else
        m_broker = std::make_unique<platform::TestPushBroker>(root(kWatch).parent_path() / "broker");
    if (m_setupFailure.empty() && !m_identity->server.bound())
        m_setupFailure = "the identity server cannot listen";
    if (m_setupFailure.empty() && m_bridge && !m_bridge->start())
        m_setupFailure = "the bridged push brokers did not start: " + m_bridge->failure();
    if (m_setupFailure.empty() && m_broker && !m_broker->start())
        m_setupFailure = "the push broker did not start";
    // The user's devices, as the identity server lists them, come once the tokens are known.
    Value::Dict bag = *m_identity->bag().asDict();
    bag["id-get-dependent-registrations"] = Value(m_identity->server.url("/dependent-registrations"));
    // An empty list for now; setUpAccounts replaces this reply with the two devices.
    m_identity->server.replyMapForPath("/dependent-registrations",
                                       {{"status", Value(0)}, {"registrations", Value(Value::Array{})}});
    for (int side : {kWatch, kPhone}) {
        if (!m_setupFailure.empty())
            break;
        // The loopback of a namespace is not the one the servers listen on, so each side gets a
        // forwarder for its broker's port and one for the identity server's: four in all when
        // nothing fails.
        for (const int port : {broker(static_cast<Side>(side)).port(), m_identity->server.port()}) {
            m_forwarders.push_back(std::make_unique<LoopbackForwarder>(paths[side], port));
            // Keeps the earliest failure, as a later one is often only its consequence.
            if (m_setupFailure.empty())
                m_setupFailure = m_forwarders.back()->failure();
        }
        const fs::path& deviceRoot = root(static_cast<Side>(side));
        // In the bridged case the device is added at its own side's broker; otherwise both devices
        // share m_broker.
        const PushDeviceRoot pushRoot = m_bridge ? PushDeviceRoot(deviceRoot, m_bridge->addDevice(bridgeSide(static_cast<Side>(side))),
                                                                  broker(static_cast<Side>(side)).port())
                                                 : PushDeviceRoot(deviceRoot, *m_broker);
        // Kept for later: setUpAccounts lists the devices by these tokens, and faults() searches
        // the logs for them.
        m_pushTokens[side] = pushRoot.pushToken();
        // Has to stand before devicePath, which takes no side: the root entered here is what makes
        // the bag land on this device. It lasts until the end of the loop's round, so the next
        // side enters its own.
        const PushDeviceRoot::Entered entered(pushRoot);
        const auto bagPath = platform::Roots::devicePath(platform::kServerBagDevicePath).value();
        fs::create_directories(bagPath.parent_path());
        // The temporary stream closes at the end of the statement, so the bag is written out
        // before a daemon can be started to read it.
        std::ofstream(bagPath) << platform::plist::encodeXML(Value(bag)).value();
        if (!writeHandOverInstall(deviceRoot))
            m_setupFailure = "the hand-over install was not written";
        // The identity server is also the content storage of payloads too large for a push, which
        // the other device fetches from it over its loopback.
        platform::FilePreferences preferences(deviceRoot / "var/mobile/Library/Preferences");
        (void)preferences.setMultiple({{platform::kYrxContentStorageURLKey, Value(m_identity->server.url(kStoragePath))},
                                       {platform::kYrxAllowLocalNetworkDownloadsKey, Value(true)}},
                                      {}, platform::kYrxContentStorageDomain);
    }
}

TwoDevices::~TwoDevices() {
    // The processes first (their runners kill what still runs), then the namespaces; the cable
    // holds its ends' namespaces until it has removed itself.
    m_daemons.reset();
    m_faults.reset();
    // Only namespaces this object added are deleted. A failed removal is ignored; the constructor
    // of a later run clears what a dead process left.
    for (int side : {kWatch, kPhone})
        if (m_namespaceMade[side])
            (void)runCommand("ip netns del " + m_namespaces[side]);
}

std::string TwoDevices::start() {
    if (!m_setupFailure.empty())
        return m_setupFailure;
    return m_daemons->start();
}

// Returns once the addresses are set, not once they have been exchanged. A test that needs the
// Wi-Fi link calls waitForWiFi next.
std::string TwoDevices::startPaired() {
    if (std::string failed = start(); !failed.empty())
        return failed;
    if (std::string failed = m_daemons->bringUpPairedLink(); !failed.empty())
        return failed;
    return renewWiFiAddress();
}

// Reads the daemon's stored preferences afresh at each call, which is what lets
// waitForStoredAccount poll it. The ID is the key of the account's entry. The result is empty when
// the file is absent or unreadable, and also when it holds no account or more than one, since
// there is then no single ID to give.
std::string TwoDevices::accountID(Side side) const {
    const auto domain = plistFile(root(side) / "var/mobile/Library/Preferences" /
                                  (std::string("com.orvale.svx.service.") + kAccountService + ".plist"));
    // The pointer reaches into `domain`, which therefore has to stay alive until the key has been
    // copied out.
    const Value::Dict* accounts = domain ? (*domain)["Accounts"].asDict() : nullptr;
    return accounts && accounts->size() == 1 ? accounts->begin()->first : std::string();
}

// The account shows in a file, not in a log line, so the daemon's output serves only as a hint of
// when to look again. A line logged between the look at the file and the count of lines wakes
// nothing, and costs at most the half-second slice. The deadline is checked once a round, so the
// wait can overrun by about one slice.
std::string TwoDevices::waitForStoredAccount(Side side) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    while (accountID(side).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string("the ") + kNames[side] + " never stored the user's account";
        // Each new line of the daemon wakes the check; the slice bounds the wait for one.
        const std::string output = m_daemons->daemon(side).output();
        (void)m_daemons->waitForOutput(side, "\n", 0.5, occurrences(output, "\n") + 1);
    }
    return {};
}

// Empty as long as the device has no token, in place of a URI made from nothing.
std::string TwoDevices::tokenURI(Side side) const {
    const Value::Data& token = pushToken(side);
    return token.empty() ? std::string() : platform::SVXTokenURIForToken(token, m_identity->uri);
}

// Finds the key a device registered by walking the requests the identity server has seen, matching
// the device by its push token in the request's header.
std::optional<Value::Data> TwoDevices::registeredKey(const Value::Data& token) const {
    const std::string named = platform::VroStringFromBaseData(token);
    std::optional<Value::Data> found;
    for (const auto& seen : m_identity->server.seenAt("/register")) {
        if (seen.header(platform::VroMessageWire::kPushTokenHeader) != named)
            continue;
        const auto decoded = platform::plist::decode(Value::Data(seen.body.begin(), seen.body.end()));
        const Value::Array* services = decoded ? (*decoded)["services"].asArray() : nullptr;
        // A body that cannot be decoded, or has no services, is walked as an empty list. The loops
        // do not stop at the first key: the last one found wins, so a device that registered again
        // is known by its newer key.
        for (const Value& service : services ? *services : Value::Array{})
            if (const Value::Array* users = service["users"].asArray())
                for (const Value& user : *users)
                    if (const Value::Data* key =
                            user["client-data"][platform::SVXIdentityClientInfoName].asData())
                        found = *key;
    }
    return found;
}

// Works in three passes over both sides, each needing the one before. First the tokens and device
// IDs are gathered, so that the server can list both devices before either account registers. Then
// the accounts are set up, which makes each daemon register its key. Last the keys are read from
// those requests and served as the answer to queries. The daemons must be running, and a failure
// at any pass ends the work with its reason.
std::string TwoDevices::setUpAccounts() {
    constexpr const char* kSetupSelector =
        "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
    // Each daemon has its token once its push connection is up.
    Value::Array devices;
    for (int side : {kWatch, kPhone}) {
        // The local device's info is asked for only after this line has appeared; a side that
        // never logs it ends the set-up here.
        if (!m_daemons->waitForOutput(static_cast<Side>(side), "Push connection connected"))
            return std::string("the ") + kNames[side] + " never connected to the push broker";
        const Value::Data& token = pushToken(static_cast<Side>(side));
        const auto local = request(static_cast<Side>(side), "getLocalDeviceInfo", {}, "localDeviceInfo:");
        const Value info = local && !local->empty() ? local->front() : Value();
        devices.push_back(Value(Value::Dict{
            {platform::SVXDevicePropertyPushToken, Value(token)},
            {platform::SVXDevicePropertyService, Value(kAccountService)},
            {platform::SVXDevicePropertyName, Value(kNames[side])},
            {platform::SVXDevicePropertyIdentities,
             Value(Value::Array{
                 Value(Value::Dict{{platform::SVXDevicePropertyIdentitiesURI, Value(m_identity->uri)}})})},
            {platform::SVXDevicePropertyPrivateDeviceData,
             Value(Value::Dict{
                 {platform::SVXPrivateDeviceDataUniqueID, info[platform::SVXDevicePropertyIdentifier]}})}}));
    }
    // Takes the place of the empty list from the constructor. It must be in place before the
    // accounts are set up below, or a daemon could register and be told that the user has no
    // devices.
    m_identity->server.replyMapForPath("/dependent-registrations",
                                       {{"status", Value(0)},
                                        {"expiry-epoch-milli-sec", Value(4102444800000.0)},
                                        {"registrations", Value(devices)}});

    for (int side : {kWatch, kPhone}) {
        GrantedClient granted;
        // The override of the roots holds for the whole test process, so it is put back right
        // after the grant and before the result is looked at; an early return would otherwise
        // leave later code in this device's root.
        const auto previous = platform::Roots::exchangeOverrideForTesting(
            {root(static_cast<Side>(side)), root(static_cast<Side>(side)) / "run"});
        const bool grantedNow = granted.requestGrant(kTimeout);
        platform::Roots::exchangeOverrideForTesting(previous);
        if (!grantedNow)
            return std::string("no grant from the ") + kNames[side];
        bool called = false;
        // sync returns only when the block has run, which is why the block may capture the locals
        // by reference.
        granted.queue->sync([&] {
            called = granted.client
                         ->call(kSetupSelector,
                                {Value(kLogin), Value(kAccountService), Value(1), Value(Value::Dict{}),
                                 Value("two-devices-auth-token"), Value("two-devices-password"),
                                 Value(std::string("IT-") + kNames[side])})
                         .ok();
        });
        // The call being accepted does not mean that the account registered; the log line does.
        // When the call failed, && skips the wait.
        const bool registered = called && m_daemons->waitForOutput(static_cast<Side>(side),
                                                                   std::string("Registration SUCCESS for ") +
                                                                       kLogin + " on " + kAccountService);
        // The client is let go on its own queue, and before the early return below, so that this
        // happens on failure as well.
        granted.queue->sync([&] { granted.client.reset(); });
        if (!registered)
            return std::string("the ") + kNames[side] + "'s account did not register";
    }
    // Queries for the user name both devices with the tokens and keys they registered.
    Value::Array identities;
    for (int side : {kWatch, kPhone}) {
        const auto key = registeredKey(m_pushTokens[side]);
        if (!key)
            return std::string("the ") + kNames[side] + " registered no key";
        // The second value ends in the side's number, so the two devices get different ones: 0x5E
        // 0x00 and 0x5E 0x01 if the watch is 0 and the phone 1.
        identities.push_back(platform::IdentityServer::queryIdentity(
            m_pushTokens[side], Value::Data{0x5E, static_cast<std::uint8_t>(side)},
            {{platform::SVXIdentityClientInfoName, Value(*key)}}));
    }
    m_identity->server.replyMapForPath(
        "/query", platform::IdentityServer::queryAnswer({{m_identity->uri, identities}}));
    return {};
}

// Gives the address of one side, or of both when none is named, anew, which makes the daemons tell
// each other their Wi-Fi addresses again. The marks are taken before the first address changes, as
// a line logged in between would otherwise be missed. They are taken on both sides even when one
// is renewed, because waitForWiFi compares what one sent with what the other received.
std::string TwoDevices::renewWiFiAddress(std::optional<Side> side) {
    // Where waitForWiFi starts to read: the exchange that counts is the one after this change.
    for (int end : {kWatch, kPhone}) {
        // Set for both ends at each call, so a renewal of one side alone also withdraws the demand
        // that the other take a new address.
        m_renewed[end] = !side || *side == end;
        if (m_daemons->hasDaemon(static_cast<Side>(end)))
            m_wifiMarks[end] = m_daemons->daemon(static_cast<Side>(end)).output().size();
    }
    for (int end : {kWatch, kPhone})
        if (!side || *side == end)
            if (std::string failed = m_cable.setAddress(end, std::string(kAddresses[end]) + "/24");
                !failed.empty())
                return failed;
    return {};
}

// The ends are noted before m_stopped is set, since noteUnexpectedEnd ignores whatever it finds
// after that.
std::string TwoDevices::stop() {
    for (int side : {kWatch, kPhone})
        noteUnexpectedEnd(static_cast<Side>(side));
    m_daemons->endLinkClients();
    m_stopped = true;
    return m_daemons->stop();
}

// Records a daemon that is no longer running although no test step ended it. Callers must call it
// before they signal a daemon or change m_keptDown or m_stopped: afterwards a crash could not be
// told from an end that was asked for.
void TwoDevices::noteUnexpectedEnd(Side side) {
    if (!m_daemons->hasDaemon(side))
        return;
    ProcessRunner& daemon = m_daemons->daemon(side);
    if (daemon.running() || m_stopped || m_keptDown[side])
        return;
    // Reads "signal Segmentation fault" for a SIGSEGV and "an exit" when endSignal() is 0.
    const std::string how = daemon.endSignal() != 0 ? std::string("signal ") + ::strsignal(daemon.endSignal())
                                                    : std::string("an exit");
    const std::string note = std::string("the ") + kNames[side] + "'s daemon ended by " + how;
    // A daemon that stays dead is seen again by each later call; comparing the text keeps it to
    // one note.
    for (const auto& seen : m_unexpectedEnds)
        if (seen == note)
            return;
    m_unexpectedEnds.push_back(note);
}

// Ends the daemon and leaves it down. m_keptDown is set before the signal, so that a later
// faults() does not report this death; kill9AndRestart clears it.
std::string TwoDevices::kill9(Side side) {
    noteUnexpectedEnd(side);
    m_keptDown[side] = true;
    ProcessRunner& daemon = m_daemons->daemon(side);
    daemon.signal(SIGKILL);
    daemon.waitForExit(kTimeout);
    if (daemon.running())
        return std::string("the ") + kNames[side] + "'s daemon did not end";
    return {};
}

// Notes an earlier crash first, as the new process would hide it.
std::string TwoDevices::kill9AndRestart(Side side) {
    noteUnexpectedEnd(side);
    m_keptDown[side] = false;
    m_stopped = false;
    // With the link down there is no address to renew: linkDown took it away, and linkUp sets it
    // again.
    if (!m_linkUp)
        return m_daemons->relaunch(side);
    if (std::string failed = m_daemons->restart(side); !failed.empty())
        return failed;
    // Only this side's address is given anew, so waitForWiFi then asks only this side to have
    // taken a change.
    return renewWiFiAddress(side);
}

// Both daemons are signalled before either is launched again, so that this is a loss of both at
// once and not two restarts in turn.
std::string TwoDevices::kill9AndRestartBoth() {
    for (int side : {kWatch, kPhone}) {
        noteUnexpectedEnd(static_cast<Side>(side));
        m_daemons->daemon(static_cast<Side>(side)).signal(SIGKILL);
    }
    m_stopped = false;
    for (int side : {kWatch, kPhone})
        if (std::string failed = m_daemons->relaunch(static_cast<Side>(side)); !failed.empty())
            return failed;
    if (!m_linkUp)
        return {};
    // A loop of its own, since neither side can see the other connected until both have been
    // launched.
    for (int side : {kWatch, kPhone})
        if (!m_daemons->waitForOutput(static_cast<Side>(side), kConnected))
            return std::string("the ") + kNames[side] + " did not see the other connected again";
    return renewWiFiAddress();
}

// Cuts the pipe, then takes the address and the interface from each end. m_linkUp changes only
// when all of it worked.
std::string TwoDevices::linkDown() {
    if (!m_daemons->relay().cut(kTimeout))
        return "the pipe was not cut";
    for (int end : {0, 1}) {
        std::string failed = m_cable.setAddress(end, "");
        if (failed.empty())
            failed = m_cable.setUp(end, false);
        if (!failed.empty())
            return failed;
    }
    m_linkUp = false;
    return {};
}

// The pipe is restored before the addresses are renewed, because the daemons tell each other their
// addresses across it. Like startPaired it does not wait for that exchange.
std::string TwoDevices::linkUp() {
    for (int end : {0, 1})
        if (std::string failed = m_cable.setUp(end, true); !failed.empty())
            return failed;
    m_daemons->relay().restore();
    m_linkUp = true;
    return renewWiFiAddress();
}

// Searches the log from its start, so a line from before the call counts too. To ask for a new
// one, use waitForLineSince with the output's size taken beforehand.
bool TwoDevices::waitForLineWith(Side side, const std::vector<std::string>& parts, double seconds) {
    return waitForLineSince(side, parts, 0, seconds);
}

// `from` is an offset in bytes into the daemon's output.
bool TwoDevices::waitForLineSince(Side side, const std::vector<std::string>& parts, std::size_t from,
                                  double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const std::string output = m_daemons->daemon(side).output();
        // substr throws when the offset lies past the end, so it is cut to the size: with `from`
        // 500 and 120 bytes of output, the empty rest is searched. The search comes before the
        // look at the clock, so a wait of 0 seconds still looks once.
        if (hasLineWith(output.substr(std::min(from, output.size())), parts))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Each new line wakes the check; the slice bounds the wait for one.
        (void)m_daemons->waitForOutput(side, "\n", 0.5, occurrences(output, "\n") + 1);
    }
}

// Waits until the exchange begun by the last renewWiFiAddress has settled on both sides, and
// otherwise returns the condition that was still unmet when time ran out.
std::string TwoDevices::waitForWiFi() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    for (;;) {
        std::string output[2], since[2];
        for (int side : {kWatch, kPhone}) {
            output[side] = m_daemons->daemon(static_cast<Side>(side)).output();
            // The mark may exceed the output's size, and is cut to it for the same reason as in
            // waitForLineSince.
            since[side] = output[side].substr(std::min(m_wifiMarks[side], output[side].size()));
        }
        // Each side whose address was given anew has taken the change (the kernel's event may come
        // late, and what it sends then must still cross the pipe), everything either sent since then
        // has reached the other, and each aims at the other's address last (the flush tells the
        // other that the interface went, which clears its aim until the address comes again).
        std::string missing;
        // If the phone logged two sends since the marks and the watch one receipt, 1 < 2 and the
        // watch still lacks one. More receipts than sends are accepted: an address sent before the
        // mark may arrive after it. The last check reads the whole log, not just the part after
        // the mark, because a side that was not renewed may have set its aim earlier.
        for (int side : {kWatch, kPhone}) {
            const std::string other = kAddresses[1 - side];
            if (m_renewed[side] && since[side].find(kAddressTaken) == std::string::npos)
                missing = std::string("the ") + kNames[side] + " never took its new Wi-Fi address";
            else if (occurrences(since[side], kAddressReceived) < occurrences(since[1 - side], kAddressSent))
                missing = std::string("the ") + kNames[side] + " did not get every Wi-Fi address the " +
                          kNames[1 - side] + " sent";
            else if (!hasLineWith(output[side], {kAddressReceived, "<" + other + ":"}) ||
                     !lastDestinationIs(output[side], other))
                missing = std::string("the ") + kNames[side] + " does not aim at " + other;
            if (!missing.empty())
                break;
        }
        if (missing.empty())
            return {};
        // The pause below wakes on the watch's lines alone, so the short slice is what picks up
        // progress on the phone.
        if (std::chrono::steady_clock::now() >= deadline)
            return missing;
        (void)m_daemons->waitForOutput(kWatch, "\n", 0.2, occurrences(output[kWatch], "\n") + 1);
    }
}

// The caller owns the client; null means that it could not connect.
std::unique_ptr<ServiceClient> TwoDevices::connectClient(Side side) {
    auto client = std::make_unique<ServiceClient>();
    if (!client->connect(root(side)))
        return nullptr;
    return client;
}

// Makes one call with a granted client of its own and waits for the callback named `answer`. None
// stands for any failure: no grant, a call that was refused, or no callback within kTimeout. A
// callback without arguments gives an empty vector instead, so callers test for both before they
// take the first value.
std::optional<std::vector<Value>> TwoDevices::request(Side side, const std::string& selector,
                                                      std::vector<Value> arguments,
                                                      const std::string& answer) {
    GrantedClient granted;
    // Overridden for the grant alone and put back at once, as in setUpAccounts.
    const auto previous = platform::Roots::exchangeOverrideForTesting({root(side), root(side) / "run"});
    const bool grantedNow = granted.requestGrant(kTimeout);
    platform::Roots::exchangeOverrideForTesting(previous);
    if (!grantedNow)
        return std::nullopt;
    bool called = false;
    granted.queue->sync([&] { called = granted.client->call(selector, std::move(arguments)).ok(); });
    std::optional<std::vector<Value>> heard;
    if (called)
        heard = granted.waitForCallback(answer, std::nullopt, kTimeout);
    // Runs whether or not the call succeeded, so the client always ends on its queue.
    granted.queue->sync([&] { granted.client.reset(); });
    return heard;
}

// Gathers what should fail a test whatever it was about: daemons that died unasked, sanitizer
// reports, and a push token shown in a log. An empty result means none was found. The sides are
// checked for an end once more here, as a daemon may have died since the last step that looked.
std::string TwoDevices::faults() {
    std::string found;
    for (int side : {kWatch, kPhone})
        noteUnexpectedEnd(static_cast<Side>(side));
    for (const auto& note : m_unexpectedEnds)
        found += note + "\n";
    const std::string output = m_daemons->output();
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (const char* report : kSanitizerReports)
            if (line.find(report) != std::string::npos)
                found += line + "\n";
    for (int side : {kWatch, kPhone})
        if (const std::string line = lineShowingToken(output, m_pushTokens[side]); !line.empty())
            found += std::string("a log line shows the ") + kNames[side] + "'s push token: " + line + "\n";
    return found;
}

// Meant for a failure's message: it works at any stage, passing over a side that has no daemon
// yet.
std::string TwoDevices::logTail(std::size_t lines) {
    std::string text;
    for (int side : {kWatch, kPhone}) {
        if (!m_daemons->hasDaemon(static_cast<Side>(side)))
            continue;
        ProcessRunner& daemon = m_daemons->daemon(static_cast<Side>(side));
        text += std::string("----- the last lines of the ") + kNames[side] + " -----\n" +
                lastLines(daemon.output(), lines);
    }
    return text;
}

}  // namespace svx::testing
