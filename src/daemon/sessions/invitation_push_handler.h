// The listener of call-invitation pushes on the invitation topics. It does not subscribe yet:
// registering it only records that the controller wants its pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXInvitationPushHandler;

// What hears decoded invitation pushes; nothing is delivered yet.
class SVXInvitationPushHandlerListener {
  public:
    virtual ~SVXInvitationPushHandlerListener() = default;
};

class SVXInvitationPushHandler {
  public:
    // Where this device's push token comes from: the daemon's push handler.
    using PushTokenSource = std::function<std::optional<platform::Value::Data>()>;

    explicit SVXInvitationPushHandler(std::vector<std::string> topics) : m_topics(std::move(topics)) {}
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

    // --- push token ---
    void setPushTokenSource(PushTokenSource source) { m_pushTokenSource = std::move(source); }
    // This device's push token while the handler is registered; none otherwise.
    std::optional<platform::Value::Data> pushToken() const {
        if (!m_registered || !m_pushTokenSource)
            return std::nullopt;
        return m_pushTokenSource();
    }

  private:
    const std::vector<std::string> m_topics;
    std::vector<SVXInvitationPushHandlerListener*> m_listeners;
    bool m_registered = false;
    PushTokenSource m_pushTokenSource;
};

}  // namespace svx
