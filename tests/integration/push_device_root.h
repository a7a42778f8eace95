// One device's root for the push process tests: a device provisioned on the broker, its broker
// settings naming that user and a file with its password, and the environment that starts a
// daemon on it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/test_push_broker.h"
#include "platform/value.h"

namespace svx::testing {

struct PushDeviceRoot {
    // The device path of the daemon's password file (mode 0600, as the daemon requires).
    static constexpr const char* kPasswordDevicePath = "/etc/sorvex/push-password";

    PushDeviceRoot(const std::filesystem::path& directory, platform::TestPushBroker& broker)
        : PushDeviceRoot(directory, broker.provisionDevice(), broker.port()) {}
    // A device provisioned elsewhere (on one of two bridged brokers), its broker on `port`.
    PushDeviceRoot(const std::filesystem::path& directory, platform::TestPushBroker::Device provisioned, int port)
        : path(directory), device(std::move(provisioned)) {
        std::filesystem::create_directories(path / "etc/sorvex");
        std::filesystem::create_directories(path / "run");
        std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
        const std::filesystem::path passwordFile = path / std::string(kPasswordDevicePath).substr(1);
        std::ofstream(passwordFile) << device.credentials.password << "\n";
        std::filesystem::permissions(
            passwordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const platform::Value settings(
            platform::Value::Dict{{"Host", platform::Value("127.0.0.1")},
                                  {"Port", platform::Value(std::int64_t{port})},
                                  {"Username", platform::Value(device.credentials.username)},
                                  {"PasswordFile", platform::Value(kPasswordDevicePath)}});
        std::ofstream(path / "etc/sorvex/push.plist") << platform::plist::encodeXML(settings).value();
    }
    // Debug lines on: the daemon's push intake logs each message it is handed at that level.
    std::vector<std::string> environment() const {
        return {"SORVEX_ROOT=" + path.string(), "SORVEX_RUNTIME_DIR=" + (path / "run").string(),
                "SORVEX_LOG_DEBUG=1"};
    }
    std::filesystem::path credentialStore() const {
        return path / "var/mobile/Library/Sorvex/CredentialStore";
    }
    // The device's push token: its user name on the broker, so known before its daemon starts.
    const platform::Value::Data& pushToken() const { return device.token; }
    // While it lives, this process's root and runtime directory are the device's, so that files
    // written and services reached through the platform layer are the device's.
    class Entered {
      public:
        explicit Entered(const PushDeviceRoot& root)
            : m_previous(platform::Roots::exchangeOverrideForTesting({root.path, root.path / "run"})) {}
        ~Entered() { platform::Roots::exchangeOverrideForTesting(m_previous); }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

      private:
        platform::Roots::Override m_previous;
    };

    std::filesystem::path path;
    platform::TestPushBroker::Device device;
};

// The first line of `output` that shows `token` as hex in either case; empty when none does. A
// token may sit in files, but a log line with it names the device to whoever reads the log.
inline std::string lineShowingToken(const std::string& output, const platform::Value::Data& token) {
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find(platform::VroHexStringFromData(token));
    if (token.empty() || at == std::string::npos)
        return {};
    const auto lineStart = [&](std::size_t from) {
        const std::size_t newline = from == 0 ? std::string::npos : output.rfind('\n', from - 1);
        return newline == std::string::npos ? 0 : newline + 1;
    };
    const std::size_t start = lineStart(at);
    std::string shown = output.substr(start, output.find('\n', at) - start);
    // A value printed over several lines: its record's first line, with its time stamp, says whose.
    std::size_t record = start;
    while (record > 0 && !std::isdigit(static_cast<unsigned char>(output[record])))
        record = lineStart(record - 1);
    if (record != start)
        shown = output.substr(record, output.find('\n', record) - record) + " ... " + shown;
    return shown;
}

}  // namespace svx::testing
