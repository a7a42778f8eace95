// The callee's answer that takes the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

// Carries the connection data of both ends. The fields are filled in through the setters, and
// messageBody() reads them back when the message is turned into a dictionary.
class SVXAcceptMessage : public SVXInvitationMessage {
  public:
    // The command is fixed here, so every accept message starts out with the same one.
    SVXAcceptMessage() : SVXInvitationMessage(kSVXInvitationAcceptCommand) {}
    // Names the concrete class so that a copy made through a base pointer is still an accept
    // message.
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXAcceptMessage>(); }
    std::string className() const override { return "SVXAcceptMessage"; }
    // Starts from the fields shared by the invitation messages and adds its own. The result always
    // holds a dictionary, even when fields are unset.
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        // This side's data goes under one-letter keys and the peer's under long ones. The types
        // match pairwise, so the compiler would not notice if the two were swapped.
        put(body, "B", selfBlob());
        put(body, "N", selfNATType());
        put(body, "A", selfNATIP());
        // The peer's ID and push token are written together by the shared helper, not by put().
        putPeer(body, peerID(), peerPushToken());
        // The caller's connection data as this side saw it, for the server alone.
        put(body, "peer-blob", peerBlob());
        put(body, "peer-nat-type", peerNATType());
        put(body, "peer-nat-ip", peerNATIP());
        return body;
    }
    // Both sides' connection data from the response data.
    std::optional<platform::Value::Data> selfBlob() const { return m_selfBlob.get(); }
    // As with the other setters, the value is stored unchecked, and passing nullopt clears the
    // field.
    void setSelfBlob(std::optional<platform::Value::Data> v) { m_selfBlob.set(std::move(v)); }
    std::optional<std::int64_t> selfNATType() const { return m_selfNATType.get(); }
    void setSelfNATType(std::optional<std::int64_t> v) { m_selfNATType.set(std::move(v)); }
    std::optional<platform::Value::Data> selfNATIP() const { return m_selfNATIP.get(); }
    void setSelfNATIP(std::optional<platform::Value::Data> v) { m_selfNATIP.set(std::move(v)); }
    std::optional<std::string> peerID() const { return m_peerID.get(); }
    void setPeerID(std::optional<std::string> v) { m_peerID.set(std::move(v)); }
    std::optional<platform::Value::Data> peerPushToken() const { return m_peerPushToken.get(); }
    void setPeerPushToken(std::optional<platform::Value::Data> v) { m_peerPushToken.set(std::move(v)); }
    std::optional<platform::Value::Data> peerBlob() const { return m_peerBlob.get(); }
    void setPeerBlob(std::optional<platform::Value::Data> v) { m_peerBlob.set(std::move(v)); }
    std::optional<std::int64_t> peerNATType() const { return m_peerNATType.get(); }
    void setPeerNATType(std::optional<std::int64_t> v) { m_peerNATType.set(std::move(v)); }
    std::optional<platform::Value::Data> peerNATIP() const { return m_peerNATIP.get(); }
    void setPeerNATIP(std::optional<platform::Value::Data> v) { m_peerNATIP.set(std::move(v)); }

  private:
    // Each field is optional, so "not set" stays distinct from an empty blob or a NAT type of 0.
    platform::Property<std::optional<platform::Value::Data>> m_selfBlob;
    platform::Property<std::optional<std::int64_t>> m_selfNATType;
    platform::Property<std::optional<platform::Value::Data>> m_selfNATIP;
    platform::Property<std::optional<std::string>> m_peerID;
    platform::Property<std::optional<platform::Value::Data>> m_peerPushToken;
    platform::Property<std::optional<platform::Value::Data>> m_peerBlob;
    platform::Property<std::optional<std::int64_t>> m_peerNATType;
    platform::Property<std::optional<platform::Value::Data>> m_peerNATIP;
};

}  // namespace svx
