// The stored form of the paired-device list: a map with "schema-version" 9200 and the records'
// property maps under "paired-devices". The older form was one device's property map itself,
// without a schema version; it is migrated when read.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/pairing/paired_device.h"
#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXPairedDeviceSchemaVersionKey = "schema-version";
inline constexpr const char* kSVXPairedDeviceListKey = "paired-devices";
inline constexpr std::uint64_t kSVXPairedDeviceSchemaVersion = 9200;

class SVXPairedDeviceVelkorSchema {
  public:
    enum MigrationType : int { None = 0, SingleDeviceToList = 1 };

    platform::Value::Dict velkorDictionaryWithPairedDevices(
        const std::vector<SVXPairedDevice::Ref>& pairedDevices) const;
    bool isMigrationRequiredForVelkorDictionary(const platform::Value::Dict& dictionary) const;
    platform::Value::Dict migrateVelkorDictionary(const platform::Value::Dict& dictionary) const;

  private:
    platform::Value::Array propertyDictionariesFromPairedDevices(
        const std::vector<SVXPairedDevice::Ref>& pairedDevices) const;
    MigrationType migrationTypeForVelkorDictionary(const platform::Value::Dict& dictionary) const;
    platform::Value::Dict migrateFromSinglePairedDeviceToMultipleWithVelkorDictionary(
        const platform::Value::Dict& dictionary) const;
};

}  // namespace svx
