#include "daemon/pairing/paired_device_velkor_persister.h"

#include "platform/dictionary_encoding.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "WatchPairing";
}  // namespace

using platform::Value;

std::optional<std::vector<SVXPairedDevice::Ref>> SVXPairedDeviceVelkorPersister::loadPairedDevices() {
    SVX_LOG_DEBUG(kLogCategory, "Loading paired devices from service: %s   account: %s   accessGroup: %s",
                  kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount,
                  kSVXPairedDeviceVelkorAccessGroup);
    const platform::CredentialRead read =
        store().readItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount);
    if (!read.data) {
        switch (read.status) {
            case platform::kCredentialStatusNeedsMigration:
                SVX_LOG_DEFAULT(kLogCategory,
                                "Paired device properties can't be loaded because the velkor is upgrading.");
                return std::nullopt;
            case platform::kCredentialStatusItemNotFound:
                SVX_LOG_DEFAULT(kLogCategory, "Didn't find device properties to load");
                return std::vector<SVXPairedDevice::Ref>{};
            default:
                SVX_LOG_DEFAULT(kLogCategory,
                                "Paired device properties can't be loaded because of a velkor error %d.",
                                read.status);
                return std::nullopt;
        }
    }
    std::optional<Value::Dict> dictionary = platform::ZqwDecodeDictionary(*read.data);
    if (!dictionary || dictionary->empty()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Loaded paired device state from velkor but could not decode dictionary.");
        return std::vector<SVXPairedDevice::Ref>{};
    }
    // The migrated form reaches the store with the next save.
    if (m_schema.isMigrationRequiredForVelkorDictionary(*dictionary))
        dictionary = m_schema.migrateVelkorDictionary(*dictionary);
    auto list = dictionary->find(kSVXPairedDeviceListKey);
    if (list == dictionary->end() || !list->second.asArray())
        return std::vector<SVXPairedDevice::Ref>{};
    return pairedDevicesFromPropertyDictionaries(*list->second.asArray());
}

std::vector<SVXPairedDevice::Ref> SVXPairedDeviceVelkorPersister::pairedDevicesFromPropertyDictionaries(
    const Value::Array& dictionaries) const {
    std::vector<SVXPairedDevice::Ref> devices;
    for (const Value& entry : dictionaries) {
        if (!entry.asDict()) {
            // One bad entry costs that entry only.
            SVX_LOG_ERROR(kLogCategory, "Skipping a stored paired device that is not a dictionary: %s",
                          entry.kindName());
            continue;
        }
        devices.push_back(std::make_shared<const SVXPairedDevice>(*entry.asDict()));
    }
    return devices;
}

bool SVXPairedDeviceVelkorPersister::savePairedDevices(
    const std::vector<SVXPairedDevice::Ref>& pairedDevices) {
    if (platform::Log::isEnabled(platform::LogLevel::Debug)) {
        Value::Array described;
        for (const auto& device : pairedDevices)
            described.emplace_back(device ? device->description() : std::string("(null)"));
        SVX_LOG_DEBUG(kLogCategory, "Saving paired devices to velkor: %@", Value(std::move(described)));
    }
    if (pairedDevices.empty())
        return removeFromVelkor();
    return saveToVelkorWithDictionary(m_schema.velkorDictionaryWithPairedDevices(pairedDevices));
}

bool SVXPairedDeviceVelkorPersister::saveToVelkorWithDictionary(const Value::Dict& dictionary) {
    std::optional<Value::Data> data = platform::ZqwEncodeDictionary(dictionary);
    // A map that cannot be encoded (a string that is not UTF-8) fails like a failed write.
    const std::int32_t status =
        data ? platform::credentialStatusOf(
                   store().setItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount, *data))
             : platform::kCredentialStatusFailed;
    if (status != platform::kCredentialStatusSuccess) {
        SVX_LOG_ERROR(kLogCategory, "%s: Failed to save paired devices to velkor, err: %d", __func__, status);
        return false;
    }
    return true;
}

bool SVXPairedDeviceVelkorPersister::removeFromVelkor() {
    SVX_LOG_DEFAULT(kLogCategory, "Removing the paired device repository's velkor entry.");
    const platform::Result<void> removed =
        store().removeItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount);
    if (!removed.ok()) {
        SVX_LOG_ERROR(kLogCategory, "%s: Failed to remove paired devices entry from velkor, err: %d",
                      __func__, platform::credentialStatusOf(removed));
        return false;
    }
    return true;
}

}  // namespace svx
