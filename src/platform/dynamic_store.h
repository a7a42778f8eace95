// The dynamic network-configuration store: keys such as "State:/Network/Interface/<name>/IPv4"
// (and "/IPv6") whose values hold an interface's current addresses under "Addresses" (a list of
// address texts), with notifications of the keys that changed.
//
// On Linux the store is the kernel's address list: rtnetlink address events name the keys that
// changed, and a value is read from the interface list when asked for. The interface the setting
// "WiFiInterface" names is filed under the device's Wi-Fi name "en0", as the links see it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_watcher.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

class DynamicStore : public std::enable_shared_from_this<DynamicStore> {
  public:
    using Callback = std::function<void(const std::vector<std::string>& changedKeys)>;

    // A connection named `name` (for logs) whose notifications go to `callback`; none when the
    // kernel's address events cannot be subscribed to.
    static std::shared_ptr<DynamicStore> create(std::string name, Callback callback);
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    // Keys to be told of: the keys named and every key that matches one of the patterns (regular
    // expressions, matched whole). False when a pattern is not a valid expression.
    bool setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns);
    // Notifications start on `queue`; false when the events cannot be watched. The keys are set
    // before this.
    bool setDispatchQueue(Queue& queue);
    // The key's value: {"Addresses": [...]} for an interface key of an interface that exists, none
    // for any other key.
    std::optional<Value> copyValue(const std::string& key) const;

    const std::string& name() const { return m_name; }

  private:
    DynamicStore(std::string name, Callback callback, int fd);
    void readEvents();

    std::string m_name;
    Callback m_callback;
    int m_fd;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_patterns;
    std::shared_ptr<FdWatcher> m_watcher;
};

}  // namespace svx::platform
