// This device's pairing information as the daemon keeps it: its own device info, asked for on
// behalf of the paired device, and the paired device's info, handed to the daemon.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonConnection;

class SVXPairedDeviceManager {
  public:
    using LocalDeviceInfoCompletion = std::function<void(const std::optional<platform::Value::Dict>& info)>;

    explicit SVXPairedDeviceManager(SVXDaemonConnection& connection);
    // On the process's daemon connection.
    static SVXPairedDeviceManager& sharedInstance();

    // Asks the daemon; `completion` runs once on `queue` when it answers (it may never answer).
    void getLocalDeviceInfoWithCompletionBlock(LocalDeviceInfoCompletion completion, platform::Queue& queue);
    void setPairedDeviceInfo(const platform::Value::Dict& info);

  private:
    SVXDaemonConnection& m_connection;
    std::mutex m_mutex;
    // Answered in the order asked: the daemon answers each request once, in order.
    std::vector<std::pair<LocalDeviceInfoCompletion, platform::Queue*>> m_waiting;
};

}  // namespace svx
