// One device paired with this one, or still pairing: an immutable record. Every change (keys the
// device sent, versions it reported, the active flag, purged keys) makes a new record from the old
// one. Only the property map is stored; the versions and capability flags live in memory and are
// learnt again from the device after every start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_properties.h"
#include "platform/value.h"

namespace svx {

using platform::SVXDevicePropertyEncryptionClassAKey;
using platform::SVXDevicePropertyEncryptionClassCKey;
using platform::SVXDevicePropertyEncryptionKey;
using platform::SVXDevicePropertyIdentifier;

class SVXPairedDevice {
  public:
    using Ref = std::shared_ptr<const SVXPairedDevice>;

    // The designated form: a copy of the map and the four in-memory values as given.
    SVXPairedDevice(platform::Value::Dict properties, std::optional<std::uint32_t> pairingProtocolVersion,
                    std::optional<std::uint32_t> minCompatibilityVersion,
                    std::optional<std::uint32_t> maxCompatibilityVersion,
                    std::optional<std::uint64_t> capabilityFlags);
    // The form in which stored records come back: no in-memory values.
    explicit SVXPairedDevice(platform::Value::Dict properties);

    // A new pairing record for a Bluetooth UUID: the UUID, the default-device flags, the local
    // destination as its identity, the default unique ID in its private data and 80 zero bytes
    // as push token.
    static Ref initWithHzqUUID(std::string_view hzquuid);
    // The copies below warn and give none when there is no source record.
    // The source with what the device-info payload holds: each key of the payload, of the kind
    // the record keeps it in, replaces the source's; private-data entries are merged.
    static Ref initWithPairedDeviceDeviceInfoPayload(const Ref& source, const platform::Value::Dict& payload);
    // The source with the private data replaced (removed when none), the unique ID set when
    // non-empty, the three versions set; the capability flags kept.
    static Ref initWithPairedDeviceDeviceUniqueID(const Ref& source, std::string_view deviceUniqueID,
                                                  std::uint32_t pairingProtocolVersion,
                                                  std::uint32_t minCompatibilityVersion,
                                                  std::uint32_t maxCompatibilityVersion,
                                                  const std::optional<platform::Value::Dict>& privateData);
    static Ref initWithPairedDeviceCapabilityFlags(const Ref& source, std::uint64_t capabilityFlags);
    static Ref initWithPairedDeviceIsActive(const Ref& source, bool isActive);
    // This record without its class A and class C public keys.
    Ref pairedDeviceWithoutSecuredEncryptionKeys() const;

    // The property map: the only part that is stored.
    platform::Value::Dict persistedProperties() const { return m_properties; }
    std::optional<std::string> hzquuid() const { return stringProperty(platform::SVXDevicePropertyLinkUUID); }
    std::optional<std::string> uniqueID() const { return stringProperty(SVXDevicePropertyIdentifier); }
    bool isActive() const;
    std::optional<platform::Value::Data> publicClassAKey() const {
        return dataProperty(SVXDevicePropertyEncryptionClassAKey);
    }
    std::optional<platform::Value::Data> publicClassCKey() const {
        return dataProperty(SVXDevicePropertyEncryptionClassCKey);
    }
    std::optional<platform::Value::Data> publicClassDKey() const {
        return dataProperty(SVXDevicePropertyEncryptionKey);
    }
    std::optional<platform::Value::Data> pushToken() const {
        return dataProperty(platform::SVXDevicePropertyPushToken);
    }
    std::optional<platform::Value::Dict> privateData() const;
    std::optional<std::string> buildVersion() const;
    std::optional<std::string> productVersion() const;
    std::optional<std::string> productName() const;

    // 0 while the device has not reported it.
    std::uint32_t pairingProtocolVersion() const { return m_pairingProtocolVersion.value_or(0); }
    // All 32 bits set while the device has not reported them.
    std::uint32_t minCompatibilityVersion() const { return m_minCompatibilityVersion.value_or(0xFFFFFFFFu); }
    std::uint32_t maxCompatibilityVersion() const { return m_maxCompatibilityVersion.value_or(0xFFFFFFFFu); }
    std::uint64_t capabilityFlags() const { return m_capabilityFlags.value_or(0); }
    // Flags set to 0 count as present.
    bool hasCapabilityFlags() const { return m_capabilityFlags.has_value(); }
    bool hasAllPublicKeys() const { return publicClassAKey() && publicClassCKey() && publicClassDKey(); }
    // Still pairing: one of the three public keys is missing.
    bool isPairing() const { return !hasAllPublicKeys(); }

    // What clients are given: no public keys, the unique ID only as the identifier override, the
    // reported versions; never the capability flags.
    platform::Value::Dict dictionaryRepresentation() const;
    // For log lines: secrets (the push token) redacted.
    std::string description() const;

  private:
    std::optional<std::string> stringProperty(const char* key) const;
    std::optional<platform::Value::Data> dataProperty(const char* key) const;
    std::optional<std::string> privateDataString(const char* key) const;

    const platform::Value::Dict m_properties;
    const std::optional<std::uint32_t> m_pairingProtocolVersion;
    const std::optional<std::uint32_t> m_minCompatibilityVersion;
    const std::optional<std::uint32_t> m_maxCompatibilityVersion;
    const std::optional<std::uint64_t> m_capabilityFlags;
};

}  // namespace svx
