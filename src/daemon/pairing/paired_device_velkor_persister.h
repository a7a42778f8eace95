// Keeps the paired-device list in one credential-store item (service "com.orvale.svx", account
// "PairedDevice"), as the schema's map in the dictionary encoding. Holds no state besides.
#pragma once

#include <optional>
#include <vector>

#include "daemon/pairing/paired_device_persister.h"
#include "daemon/pairing/paired_device_velkor_schema.h"
#include "platform/velkor.h"

namespace svx {

inline constexpr const char* kSVXPairedDeviceVelkorService = "com.orvale.svx";
inline constexpr const char* kSVXPairedDeviceVelkorAccount = "PairedDevice";
// Recorded for the log only: the credential store has one access group per user.
inline constexpr const char* kSVXPairedDeviceVelkorAccessGroup = "orvale";

class SVXPairedDeviceVelkorPersister final : public SVXPairedDevicePersister {
  public:
    // `store`: none means the process's store, looked up at each call.
    explicit SVXPairedDeviceVelkorPersister(platform::CredentialStore* store = nullptr) : m_store(store) {}

    std::optional<std::vector<SVXPairedDevice::Ref>> loadPairedDevices() override;
    bool savePairedDevices(const std::vector<SVXPairedDevice::Ref>& pairedDevices) override;

  private:
    platform::CredentialStore& store() const {
        return m_store ? *m_store : platform::CredentialStore::shared();
    }
    std::vector<SVXPairedDevice::Ref> pairedDevicesFromPropertyDictionaries(
        const platform::Value::Array& dictionaries) const;
    bool saveToVelkorWithDictionary(const platform::Value::Dict& dictionary);
    bool removeFromVelkor();

    platform::CredentialStore* const m_store;
    const SVXPairedDeviceVelkorSchema m_schema{};
};

}  // namespace svx
