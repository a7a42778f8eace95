// For tests: a Wi-Fi manager that records its clients and reports the auto-join statuses a test
// hands it. On, with a device, unless told otherwise.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/wifi_manager.h"

namespace svx::platform {

class FakeWiFiManager : public WiFiManager {
  public:
    bool isWiFiEnabled() override {
        std::lock_guard lock(m_mutex);
        return m_enabled;
    }
    void addWoWClient(const void* client) override {
        std::lock_guard lock(m_mutex);
        m_wowClients.insert(client);
        ++m_calls;
    }
    void removeWoWClient(const void* client) override {
        std::lock_guard lock(m_mutex);
        m_wowClients.erase(client);
        ++m_calls;
    }
    void addWiFiAutoAssociationClientToken(const std::string& token) override {
        std::lock_guard lock(m_mutex);
        m_tokens.insert(token);
        ++m_calls;
    }
    void removeWiFiAutoAssociationClientToken(const std::string& token) override {
        std::lock_guard lock(m_mutex);
        m_tokens.erase(token);
        ++m_calls;
    }
    bool hasDevice() override {
        std::lock_guard lock(m_mutex);
        return m_hasDevice;
    }
    bool registerAutoJoinNotificationCallback(Queue& queue, AutoJoinCallback callback) override {
        std::lock_guard lock(m_mutex);
        if (!m_hasDevice)
            return false;
        m_queue = &queue;
        m_callback = std::move(callback);
        return true;
    }

    void setEnabled(bool enabled) {
        std::lock_guard lock(m_mutex);
        m_enabled = enabled;
    }
    void setHasDevice(bool hasDevice) {
        std::lock_guard lock(m_mutex);
        m_hasDevice = hasDevice;
    }
    // Reports the status on the registered queue, as the device would.
    void reportAutoJoinStatus(WiFiAutoJoinStatus status, std::optional<std::string> ssid) {
        std::lock_guard lock(m_mutex);
        if (m_queue && m_callback)
            m_queue->async([callback = m_callback, status, ssid] { callback(status, ssid); });
    }
    // Whether some client asks for auto-association and wake-on-wireless now.
    bool isRequested() const {
        std::lock_guard lock(m_mutex);
        return !m_tokens.empty() && !m_wowClients.empty();
    }
    // Every add and remove so far.
    int calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_enabled = true;
    bool m_hasDevice = true;
    std::set<const void*> m_wowClients;
    std::set<std::string> m_tokens;
    int m_calls = 0;
    Queue* m_queue = nullptr;
    AutoJoinCallback m_callback;
};

}  // namespace svx::platform
