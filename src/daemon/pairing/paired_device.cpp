#include "daemon/pairing/paired_device.h"

#include "platform/format.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "WatchPairing";
constexpr std::size_t kNewRecordPushTokenLength = 80;

using platform::Value;

bool missingSource(const SVXPairedDevice::Ref& source, const char* operation) {
    if (source)
        return false;
    SVX_LOG_ERROR(kLogCategory, "%s received nil pairedDevice", operation);
    return true;
}

// Whether a payload value has the kind the record keeps under that key; the device is an outside
// party, so a value of another kind is dropped rather than stored.
bool hasKindForKey(const Value& value, std::string_view key) {
    if (key == SVXDevicePropertyEncryptionKey || key == SVXDevicePropertyEncryptionClassAKey ||
        key == SVXDevicePropertyEncryptionClassCKey || key == platform::SVXDevicePropertyPushToken)
        return value.asData() != nullptr;
    if (key == SVXDevicePropertyIdentifier)
        return value.asString() != nullptr;
    // The name and hardware version are kept as the device sends them.
    return !value.isNull();
}

}  // namespace

SVXPairedDevice::SVXPairedDevice(Value::Dict properties, std::optional<std::uint32_t> pairingProtocolVersion,
                                 std::optional<std::uint32_t> minCompatibilityVersion,
                                 std::optional<std::uint32_t> maxCompatibilityVersion,
                                 std::optional<std::uint64_t> capabilityFlags)
    : m_properties(std::move(properties)),
      m_pairingProtocolVersion(pairingProtocolVersion),
      m_minCompatibilityVersion(minCompatibilityVersion),
      m_maxCompatibilityVersion(maxCompatibilityVersion),
      m_capabilityFlags(capabilityFlags) {}

SVXPairedDevice::SVXPairedDevice(Value::Dict properties)
    : SVXPairedDevice(std::move(properties), std::nullopt, std::nullopt, std::nullopt, std::nullopt) {}

SVXPairedDevice::Ref SVXPairedDevice::initWithHzqUUID(std::string_view hzquuid) {
    Value::Dict properties;
    properties[platform::SVXDevicePropertyLinkUUID] = Value(hzquuid);
    properties[platform::SVXDevicePropertyDefaultPairedDevice] = Value(true);
    properties[platform::SVXDevicePropertyDefaultLocalDevice] = Value(true);
    properties[platform::SVXDevicePropertyIdentities] = Value(Value::Array{Value(
        Value::Dict{{platform::SVXDevicePropertyIdentitiesURI, Value(platform::kSVXLocalURISentinel)}})});
    properties[platform::SVXDevicePropertyPrivateDeviceData] = Value(Value::Dict{
        {platform::SVXPrivateDeviceDataUniqueID, Value(platform::SVXDeviceDefaultPairedDeviceUniqueID)}});
    properties[platform::SVXDevicePropertyPushToken] = Value(Value::Data(kNewRecordPushTokenLength, 0));
    return std::make_shared<const SVXPairedDevice>(std::move(properties));
}

SVXPairedDevice::Ref SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(const Ref& source,
                                                                            const Value::Dict& payload) {
    if (missingSource(source, __func__))
        return nullptr;
    auto find = [&](const char* key) -> const Value* {
        auto it = payload.find(key);
        return it != payload.end() && hasKindForKey(it->second, key) ? &it->second : nullptr;
    };
    if (platform::Log::isEnabled(platform::LogLevel::Debug)) {
        SVX_LOG_DEBUG(kLogCategory, "Paired device public key A %@",
                      find(SVXDevicePropertyEncryptionClassAKey));
        SVX_LOG_DEBUG(kLogCategory, "Paired device public key C %@",
                      find(SVXDevicePropertyEncryptionClassCKey));
        SVX_LOG_DEBUG(kLogCategory, "Paired device public key D %@", find(SVXDevicePropertyEncryptionKey));
    }
    Value::Dict properties = source->m_properties;
    for (const char* key :
         {SVXDevicePropertyEncryptionClassAKey, SVXDevicePropertyEncryptionClassCKey,
          SVXDevicePropertyEncryptionKey, SVXDevicePropertyIdentifier, platform::SVXDevicePropertyName,
          platform::SVXDevicePropertyHardwareVersion, platform::SVXDevicePropertyPushToken})
        if (const Value* value = find(key))
            properties[key] = *value;
    auto privateIt = payload.find(platform::SVXDevicePropertyPrivateDeviceData);
    if (privateIt != payload.end() && privateIt->second.asDict() && !privateIt->second.asDict()->empty()) {
        Value::Dict merged = source->privateData().value_or(Value::Dict{});
        for (const auto& [key, value] : *privateIt->second.asDict())
            merged[key] = value;
        properties[platform::SVXDevicePropertyPrivateDeviceData] = Value(std::move(merged));
    }
    return std::make_shared<const SVXPairedDevice>(
        std::move(properties), source->m_pairingProtocolVersion, source->m_minCompatibilityVersion,
        source->m_maxCompatibilityVersion, source->m_capabilityFlags);
}

SVXPairedDevice::Ref SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(
    const Ref& source, std::string_view deviceUniqueID, std::uint32_t pairingProtocolVersion,
    std::uint32_t minCompatibilityVersion, std::uint32_t maxCompatibilityVersion,
    const std::optional<Value::Dict>& privateData) {
    if (missingSource(source, __func__))
        return nullptr;
    Value::Dict properties = source->m_properties;
    if (privateData)
        properties[platform::SVXDevicePropertyPrivateDeviceData] = Value(*privateData);
    else
        properties.erase(platform::SVXDevicePropertyPrivateDeviceData);
    if (!deviceUniqueID.empty())
        properties[SVXDevicePropertyIdentifier] = Value(deviceUniqueID);
    return std::make_shared<const SVXPairedDevice>(std::move(properties), pairingProtocolVersion,
                                                   minCompatibilityVersion, maxCompatibilityVersion,
                                                   source->m_capabilityFlags);
}

SVXPairedDevice::Ref SVXPairedDevice::initWithPairedDeviceCapabilityFlags(const Ref& source,
                                                                          std::uint64_t capabilityFlags) {
    if (missingSource(source, __func__))
        return nullptr;
    return std::make_shared<const SVXPairedDevice>(source->m_properties, source->m_pairingProtocolVersion,
                                                   source->m_minCompatibilityVersion,
                                                   source->m_maxCompatibilityVersion, capabilityFlags);
}

SVXPairedDevice::Ref SVXPairedDevice::initWithPairedDeviceIsActive(const Ref& source, bool isActive) {
    if (missingSource(source, __func__))
        return nullptr;
    Value::Dict properties = source->m_properties;
    properties[platform::SVXDevicePropertyIsActivePairedDevice] = Value(isActive);
    return std::make_shared<const SVXPairedDevice>(
        std::move(properties), source->m_pairingProtocolVersion, source->m_minCompatibilityVersion,
        source->m_maxCompatibilityVersion, source->m_capabilityFlags);
}

SVXPairedDevice::Ref SVXPairedDevice::pairedDeviceWithoutSecuredEncryptionKeys() const {
    Value::Dict properties = m_properties;
    properties.erase(SVXDevicePropertyEncryptionClassAKey);
    properties.erase(SVXDevicePropertyEncryptionClassCKey);
    return std::make_shared<const SVXPairedDevice>(std::move(properties), m_pairingProtocolVersion,
                                                   m_minCompatibilityVersion, m_maxCompatibilityVersion,
                                                   m_capabilityFlags);
}

bool SVXPairedDevice::isActive() const {
    auto it = m_properties.find(platform::SVXDevicePropertyIsActivePairedDevice);
    if (it == m_properties.end())
        return false;
    if (auto flag = it->second.asBool())
        return *flag;
    // A stored number counts as a boolean number.
    return it->second.asIntegral().value_or(0) != 0;
}

std::optional<Value::Dict> SVXPairedDevice::privateData() const {
    auto it = m_properties.find(platform::SVXDevicePropertyPrivateDeviceData);
    if (it == m_properties.end() || !it->second.asDict())
        return std::nullopt;
    return *it->second.asDict();
}

std::optional<std::string> SVXPairedDevice::buildVersion() const {
    return privateDataString(platform::SVXPrivateDeviceDataProductBuildVersion);
}

std::optional<std::string> SVXPairedDevice::productVersion() const {
    return privateDataString(platform::SVXPrivateDeviceDataProductVersion);
}

std::optional<std::string> SVXPairedDevice::productName() const {
    return privateDataString(platform::SVXPrivateDeviceDataProductName);
}

Value::Dict SVXPairedDevice::dictionaryRepresentation() const {
    Value::Dict form = m_properties;
    for (const char* key : {SVXDevicePropertyEncryptionKey, SVXDevicePropertyEncryptionClassAKey,
                            SVXDevicePropertyEncryptionClassCKey, SVXDevicePropertyIdentifier})
        form.erase(key);
    if (auto identifier = uniqueID())
        form[platform::SVXDevicePropertyIdentifierOverride] = Value(*identifier);
    if (m_pairingProtocolVersion)
        form[platform::SVXDevicePropertyPairingProtocolVersion] = Value(*m_pairingProtocolVersion);
    if (m_minCompatibilityVersion)
        form[platform::SVXDevicePropertyMinCompatibilityVersion] = Value(*m_minCompatibilityVersion);
    if (m_maxCompatibilityVersion)
        form[platform::SVXDevicePropertyMaxCompatibilityVersion] = Value(*m_maxCompatibilityVersion);
    return form;
}

std::string SVXPairedDevice::description() const {
    auto number = [](const auto& value) { return value ? Value(*value) : Value(); };
    return platform::format(
        "<SVXPairedDevice: %p> _pairingProtocolVersion=%@ _minCompatibilityVersion=%@ "
        "_maxCompatibilityVersion=%@ _capabilityFlags=%@ _properties=%@",
        static_cast<const void*>(this), number(m_pairingProtocolVersion), number(m_minCompatibilityVersion),
        number(m_maxCompatibilityVersion), number(m_capabilityFlags), platform::redactedForLog(m_properties));
}

std::optional<std::string> SVXPairedDevice::stringProperty(const char* key) const {
    auto it = m_properties.find(key);
    if (it == m_properties.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

std::optional<Value::Data> SVXPairedDevice::dataProperty(const char* key) const {
    auto it = m_properties.find(key);
    if (it == m_properties.end() || !it->second.asData())
        return std::nullopt;
    return *it->second.asData();
}

std::optional<std::string> SVXPairedDevice::privateDataString(const char* key) const {
    auto it = m_properties.find(platform::SVXDevicePropertyPrivateDeviceData);
    if (it == m_properties.end())
        return std::nullopt;
    const Value& value = it->second[key];
    return value.asString() ? std::optional(*value.asString()) : std::nullopt;
}

}  // namespace svx
