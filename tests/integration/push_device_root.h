// One device's root for the push process tests: its broker settings, and the environment that
// starts a daemon on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist.h"
#include "platform/push_connection.h"
#include "platform/registration_key_pair.h"
#include "platform/roots.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx::testing {

struct PushDeviceRoot {
    PushDeviceRoot(const std::filesystem::path& directory, int port) : path(directory) {
        std::filesystem::create_directories(path / "etc/sorvex");
        std::filesystem::create_directories(path / "run");
        std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
        const platform::Value settings(platform::Value::Dict{{"Host", platform::Value("127.0.0.1")},
                                                             {"Port", platform::Value(std::int64_t{port})}});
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
    // The token the daemon made, as a restart reads it.
    std::optional<platform::Value::Data> pushToken() const {
        platform::SQLiteCredentialStore store(credentialStore());
        return store.copyItem(platform::kSVXVelkorServiceName, platform::kPushTokenItemName);
    }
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
};

}  // namespace svx::testing
