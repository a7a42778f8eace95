// How account-sync messages leave this device for the paired device. The daemon hands a message
// to the family's credentials agent, which carries it over the link to the paired device; this
// interface is that hand-over, so the sync logic never knows about the transport.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/remote_credential.h"
#include "platform/value.h"

namespace svx {

class SVXAccountSyncSender {
  public:
    // Called exactly once with whether the paired device took the message, and its ID.
    using Completion = std::function<void(bool success, const std::string& messageID)>;

    virtual ~SVXAccountSyncSender() = default;
    virtual void sendAccountSyncMessage(const platform::Value::Dict& message, const std::string& messageID,
                                        Completion completion) = 0;
};

// The sender of a device that has no link to a paired device: every message fails at once.
class SVXUnlinkedAccountSyncSender : public SVXAccountSyncSender {
  public:
    void sendAccountSyncMessage(const platform::Value::Dict& message, const std::string& messageID,
                                Completion completion) override;
};

// The daemon's sender: through the family's link to the credentials agent.
class SVXRemoteCredentialAccountSyncSender : public SVXAccountSyncSender {
  public:
    explicit SVXRemoteCredentialAccountSyncSender(std::shared_ptr<platform::RemoteCredential> credential)
        : m_credential(std::move(credential)) {}
    void sendAccountSyncMessage(const platform::Value::Dict& message, const std::string& messageID,
                                Completion completion) override {
        m_credential->sendAccountSyncMessage(message, messageID, std::move(completion));
    }

  private:
    const std::shared_ptr<platform::RemoteCredential> m_credential;
};

}  // namespace svx
