// The listener of call-invitation pushes on the invitation topics. It does not subscribe yet:
// registering it only records that the controller wants its pushes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

// What hears decoded invitation pushes; nothing is delivered yet.
class SVXInvitationPushHandlerListener {
  public:
    virtual ~SVXInvitationPushHandlerListener() = default;
};

class SVXInvitationPushHandler {
  public:
    // --- push token ---
    // Where this device's push token comes from: the platform's push handler in the daemon.
    using PushTokenSource = std::function<std::optional<platform::Value::Data>()>;
    // --- end push token ---

    explicit SVXInvitationPushHandler(std::vector<std::string> topics, PushTokenSource pushTokenSource = {})
        : m_topics(std::move(topics)), m_pushTokenSource(std::move(pushTokenSource)) {}
    SVXInvitationPushHandler(const SVXInvitationPushHandler&) = delete;
    SVXInvitationPushHandler& operator=(const SVXInvitationPushHandler&) = delete;

    const std::vector<std::string>& topics() const { return m_topics; }
    // A listener removes itself before it dies.
    void addListener(SVXInvitationPushHandlerListener* listener) { m_listeners.push_back(listener); }
    void removeListener(const SVXInvitationPushHandlerListener* listener) {
        std::erase(m_listeners, listener);
    }
    std::size_t listenerCount() const { return m_listeners.size(); }
    bool registered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }
    // This device's token on the invitation topics; none while not registered for pushes.
    std::optional<platform::Value::Data> pushToken() const {
        if (!m_registered || !m_pushTokenSource)
            return std::nullopt;
        return m_pushTokenSource();
    }

  private:
    const std::vector<std::string> m_topics;
    std::vector<SVXInvitationPushHandlerListener*> m_listeners;
    bool m_registered = false;
    const PushTokenSource m_pushTokenSource;
};

}  // namespace svx
