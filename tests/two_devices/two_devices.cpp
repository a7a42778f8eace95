#include "two_devices.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "granted_client.h"
#include "platform/device_properties.h"
#include "platform/roots.h"
#include "platform/value.h"
#include "python_tool.h"
#include "stored_send_support.h"

namespace svx::testing {

namespace fs = std::filesystem;
using platform::Value;

namespace {

const std::string kConnected = std::string("Received connected change to YES for device with uniqueID ") +
                               platform::kSVXDefaultPairedDeviceID;
// What a sanitizer writes when it finds a fault.
constexpr const char* kSanitizerReports[] = {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"};

// Runs a command line of our own making: empty, or its output when it failed.
std::string runChecked(const std::string& command) {
    const std::string output = run(command + " 2>&1; echo \"exit=$?\"");
    const std::size_t at = output.rfind("exit=");
    if (at != std::string::npos && output.compare(at, 7, "exit=0\n") == 0)
        return {};
    return command + ": " + output;
}

// Each side's settings: its cable end is its Wi-Fi, associated with one network (an interface
// without a network has no address to offer).
std::array<NamespacedDaemons::DeviceSetup, 2> deviceSetup(const VethPair& cable) {
    const Value network(Value::Data{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});
    std::array<NamespacedDaemons::DeviceSetup, 2> setup;
    for (int side : {0, 1})
        setup[side].settings = {{"WiFiInterface", Value(cable.name(side))}, {"WiFiBSSID", network}};
    return setup;
}

// The last `lines` lines of `text`.
std::string lastLines(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    for (std::size_t seen = 0; seen <= lines && at > 0; ++seen) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos)
            return text;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

}  // namespace

std::string TwoDevices::skipReason() {
    if (const std::string why = namespacedDaemonsSkipReason(); !why.empty())
        return why;
    if (const std::string why = VethPair::skipReason(); !why.empty())
        return why;
    if (!runChecked("ip netns list").empty())
        return "ip cannot make named network namespaces here";
    return {};
}

TwoDevices::TwoDevices() {
    const std::string pid = std::to_string(::getpid());
    m_namespaces = {"svx2dw" + pid, "svx2dp" + pid};
    for (int side : {kWatch, kPhone}) {
        const std::string& name = m_namespaces[side];
        m_setupFailure = runChecked("ip netns add " + name);
        if (!m_setupFailure.empty())
            break;
        m_namespaceMade[side] = true;
        m_setupFailure = runChecked("ip -n " + name + " link set lo up");
        if (!m_setupFailure.empty())
            break;
    }
    if (m_setupFailure.empty())
        m_setupFailure = m_cable.create();
    for (int side : {kWatch, kPhone})
        if (m_setupFailure.empty())
            m_setupFailure =
                m_cable.moveInto(side, m_namespaces[side], std::string(kAddresses[side]) + "/24");
    m_daemons = std::make_unique<NamespacedDaemons>(deviceSetup(m_cable));
    m_daemons->enterNamespaces({"/run/netns/" + m_namespaces[kWatch], "/run/netns/" + m_namespaces[kPhone]});
    grantMessaging(*m_daemons);
    for (int side : {kWatch, kPhone})
        if (m_setupFailure.empty() && !writeHandOverInstall(m_daemons->root(static_cast<Side>(side))))
            m_setupFailure = "the hand-over install was not written";
}

TwoDevices::~TwoDevices() {
    // The processes first (their runners kill what still runs), then the namespaces; the cable
    // holds its ends' namespaces until it has removed itself.
    m_daemons.reset();
    for (int side : {kWatch, kPhone})
        if (m_namespaceMade[side])
            (void)runChecked("ip netns del " + m_namespaces[side]);
}

std::string TwoDevices::start() {
    if (!m_setupFailure.empty())
        return m_setupFailure;
    return m_daemons->start();
}

std::string TwoDevices::startPaired() {
    if (std::string failed = start(); !failed.empty())
        return failed;
    if (std::string failed = m_daemons->bringUpPairedLink(); !failed.empty())
        return failed;
    return renewWiFiAddress();
}

std::string TwoDevices::renewWiFiAddress(std::optional<Side> side) {
    for (int end : {kWatch, kPhone})
        if (!side || *side == end)
            if (std::string failed = m_cable.setAddress(end, std::string(kAddresses[end]) + "/24");
                !failed.empty())
                return failed;
    return {};
}

std::string TwoDevices::stop() {
    for (int side : {kWatch, kPhone})
        noteUnexpectedEnd(static_cast<Side>(side));
    m_daemons->endLinkClients();
    m_stopped = true;
    return m_daemons->stop();
}

void TwoDevices::noteUnexpectedEnd(Side side) {
    if (!m_daemons->hasDaemon(side))
        return;
    ProcessRunner& daemon = m_daemons->daemon(side);
    if (daemon.running() || m_stopped)
        return;
    const std::string how = daemon.endSignal() != 0 ? std::string("signal ") + ::strsignal(daemon.endSignal())
                                                    : std::string("an exit");
    const std::string note = std::string("the ") + kNames[side] + "'s daemon ended by " + how;
    for (const auto& seen : m_unexpectedEnds)
        if (seen == note)
            return;
    m_unexpectedEnds.push_back(note);
}

std::string TwoDevices::kill9AndRestart(Side side) {
    noteUnexpectedEnd(side);
    m_stopped = false;
    if (!m_linkUp)
        return m_daemons->relaunch(side);
    if (std::string failed = m_daemons->restart(side); !failed.empty())
        return failed;
    return renewWiFiAddress(side);
}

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
    for (int side : {kWatch, kPhone})
        if (!m_daemons->waitForOutput(static_cast<Side>(side), kConnected))
            return std::string("the ") + kNames[side] + " did not see the other connected again";
    return renewWiFiAddress();
}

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

std::string TwoDevices::linkUp() {
    for (int end : {0, 1})
        if (std::string failed = m_cable.setUp(end, true); !failed.empty())
            return failed;
    m_daemons->relay().restore();
    m_linkUp = true;
    return renewWiFiAddress();
}

bool TwoDevices::waitForLineWith(Side side, const std::vector<std::string>& parts, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const std::string output = m_daemons->daemon(side).output();
        if (hasLineWith(output, parts))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Each new line wakes the check; the slice bounds the wait for one.
        (void)m_daemons->waitForOutput(side, "\n", 0.5, occurrences(output, "\n") + 1);
    }
}

std::string TwoDevices::waitForWiFi() {
    for (int side : {kWatch, kPhone}) {
        const std::string other = kAddresses[1 - side];
        for (const std::vector<std::string>& line :
             {std::vector<std::string>{"received remote UDPLink interface address", "<" + other + ":"},
              {"setDestinationAddress new destination set to " + other + ":"}})
            if (!waitForLineWith(static_cast<Side>(side), line))
                return std::string("the ") + kNames[side] + " never logged: " + line.front() + " " +
                       line.back();
    }
    // An address given anew may first reach the other side as an interface down, which clears the
    // destination just set; the other side's next advertisement sets it again.
    for (int side : {kWatch, kPhone})
        if (!waitForLatestDestination(static_cast<Side>(side), kAddresses[1 - side]))
            return std::string("the ") + kNames[side] + "'s Wi-Fi link does not aim at the other";
    return {};
}

bool TwoDevices::waitForLatestDestination(Side side, const std::string& address, double seconds) {
    static const std::string kSet = "setDestinationAddress new destination set to ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const std::string output = m_daemons->daemon(side).output();
        if (const auto at = output.rfind(kSet);
            at != std::string::npos &&
            output.compare(at + kSet.size(), address.size() + 1, address + ":") == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        (void)m_daemons->waitForOutput(side, "\n", 0.5, occurrences(output, "\n") + 1);
    }
}

std::unique_ptr<ServiceClient> TwoDevices::connectClient(Side side) {
    auto client = std::make_unique<ServiceClient>();
    if (!client->connect(root(side)))
        return nullptr;
    return client;
}

std::optional<std::vector<Value>> TwoDevices::request(Side side, const std::string& selector,
                                                      std::vector<Value> arguments,
                                                      const std::string& answer) {
    GrantedClient granted;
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
    granted.queue->sync([&] { granted.client.reset(); });
    return heard;
}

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
    return found;
}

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
