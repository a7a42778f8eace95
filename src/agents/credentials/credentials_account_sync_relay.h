// The credentials agent's account-sync relay: carries the daemon's account-sync messages to the
// agent's twin on the paired device, hands the twin's messages to the daemon and acknowledges
// them. Messages to and from the twin are maps keyed by the SVXRemoteCredentialKey constants.
//
// The twin's messages are outside input: a message without a command, or whose payload is not a
// map, is logged and dropped. Message maps are never logged whole (they may carry credentials);
// log lines name the command and the request's unique ID. Main queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/value.h"

namespace svx {

inline constexpr const char* SVXRemoteCredentialKeyCommand = "svx-remote-credential-command";
inline constexpr const char* SVXRemoteCredentialKeyUniqueID = "svx-remote-credential-unique-id";
inline constexpr const char* SVXRemoteCredentialKeySyncPayload = "svx-remote-credential-sync-payload";
inline constexpr const char* SVXRemoteCredentialKeySuccess = "svx-remote-credential-success";
// A request is odd; its response is the request's number plus one.
inline constexpr std::uint64_t SVXRemoteCredentialCommandAccountSyncMessage = 15;
inline constexpr std::uint64_t SVXRemoteCredentialCommandAccountSyncMessageResponse = 16;

class SVXCredentialsAccountSyncRelay {
  public:
    struct Collaborators {
        // Sends one message map to the twin on the paired device; false when it could not go out.
        // Empty: nothing goes out.
        std::function<bool(const platform::Value::Dict& message)> sendToPairedDevice;
        // Hands a sync message of the paired device to the daemon (the client framework's
        // incoming-account-sync call). Empty: nobody receives it.
        std::function<void(const platform::Value::Dict& syncMessage)> incomingAccountSyncMessage;
    };
    // Called once: true when the twin acknowledged the message, false when it could not be sent.
    using Completion = std::function<void(bool success)>;

    explicit SVXCredentialsAccountSyncRelay(Collaborators collaborators);

    // A client's account-sync command: sends `syncMessage` to the twin under `uniqueID`.
    void sendAccountSyncMessage(const platform::Value::Dict& syncMessage, const std::string& uniqueID,
                                Completion completion);
    // A message the twin sent.
    void incomingMessage(const platform::Value::Dict& message);

    // Requests that wait for the twin's acknowledgement.
    std::size_t pendingRequestCount() const { return m_pending.size(); }

  private:
    void handleIncomingAccountSyncMessage(const platform::Value::Dict& message, const std::string* uniqueID);
    void handleIncomingAccountSyncMessageResponse(const platform::Value::Dict& message,
                                                  const std::string* uniqueID);

    Collaborators m_collaborators;
    std::map<std::string, Completion, std::less<>> m_pending;
};

}  // namespace svx
