// The identity-server request that registers the device's services and handles, and, with no
// services, deregisters them. The registration center fills the services and the device data,
// sets the push identity, the authenticated users and the time-out, sends it over HTTP and reads
// the per-service results back from responseServices().
//
// It may go only with a push certificate and a push token; the body must carry the services and
// the three versions. Absent fields are left out of the body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXRegistrationMessage : public platform::VroSVXMessage {
  public:
    SVXRegistrationMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    bool hasRequiredKeys(std::vector<std::string>* missing) const override;
    std::vector<std::string> requiredKeys() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> nonStandardMessageHeadersForOutgoingPush() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> deviceName() const { return m_deviceName.get(); }
    void setDeviceName(std::optional<std::string> value) { m_deviceName.set(std::move(value)); }
    std::optional<std::string> protocolVersion() const { return m_protocolVersion.get(); }
    void setProtocolVersion(std::optional<std::string> value) { m_protocolVersion.set(std::move(value)); }
    // One map per service with its sub-services, capabilities and users.
    std::optional<platform::Value::Array> services() const { return m_services.get(); }
    void setServices(std::optional<platform::Value::Array> value) { m_services.set(std::move(value)); }
    std::optional<std::string> osVersion() const { return m_osVersion.get(); }
    void setOsVersion(std::optional<std::string> value) { m_osVersion.set(std::move(value)); }
    std::optional<std::string> softwareVersion() const { return m_softwareVersion.get(); }
    void setSoftwareVersion(std::optional<std::string> value) { m_softwareVersion.set(std::move(value)); }
    std::optional<std::string> hardwareVersion() const { return m_hardwareVersion.get(); }
    void setHardwareVersion(std::optional<std::string> value) { m_hardwareVersion.set(std::move(value)); }
    std::optional<platform::Value::Dict> privateDeviceData() const { return m_privateDeviceData.get(); }
    void setPrivateDeviceData(std::optional<platform::Value::Dict> value) {
        m_privateDeviceData.set(std::move(value));
    }

    // The sender's name for this request in its log lines; never sent.
    std::optional<std::string> actionID() const { return m_actionID.get(); }
    void setActionID(std::optional<std::string> value) { m_actionID.set(std::move(value)); }

    // The reply's per-service results ("services").
    std::optional<platform::Value::Array> responseServices() const { return m_responseServices.get(); }
    // The reply's next heartbeat interval ("next-hbi"), a number as the server sent it.
    std::optional<platform::Value> responseHBI() const { return m_responseHBI.get(); }

  private:
    platform::Property<std::optional<std::string>> m_deviceName;
    platform::Property<std::optional<std::string>> m_protocolVersion;
    platform::Property<std::optional<platform::Value::Array>> m_services;
    platform::Property<std::optional<std::string>> m_osVersion;
    platform::Property<std::optional<std::string>> m_softwareVersion;
    platform::Property<std::optional<std::string>> m_hardwareVersion;
    platform::Property<std::optional<platform::Value::Dict>> m_privateDeviceData;
    platform::Property<std::optional<platform::Value::Array>> m_responseServices;
    platform::Property<std::optional<platform::Value>> m_responseHBI;
    platform::Property<std::optional<std::string>> m_actionID;
};

}  // namespace svx
