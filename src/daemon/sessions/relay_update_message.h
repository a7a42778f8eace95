// Relay parameters for the peer of a relay call: the allocation (relay type, connection,
// transaction and token) and the relay addresses of both ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRelayUpdateMessage : public SVXInvitationMessage {
  public:
    SVXRelayUpdateMessage() : SVXInvitationMessage(kSVXInvitationRelayUpdateCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayUpdateMessage>();
    }
    std::string className() const override { return "SVXRelayUpdateMessage"; }
    // The other end binds its channel with this side's allocation answer and relay NAT address.
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        putBasePeer(body);
        put(body, "t", relayType());
        put(body, "k", relayConnectionId());
        put(body, "q", relayTransactionIdAlloc());
        put(body, "r", relayTokenAllocRes());
        put(body, "L", selfRelayBlob());
        put(body, "U", selfRelayNATIP());
        put(body, "V", selfRelayNATPort());
        put(body, "self-relay-ip", selfRelayIP());
        put(body, "self-relay-port", selfRelayPort());
        put(body, "peer-relay-ip", peerRelayIP());
        put(body, "peer-relay-port", peerRelayPort());
        return body;
    }

    // The allocation response's token (the transaction ID is the base's allocation one).
    std::optional<platform::Value::Data> relayTokenAllocRes() const { return m_relayTokenAllocRes.get(); }
    void setRelayTokenAllocRes(std::optional<platform::Value::Data> v) {
        m_relayTokenAllocRes.set(std::move(v));
    }
    std::optional<platform::Value::Data> selfRelayNATIP() const { return m_selfRelayNATIP.get(); }
    void setSelfRelayNATIP(std::optional<platform::Value::Data> v) { m_selfRelayNATIP.set(std::move(v)); }
    std::optional<std::int64_t> selfRelayNATPort() const { return m_selfRelayNATPort.get(); }
    void setSelfRelayNATPort(std::optional<std::int64_t> v) { m_selfRelayNATPort.set(v); }
    std::optional<platform::Value::Data> selfRelayBlob() const { return m_selfRelayBlob.get(); }
    void setSelfRelayBlob(std::optional<platform::Value::Data> v) { m_selfRelayBlob.set(std::move(v)); }

  private:
    platform::Property<std::optional<platform::Value::Data>> m_relayTokenAllocRes;
    platform::Property<std::optional<platform::Value::Data>> m_selfRelayNATIP;
    platform::Property<std::optional<std::int64_t>> m_selfRelayNATPort;
    platform::Property<std::optional<platform::Value::Data>> m_selfRelayBlob;
};

}  // namespace svx
