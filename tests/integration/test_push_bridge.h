// For tests: two push brokers bridged over TLS as scripts/push-bridge makes them, each on free
// loopback ports under a directory of the caller's, with the devices each one is home to. What the
// tool writes is what runs: the brokers start on the configurations it wrote, and devices and the
// servers are homed through it. Each bridge reaches the other broker through a relay of the test,
// the network path between two hosts, which cutBridges() takes down.
#pragma once

#include <pwd.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "mqtt_test_client.h"
#include "platform/test_push_broker.h"
#include "tcp_relay.h"

#ifndef SVX_PUSH_BRIDGE_TOOL
#error "link the target with svx_test_push_broker, which names the bridge tool"
#endif

namespace svx::testing {

class TestPushBridge {
  public:
    enum Side { kA = 0, kB = 1 };
    static constexpr Side other(Side side) { return side == kA ? kB : kA; }

    explicit TestPushBridge(std::filesystem::path directory) : m_directory(std::move(directory)) {
        std::array<int, 4> ports{};
        for (int& port : ports)
            port = platform::TestPushBroker::freePort();
        m_failure = tool("pair " + dir(kA).string() + " " + dir(kB).string() +
                         " --port-a " + std::to_string(ports[0]) + " --port-b " + std::to_string(ports[1]) +
                         " --bridge-port-a " + std::to_string(ports[2]) + " --bridge-port-b " +
                         std::to_string(ports[3]) + " --run-as " + runAs());
        for (Side side : {kA, kB}) {
            // Each bridge goes to the other broker's bridge listener through its relay.
            m_relays[side] = std::make_unique<TcpRelay>(ports[2 + other(side)]);
            if (m_failure.empty() && !throughRelay(side, ports[2 + other(side)]))
                m_failure = "the bridge of broker " + std::string(side == kA ? "a" : "b") + " cannot go through a relay";
            // Its log in a file of its own, beside what the tool wrote.
            std::ofstream(dir(side) / "mosquitto.conf", std::ios::app)
                << "log_dest file " << (dir(side) / "broker.log").string() << "\n";
            m_brokers[side] = std::make_unique<platform::TestPushBroker>(dir(side), dir(side) / "mosquitto.conf",
                                                                         ports[side]);
        }
    }
    TestPushBridge(const TestPushBridge&) = delete;
    TestPushBridge& operator=(const TestPushBridge&) = delete;

    // Starts both brokers and waits, bounded, until each one's bridge carries a push from the other
    // side (a push for the other side published before its bridge first subscribed is not kept).
    bool start() {
        if (!m_failure.empty())
            return false;
        if (!broker(kA).start() || !broker(kB).start()) {
            m_failure = "a broker did not start";
            return false;
        }
        mosquitto_lib_init();
        const platform::TestPushBroker::Device probes[2] = {addDevice(kA), addDevice(kB)};
        for (Side to : {kA, kB}) {
            const auto& receiver = probes[to];
            const auto& sender = probes[other(to)];
            const std::string topic = std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" +
                                      receiver.credentials.username + "/" + sender.credentials.username;
            // A bridge that found the other broker not yet up tries again after a second or more, and
            // a broker rereading its users answers a moment late; on a loaded machine that takes a while.
            bool crossed = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
            for (int attempt = 0; !crossed && std::chrono::steady_clock::now() < deadline; ++attempt) {
                MqttClient listening(broker(to).port(), {.credentials = &receiver.credentials});
                MqttClient sending(broker(other(to)).port(), {.credentials = &sender.credentials});
                if (!listening.subscribe(topic)) {
                    m_failure = "a probe could not subscribe";
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
                for (int push = 0; !crossed && push < 20; ++push) {
                    const std::string text = "probe " + std::to_string(attempt) + "." + std::to_string(push);
                    if (sending.publish(topic, text) != 0) {
                        m_failure = "a probe's push was refused";
                        break;
                    }
                    for (const auto& [_, got] : listening.messagesUntil(text, std::chrono::milliseconds(250)))
                        crossed = crossed || got == text;
                }
            }
            if (!crossed) {
                m_failure += std::string(m_failure.empty() ? "" : "; ") + "no push crossed to broker " +
                             (to == kA ? "a" : "b");
                return false;
            }
            m_failure.clear();
        }
        return true;
    }

    // Takes down the network path of both bridges, as a cable cut between the two hosts would: each
    // broker's bridge loses its connection, and its tries to connect again fail, until
    // restoreBridges().
    void cutBridges() {
        for (auto& relay : m_relays)
            relay->cut();
    }
    void restoreBridges() {
        for (auto& relay : m_relays)
            relay->restore();
    }

    // Why the tool failed; empty when it did not.
    const std::string& failure() const { return m_failure; }
    platform::TestPushBroker& broker(Side side) { return *m_brokers[side]; }
    std::filesystem::path dir(Side side) const { return m_directory / (side == kA ? "a" : "b"); }

    // Homes a new device on `side` through the tool; both brokers reread their users and access
    // lists, and this waits until the device's broker takes it. An empty password on failure.
    platform::TestPushBroker::Device addDevice(Side side) {
        platform::TestPushBroker::Device device;
        device.token.resize(platform::kPushTokenSize);
        platform::secureRandomBytes(device.token.data(), device.token.size());
        device.credentials.username = platform::VroHexStringFromData(device.token);
        device.credentials = homed(side, "add-device " + dir(side).string() + " " + device.credentials.username,
                                   device.credentials.username);
        return device;
    }
    // Homes the identity servers' user on `side`.
    platform::TestPushBroker::Credentials homeServer(Side side) {
        return homed(side, "home-server " + dir(side).string(), platform::TestPushBroker::kServerUsername);
    }

  private:
    // Points `side`'s bridge at its relay in place of the other broker's bridge port.
    bool throughRelay(Side side, int peerBridgePort) {
        const std::filesystem::path conf = dir(side) / "mosquitto.conf";
        std::ifstream in(conf);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string address = "\naddress 127.0.0.1:" + std::to_string(peerBridgePort) + "\n";
        const std::size_t at = text.find(address);
        if (at == std::string::npos || m_relays[side]->port() == 0)
            return false;
        text.replace(at, address.size(), "\naddress 127.0.0.1:" + std::to_string(m_relays[side]->port()) + "\n");
        std::ofstream(conf, std::ios::trunc) << text;
        return true;
    }
    // Started by root, a broker becomes this user, which can write its state.
    static std::string runAs() {
        const passwd* user = ::getpwuid(::geteuid());
        return user ? user->pw_name : "root";
    }
    platform::TestPushBroker::Credentials homed(Side side, const std::string& arguments, const std::string& name) {
        platform::TestPushBroker::Credentials credentials{name, ""};
        if (!tool(arguments).empty())
            return credentials;
        std::ifstream passwordFile(dir(side) / "devices" / (name + ".password"));
        std::getline(passwordFile, credentials.password);
        if (broker(other(side)).pid() > 0)
            broker(other(side)).reload();
        if (broker(side).pid() > 0 && !broker(side).reload(&credentials))
            credentials.password.clear();
        return credentials;
    }
    // Runs the tool with `arguments` (none from outside the test): empty, or what failed.
    static std::string tool(const std::string& arguments) {
        const std::string command = std::string(SVX_PUSH_BRIDGE_TOOL) + " " + arguments + " >/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : "push-bridge " + arguments + " failed";
    }

    std::filesystem::path m_directory;
    std::string m_failure;
    // Before the brokers, so that they outlive them.
    std::array<std::unique_ptr<TcpRelay>, 2> m_relays;
    std::array<std::unique_ptr<platform::TestPushBroker>, 2> m_brokers;
};

}  // namespace svx::testing
