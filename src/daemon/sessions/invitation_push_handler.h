// The listener of call-invitation pushes on the invitation topics. It does not subscribe yet:
// registering it only records that the controller wants its pushes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace svx {

// What hears decoded invitation pushes; nothing is delivered yet.
class SVXInvitationPushHandlerListener {
  public:
    virtual ~SVXInvitationPushHandlerListener() = default;
};

class SVXInvitationPushHandler {
  public:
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

  private:
    const std::vector<std::string> m_topics;
    std::vector<SVXInvitationPushHandlerListener*> m_listeners;
    bool m_registered = false;
};

}  // namespace svx
