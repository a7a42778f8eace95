#include "platform/wifi_manager.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/preferences.h"

namespace svx::platform {

namespace {

std::string settingsInterface() {
    const Value value = Preferences::shared().copyValue("WiFiInterface", "com.orvale.svx");
    const std::string* name = value.asString();
    return name ? *name : std::string();
}

bool interfaceIsUp(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

// The interface the settings name stands for the radio.
class SettingsWiFiManager final : public WiFiManager {
  public:
    bool isWiFiEnabled() override { return hasDevice(); }
    void addWoWClient(const void*) override {}
    void removeWoWClient(const void*) override {}
    void addWiFiAutoAssociationClientToken(const std::string& token) override {
        Queue* queue = nullptr;
        AutoJoinCallback callback;
        {
            std::lock_guard lock(m_mutex);
            m_tokens.insert(token);
            queue = m_queue;
            callback = m_callback;
        }
        if (!queue || !callback)
            return;
        const std::string name = settingsInterface();
        const WiFiAutoJoinStatus status =
            interfaceIsUp(name) ? WiFiAutoJoinStatus::Success : WiFiAutoJoinStatus::NetworkNotFound;
        queue->async([callback = std::move(callback), status, name] { callback(status, name); });
    }
    void removeWiFiAutoAssociationClientToken(const std::string& token) override {
        std::lock_guard lock(m_mutex);
        m_tokens.erase(token);
    }
    bool hasDevice() override {
        const std::string name = settingsInterface();
        return !name.empty() && ::if_nametoindex(name.c_str()) != 0;
    }
    bool registerAutoJoinNotificationCallback(Queue& queue, AutoJoinCallback callback) override {
        // Stopping the notifications always works, even once the interface has gone.
        if (callback && !hasDevice())
            return false;
        std::lock_guard lock(m_mutex);
        m_queue = &queue;
        m_callback = std::move(callback);
        return true;
    }

  private:
    std::mutex m_mutex;
    std::set<std::string> m_tokens;
    Queue* m_queue = nullptr;
    AutoJoinCallback m_callback;
};

}  // namespace

std::shared_ptr<WiFiManager> WiFiManager::sharedInstance() {
    static const std::shared_ptr<WiFiManager> manager = std::make_shared<SettingsWiFiManager>();
    return manager;
}

}  // namespace svx::platform
