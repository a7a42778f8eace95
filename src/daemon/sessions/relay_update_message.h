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
    SVXRelayUpdateMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayUpdateMessage>();
    }
    std::string className() const override { return "SVXRelayUpdateMessage"; }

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
