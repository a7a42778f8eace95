// What the messages of a call invitation share: the push-carried messages between the caller's
// and the callee's devices (initiate, accept, cancel, relay update). Only the fields the
// invitation session reads back are kept so far; each message class adds its own as it grows.
#pragma once

#include <optional>

#include "platform/svx_message.h"
#include "platform/value.h"

namespace svx {

class SVXInvitationMessage : public platform::SVXMessage {
  public:
    // The server's identifier of the conference; a conference ID is its hex text.
    std::optional<platform::Value::Data> sessionToken() const { return m_sessionToken.get(); }
    void setSessionToken(std::optional<platform::Value::Data> v) { m_sessionToken.set(std::move(v)); }
    // Whom the message is addressed to: {"id", "push-token"} pairs.
    std::optional<platform::Value::Array> peers() const { return m_peers.get(); }
    void setPeers(std::optional<platform::Value::Array> v) { m_peers.set(std::move(v)); }
    std::optional<platform::Value::Dict> clientInfo() const { return m_clientInfo.get(); }
    void setClientInfo(std::optional<platform::Value::Dict> v) { m_clientInfo.set(std::move(v)); }
    // This device's token on the invitation topics, for the peer's answer.
    std::optional<platform::Value::Data> selfPushToken() const { return m_selfPushToken.get(); }
    void setSelfPushToken(std::optional<platform::Value::Data> v) { m_selfPushToken.set(std::move(v)); }

  protected:
    SVXInvitationMessage() = default;
    SVXInvitationMessage(const SVXInvitationMessage&) = default;

  private:
    platform::Property<std::optional<platform::Value::Data>> m_sessionToken;
    platform::Property<std::optional<platform::Value::Array>> m_peers;
    platform::Property<std::optional<platform::Value::Dict>> m_clientInfo;
    platform::Property<std::optional<platform::Value::Data>> m_selfPushToken;
};

}  // namespace svx
