// Incoming commands that are signalling for the daemon rather than messages for a client: the
// session commands 232 to 237 go to the session controller and its sessions, the application
// acknowledgement 244 becomes a delivery notice to the sending client. Asked by the incoming roads
// before a broadcast; main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/messaging/incoming_remote_collaborators.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonNonMessagingPayloads {
  public:
    using Dict = platform::Value::Dict;
    using Data = platform::Value::Data;

    explicit SVXDaemonNonMessagingPayloads(const SVXDIncomingRemoteCollaborators& collaborators)
        : m_collaborators(collaborators) {}

    // True when the command was dealt with here (232 to 237 and 244, whether or not a session
    // was found), so it is not broadcast as a message. `fromLocalLink`: the message came over the
    // local link, where a sender ID that names the default paired device is what it says; on the
    // remote road anyone could write it, so there it counts as no sender.
    bool processNonMessagingPayloadWithCommand(std::optional<std::int64_t> command,
                                               const std::optional<Dict>& dictionaryPayload,
                                               const std::optional<Data>& senderToken,
                                               const std::string& topic, const std::string& toIdentifier,
                                               const std::string& fromID,
                                               const std::optional<std::string>& peerResponseIdentifier,
                                               bool fromLocalLink) const;

  private:
    // The sender a session is told of; none when it cannot be told.
    std::optional<std::string> sessionSender(const std::optional<Data>& senderToken,
                                             const std::string& fromID, bool fromLocalLink) const;

    const SVXDIncomingRemoteCollaborators& m_collaborators;
};

}  // namespace svx
