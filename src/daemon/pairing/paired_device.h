// One device in the paired-device repository, as the other subsystems see it.
#pragma once

#include <string>
#include <utility>

#include "platform/value.h"

namespace svx {

class SVXPairedDevice {
  public:
    SVXPairedDevice(std::string uniqueID, platform::Value::Dict properties)
        : m_uniqueID(std::move(uniqueID)), m_properties(std::move(properties)) {}

    const std::string& uniqueID() const { return m_uniqueID; }
    // The device's property map, as the lists of the user's other devices show it.
    const platform::Value::Dict& dictionaryRepresentation() const { return m_properties; }

  private:
    std::string m_uniqueID;
    platform::Value::Dict m_properties;
};

}  // namespace svx
