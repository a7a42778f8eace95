#include "client/paired_device_manager.h"

#include <utility>

#include "client/daemon_connection.h"

namespace svx {

using platform::Value;

SVXPairedDeviceManager::SVXPairedDeviceManager(SVXDaemonConnection& connection) : m_connection(connection) {
    m_connection.addCallbackObserver("localDeviceInfo:", [this](const platform::qlm::Invocation& callback) {
        std::pair<LocalDeviceInfoCompletion, platform::Queue*> first;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty())
                return;
            first = std::move(m_waiting.front());
            m_waiting.erase(m_waiting.begin());
        }
        const Value::Dict* info = callback.argument(0).asDict();
        std::optional<Value::Dict> answer =
            info && !info->empty() ? std::optional<Value::Dict>(*info) : std::nullopt;
        first.second->async([completion = std::move(first.first), answer] { completion(answer); });
    });
}

SVXPairedDeviceManager& SVXPairedDeviceManager::sharedInstance() {
    static auto* manager = new SVXPairedDeviceManager(SVXDaemonConnection::sharedInstance());
    return *manager;
}

void SVXPairedDeviceManager::getLocalDeviceInfoWithCompletionBlock(LocalDeviceInfoCompletion completion,
                                                                   platform::Queue& queue) {
    {
        std::lock_guard lock(m_mutex);
        m_waiting.emplace_back(std::move(completion), &queue);
    }
    m_connection.call("getLocalDeviceInfo", {});
}

void SVXPairedDeviceManager::setPairedDeviceInfo(const Value::Dict& info) {
    m_connection.call("setPairedDeviceInfo:", {Value(info)});
}

}  // namespace svx
