// The first message of a call: it asks the server to reach the invitees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXInitiateMessage : public SVXInvitationMessage {
  public:
    SVXInitiateMessage() : SVXInvitationMessage(kSVXInvitationInitiateCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXInitiateMessage>(); }
    std::string className() const override { return "SVXInitiateMessage"; }
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        put(body, "N", selfNATType());
        put(body, "A", selfNatIP());
        put(body, "B", selfBlob());
        put(body, kSVXInvitationMessagePeersKey, peers());
        put(body, "region", regionInformation());
        return body;
    }
    // This side's connection data from the conference data.
    std::optional<std::int64_t> selfNATType() const { return m_selfNATType.get(); }
    void setSelfNATType(std::optional<std::int64_t> v) { m_selfNATType.set(std::move(v)); }
    std::optional<platform::Value::Data> selfNatIP() const { return m_selfNatIP.get(); }
    void setSelfNatIP(std::optional<platform::Value::Data> v) { m_selfNatIP.set(std::move(v)); }
    std::optional<platform::Value::Data> selfBlob() const { return m_selfBlob.get(); }
    void setSelfBlob(std::optional<platform::Value::Data> v) { m_selfBlob.set(std::move(v)); }
    // The telephony network and the account's region.
    std::optional<platform::Value::Dict> regionInformation() const { return m_regionInformation.get(); }
    void setRegionInformation(std::optional<platform::Value::Dict> v) {
        m_regionInformation.set(std::move(v));
    }

  private:
    platform::Property<std::optional<std::int64_t>> m_selfNATType;
    platform::Property<std::optional<platform::Value::Data>> m_selfNatIP;
    platform::Property<std::optional<platform::Value::Data>> m_selfBlob;
    platform::Property<std::optional<platform::Value::Dict>> m_regionInformation;
};

}  // namespace svx
