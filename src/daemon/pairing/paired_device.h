// One device in the paired-device repository, as the other subsystems see it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/value.h"

namespace svx {

// The property of the class A public key (SVXDevicePropertyEncryptionClassAKey).
inline constexpr const char* kSVXPairedDevicePropertyEncryptionClassAKey = "EncryptionClassAKey";

class SVXPairedDevice {
  public:
    SVXPairedDevice(std::string uniqueID, platform::Value::Dict properties)
        : m_uniqueID(std::move(uniqueID)), m_properties(std::move(properties)) {}

    const std::string& uniqueID() const { return m_uniqueID; }
    // The device's property map, as the lists of the user's other devices show it.
    const platform::Value::Dict& dictionaryRepresentation() const { return m_properties; }
    // The device's class A public message-protection key; none when absent or empty.
    std::optional<platform::Value::Data> publicClassAKey() const {
        auto it = m_properties.find(kSVXPairedDevicePropertyEncryptionClassAKey);
        if (it == m_properties.end() || !it->second.asData() || it->second.asData()->empty())
            return std::nullopt;
        return *it->second.asData();
    }

  private:
    std::string m_uniqueID;
    platform::Value::Dict m_properties;
};

}  // namespace svx
