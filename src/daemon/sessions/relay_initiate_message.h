// Asks the peer's relay link to allocate a relay channel: the NAT data of both ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRelayInitiateMessage : public SVXInvitationMessage {
  public:
    SVXRelayInitiateMessage() : SVXInvitationMessage(kSVXInvitationRelayInitiateCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayInitiateMessage>();
    }
    std::string className() const override { return "SVXRelayInitiateMessage"; }
    // The NAT data is the server's, to allocate the relay with.
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        putBasePeer(body);
        put(body, "self-nat-type", selfNatType());
        put(body, "self-nat-ip", selfNATIP());
        put(body, "peer-nat-type", peerNatType());
        put(body, "peer-nat-ip", peerNATIP());
        return body;
    }

    std::optional<std::int64_t> selfNatType() const { return m_selfNatType.get(); }
    void setSelfNatType(std::optional<std::int64_t> v) { m_selfNatType.set(v); }
    std::optional<platform::Value::Data> selfNATIP() const { return m_selfNATIP.get(); }
    void setSelfNATIP(std::optional<platform::Value::Data> v) { m_selfNATIP.set(std::move(v)); }
    std::optional<std::int64_t> peerNatType() const { return m_peerNatType.get(); }
    void setPeerNatType(std::optional<std::int64_t> v) { m_peerNatType.set(v); }
    std::optional<platform::Value::Data> peerNATIP() const { return m_peerNATIP.get(); }
    void setPeerNATIP(std::optional<platform::Value::Data> v) { m_peerNATIP.set(std::move(v)); }

  private:
    platform::Property<std::optional<std::int64_t>> m_selfNatType;
    platform::Property<std::optional<platform::Value::Data>> m_selfNATIP;
    platform::Property<std::optional<std::int64_t>> m_peerNatType;
    platform::Property<std::optional<platform::Value::Data>> m_peerNATIP;
};

}  // namespace svx
