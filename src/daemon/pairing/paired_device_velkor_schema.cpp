#include "daemon/pairing/paired_device_velkor_schema.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "WatchPairing";
}  // namespace

using platform::Value;

Value::Dict SVXPairedDeviceVelkorSchema::velkorDictionaryWithPairedDevices(
    const std::vector<SVXPairedDevice::Ref>& pairedDevices) const {
    return Value::Dict{
        {kSVXPairedDeviceSchemaVersionKey,
         Value(static_cast<unsigned long long>(kSVXPairedDeviceSchemaVersion))},
        {kSVXPairedDeviceListKey, Value(propertyDictionariesFromPairedDevices(pairedDevices))},
    };
}

Value::Array SVXPairedDeviceVelkorSchema::propertyDictionariesFromPairedDevices(
    const std::vector<SVXPairedDevice::Ref>& pairedDevices) const {
    Value::Array dictionaries;
    for (const auto& device : pairedDevices)
        if (device)
            dictionaries.emplace_back(device->persistedProperties());
    return dictionaries;
}

bool SVXPairedDeviceVelkorSchema::isMigrationRequiredForVelkorDictionary(
    const Value::Dict& dictionary) const {
    return migrationTypeForVelkorDictionary(dictionary) != None;
}

SVXPairedDeviceVelkorSchema::MigrationType SVXPairedDeviceVelkorSchema::migrationTypeForVelkorDictionary(
    const Value::Dict& dictionary) const {
    auto it = dictionary.find(kSVXPairedDeviceSchemaVersionKey);
    const Value version = it == dictionary.end() ? Value() : it->second;
    // Absent (or not a number) reads as 0, the single-device form.
    const std::uint64_t number = version.asUInt().value_or(version.isNull() ? 0 : ~0ULL);
    if (number == kSVXPairedDeviceSchemaVersion)
        return None;
    if (number == 0)
        return SingleDeviceToList;
    SVX_LOG_ERROR(kLogCategory, "Unsupported schema version: %@", version);
    return None;
}

Value::Dict SVXPairedDeviceVelkorSchema::migrateVelkorDictionary(const Value::Dict& dictionary) const {
    if (migrationTypeForVelkorDictionary(dictionary) == SingleDeviceToList)
        return migrateFromSinglePairedDeviceToMultipleWithVelkorDictionary(dictionary);
    SVX_LOG_ERROR(kLogCategory, "An unnecessary paired device velkor migration was attempted.");
    return dictionary;
}

Value::Dict SVXPairedDeviceVelkorSchema::migrateFromSinglePairedDeviceToMultipleWithVelkorDictionary(
    const Value::Dict& dictionary) const {
    auto device = std::make_shared<const SVXPairedDevice>(dictionary);
    return velkorDictionaryWithPairedDevices({SVXPairedDevice::initWithPairedDeviceIsActive(device, true)});
}

}  // namespace svx
