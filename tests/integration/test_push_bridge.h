// For tests: two push brokers bridged over TLS as scripts/push-bridge makes them, each on free
// loopback ports under a directory of the caller's, with the devices each one is home to. What the
// tool writes is what runs: the brokers start on the configurations it wrote, and devices and the
// servers are homed through it.
#pragma once

#include <pwd.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "mqtt_test_client.h"
#include "platform/test_push_broker.h"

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
    std::array<std::unique_ptr<platform::TestPushBroker>, 2> m_brokers;
};

}  // namespace svx::testing
