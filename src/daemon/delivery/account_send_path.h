// The accounts' road out: every send an account hands over (its send parameters, with the
// platform's will-send and completion callbacks) enters here and runs as the account's own send
// on the main queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "daemon/delivery/account_send_collaborators.h"
#include "platform/send_parameters.h"

namespace svx {

class SVXDAccountSendPath {
  public:
    // The process's collaborators, taken at each send.
    SVXDAccountSendPath() = default;
    // A test's own.
    explicit SVXDAccountSendPath(SVXDAccountSend::SendCollaborators collaborators)
        : m_collaborators(std::move(collaborators)) {}
    SVXDAccountSendPath(const SVXDAccountSendPath&) = delete;
    SVXDAccountSendPath& operator=(const SVXDAccountSendPath&) = delete;

    static SVXDAccountSendPath& sharedInstance();

    // Any thread. On the main queue: the account that `parameters.accountUniqueID` names sends
    // them (none: the completion with an error). The parameters' will-send runs once when the
    // message is about to leave; their completion once, on the send's last call, with whether
    // it succeeded and the error.
    void sendMessageWithSendParameters(const SVXSendParameters& parameters);
    std::uint64_t sendCount() const { return m_sends.load(); }

  private:
    std::optional<SVXDAccountSend::SendCollaborators> m_collaborators;
    std::atomic<std::uint64_t> m_sends{0};
};

}  // namespace svx
