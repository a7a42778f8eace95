// The account's other devices: the identity servers' list merged with what the pairing manager
// knows, the lookups over it, and the client notices of pairing changes. Nothing is cached: every
// call reads the registration record, the pairing state and the stored device properties anew.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "platform/log.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Account";

// Services whose clients follow the paired device's pairing protocol versions.
constexpr const char* kProtocolChangeTopics[] = {"com.orvale.private.zelkin.bluetoothregistry",
                                                 "com.orvale.private.zelkin.bluetoothregistryclassc"};
// Ad-hoc service types whose accounts do not depend on the device's registered sub-services.
constexpr std::uint32_t kAdHocTypePrimary = 0;
constexpr std::uint32_t kAdHocTypeWithoutRegisteredAccounts = 5;

using platform::equalsIgnoringCase;

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const std::string* privateUniqueID(const Value& entry) {
    return entry[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID].asString();
}

// The identifier override when it is not empty, else the unique ID of the private device data.
std::optional<std::string> deviceKey(const Value& entry) {
    if (const auto* override = entry[SVXDevicePropertyIdentifierOverride].asString();
        override && !override->empty())
        return *override;
    if (const auto* uniqueID = privateUniqueID(entry); uniqueID && !uniqueID->empty())
        return *uniqueID;
    return std::nullopt;
}

double registrationDate(const Value& entry) {
    return entry[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataRegistrationDate].asReal().value_or(
        0.0);
}

bool isTrue(const Value& value) {
    if (auto b = value.asBool())
        return *b;
    if (auto i = value.asInt())
        return *i != 0;
    return false;
}

// The entry has the push token and an identity with the URI (already lower-cased).
bool matchesURIAndToken(const Value& entry, const std::string& loweredURI, const Value::Data& token) {
    const auto* entryToken = entry[SVXDevicePropertyPushToken].asData();
    if (!entryToken || *entryToken != token)
        return false;
    const auto* identities = entry[SVXDevicePropertyIdentities].asArray();
    if (!identities)
        return false;
    return std::any_of(identities->begin(), identities->end(), [&](const Value& identity) {
        const auto* uri = identity[SVXDevicePropertyIdentitiesURI].asString();
        return uri && lowercased(*uri) == loweredURI;
    });
}

const Value::Dict* pairedDeviceMap(const SVXDAccountEnvironment::PairedDevices& pairing,
                                   std::string_view uniqueID) {
    for (const auto& [id, device] : pairing.devices)
        if (equalsIgnoringCase(id, uniqueID))
            return &device;
    return nullptr;
}

// Keeps one entry per device: the first, unless a later one registered strictly later. Entries
// without a device ID stay as they are, in front.
Value::Array withoutDuplicates(Value::Array entries) {
    Value::Array unkeyed;
    Value::Array keyed;
    std::map<std::string, std::size_t> indexOfKey;
    for (auto& entry : entries) {
        auto key = deviceKey(entry);
        if (!key) {
            unkeyed.push_back(std::move(entry));
            continue;
        }
        auto [it, inserted] = indexOfKey.try_emplace(*key, keyed.size());
        if (inserted) {
            keyed.push_back(std::move(entry));
            continue;
        }
        Value& kept = keyed[it->second];
        if (registrationDate(entry) > registrationDate(kept)) {
            SVX_LOG_DEBUG(kLogCategory, "Found duplicate device %@, replaced with newer device %@",
                          platform::redactedForLog(kept), platform::redactedForLog(entry));
            kept = std::move(entry);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Duplicated device %@, ignoring...",
                            platform::redactedForLog(entry));
        }
    }
    for (auto& entry : keyed)
        unkeyed.push_back(std::move(entry));
    return unkeyed;
}

}  // namespace

Value::Array SVXDAccount::dependentRegistrationsForDefaultPairedDevice(bool defaultPairedOnly) const {
    const auto primary = primaryRegistration();
    const SVXDAccountEnvironment::PairedDevices pairing = m_environment->pairedDevices();
    std::set<std::string> unseen = pairing.allUniqueIDs;
    const std::string& serviceID = m_service->identifier();
    const std::string primaryService = primaryServiceName().value_or(serviceID);
    const std::uint32_t adHocType = m_service->adHocServiceType();
    const bool needsSubService =
        adHocType != kAdHocTypePrimary && adHocType != kAdHocTypeWithoutRegisteredAccounts;

    Value::Array merged;
    bool foundActive = false;
    const Value::Array noEntries;
    for (const Value& entry : primary ? primary->dependantRegistrations() : noEntries) {
        const Value::Dict* fields = entry.asDict();
        if (!fields)
            continue;
        const auto* service = entry[SVXDevicePropertyService].asString();
        if (!service || !equalsIgnoringCase(*service, primaryService))
            continue;
        if (const auto* token = entry[SVXDevicePropertyPushToken].asData();
            token && *token == primary->pushToken())
            continue;  // this device itself
        if (needsSubService) {
            const auto* subServices = entry[SVXDevicePropertySubServices].asArray();
            if (!subServices || std::none_of(subServices->begin(), subServices->end(), [&](const Value& s) {
                    return s.asString() && *s.asString() == serviceID;
                }))
                continue;
        }
        const std::string* uniqueID = privateUniqueID(entry);
        if (uniqueID)
            unseen.erase(*uniqueID);
        const bool isActive =
            uniqueID && pairing.activeUniqueID && equalsIgnoringCase(*pairing.activeUniqueID, *uniqueID);
        if (defaultPairedOnly && !isActive)
            continue;

        Value::Dict device = *fields;
        device[SVXDevicePropertyService] = Value(serviceID);
        device[SVXDevicePropertyDefaultPairedDevice] = Value(isActive);
        device[SVXDevicePropertyIsActivePairedDevice] = Value(isActive);
        if (uniqueID)
            device[SVXDevicePropertyIdentifierOverride] = Value(*uniqueID);
        device[SVXDevicePropertyDefaultLocalDevice] =
            Value(uniqueID && pairing.allUniqueIDs.contains(*uniqueID));
        if (isActive) {
            foundActive = true;
            if (pairing.pairingProtocolVersion != 0)
                device[SVXDevicePropertyPairingProtocolVersion] = Value(pairing.pairingProtocolVersion);
            if (pairing.minCompatibilityVersion != 0)
                device[SVXDevicePropertyMinCompatibilityVersion] = Value(pairing.minCompatibilityVersion);
            if (pairing.maxCompatibilityVersion != 0)
                device[SVXDevicePropertyMaxCompatibilityVersion] = Value(pairing.maxCompatibilityVersion);
            if (pairing.activeLinkUUID)
                device[SVXDevicePropertyLinkUUID] = Value(*pairing.activeLinkUUID);
            const auto* stored = entry[SVXDevicePropertyPrivateDeviceData].asDict();
            Value::Dict privateData = stored ? *stored : Value::Dict{};
            for (const auto& [key, value] : pairing.activePrivateData)
                privateData[key] = value;
            device[SVXDevicePropertyPrivateDeviceData] = Value(std::move(privateData));
        }
        device[SVXDevicePropertyLocallyPresent] = Value(isActive);
        if (uniqueID)
            for (auto& [key, value] : m_environment->propertiesForDeviceWithUniqueID(*uniqueID))
                device[key] = std::move(value);
        merged.push_back(Value(std::move(device)));
        if (defaultPairedOnly && isActive)
            break;
    }

    if (!foundActive && pairing.isPaired && pairing.activeDevice) {
        Value::Dict device = *pairing.activeDevice;
        device[SVXDevicePropertyService] = Value(serviceID);
        merged.push_back(Value(std::move(device)));
        if (pairing.activeUniqueID)
            unseen.erase(*pairing.activeUniqueID);
    }
    if (!defaultPairedOnly) {
        for (const auto& uniqueID : unseen) {
            const Value::Dict* paired = pairedDeviceMap(pairing, uniqueID);
            if (!paired)
                continue;
            Value::Dict device = *paired;
            device[SVXDevicePropertyService] = Value(serviceID);
            merged.push_back(Value(std::move(device)));
        }
    }
    return withoutDuplicates(std::move(merged));
}

Value::Array SVXDAccount::dependentRegistrations() const {
    return dependentRegistrationsForDefaultPairedDevice(false);
}

std::optional<Value::Dict> SVXDAccount::defaultPairedDependentRegistration() const {
    const Value::Array list = dependentRegistrationsForDefaultPairedDevice(true);
    SVX_LOG_DEBUG(kLogCategory, "%@ Asked to look up default paired device dependent registration in %@",
                  smallDescription(), platform::redactedForLog(Value(list)));
    for (const Value& entry : list) {
        if (isTrue(entry[SVXDevicePropertyDefaultPairedDevice])) {
            SVX_LOG_DEFAULT(kLogCategory, "%@ found default paired device dependent registration %@",
                            smallDescription(), platform::recordForLog(entry, deviceKey(entry).value_or("")));
            return *entry.asDict();
        }
    }
    return std::nullopt;
}

std::optional<Value::Dict> SVXDAccount::dependentRegistrationMatchingUUID(std::string_view deviceID) const {
    for (const Value& entry : dependentRegistrations())
        if (auto key = deviceKey(entry); key && equalsIgnoringCase(*key, deviceID))
            return *entry.asDict();
    return std::nullopt;
}

void SVXDAccount::dependentRegistrationFindDeviceUniqueID(const Value::Array* list,
                                                          std::optional<std::string>* deviceUniqueID,
                                                          std::optional<std::string>* linkUUID,
                                                          std::string_view uri, const Value::Data& token) {
    if (!list)
        return;
    const std::string loweredURI = lowercased(uri);
    for (const Value& entry : *list) {
        if (!matchesURIAndToken(entry, loweredURI, token))
            continue;
        if (isTrue(entry[SVXDevicePropertyDefaultPairedDevice])) {
            if (deviceUniqueID)
                *deviceUniqueID = SVXDeviceDefaultPairedDeviceUniqueID;
            if (linkUUID)
                *linkUUID = SVXDeviceDefaultPairedDeviceUniqueID;
            return;
        }
        if (deviceUniqueID) {
            const auto* uniqueID = privateUniqueID(entry);
            *deviceUniqueID = uniqueID ? std::optional<std::string>(*uniqueID) : std::nullopt;
        }
        if (linkUUID) {
            const auto* link = entry[SVXDevicePropertyLinkUUID].asString();
            *linkUUID = link ? std::optional<std::string>(*link) : std::nullopt;
        }
    }
}

void SVXDAccount::findDeviceUniqueID(std::optional<std::string>* deviceUniqueID,
                                     std::optional<std::string>* linkUUID,
                                     std::optional<std::string_view> uri,
                                     const std::optional<Value::Data>& token) const {
    if (!uri || !token) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ Asked to look up device unique id for uri %@ and token %@ - failing",
                        smallDescription(), uri ? std::string(*uri) : std::string("(null)"),
                        platform::redactedTokenForLog(token));
        return;
    }
    const Value::Array list = dependentRegistrations();
    SVX_LOG_DEBUG(
        kLogCategory,
        "%@ Asked to look up device unique id for uri %@ and token %@ in our dependent registrations %@",
        smallDescription(), std::string(*uri), platform::redactedTokenForLog(token),
        platform::redactedForLog(Value(list)));
    dependentRegistrationFindDeviceUniqueID(&list, deviceUniqueID, linkUUID, *uri, *token);
}

bool SVXDAccount::dependentRegistrationHasDependentRegistrationWithURI(
    const Value::Array& list, std::optional<std::string_view> uri, const std::optional<Value::Data>& token) {
    if (!uri || !token) {
        SVX_LOG_DEFAULT(
            kLogCategory, "%@ Asked to look up existince of device with uri %@ and token %@ - failing",
            "Account", uri ? std::string(*uri) : std::string("(null)"), platform::redactedTokenForLog(token));
        return false;
    }
    SVX_LOG_DEBUG(
        kLogCategory,
        "%@ Asked to look up existence of device with uri %@ and token %@ in our dependent registrations %@",
        "Account", std::string(*uri), platform::redactedTokenForLog(token),
        platform::redactedForLog(Value(list)));
    const std::string loweredURI = lowercased(*uri);
    return std::any_of(list.begin(), list.end(),
                       [&](const Value& entry) { return matchesURIAndToken(entry, loweredURI, *token); });
}

bool SVXDAccount::hasDependentRegistrationWithURI(std::optional<std::string_view> uri,
                                                  const std::optional<Value::Data>& token) const {
    return dependentRegistrationHasDependentRegistrationWithURI(dependentRegistrations(), uri, token);
}

std::optional<std::string> SVXDAccount::fromIDForHzqUUID(std::optional<std::string_view> linkUUID) const {
    if (!linkUUID || linkUUID->empty())
        return std::nullopt;
    const Value::Array list = dependentRegistrations();
    SVX_LOG_DEFAULT(kLogCategory, "%@ Asked to look up fromID for HzqUUID %@ in %@", smallDescription(),
                    std::string(*linkUUID), platform::redactedForLog(Value(list)));
    const auto lockedPeer = m_environment->lockedLurvanePeerID(*linkUUID);
    SVX_LOG_DEFAULT(kLogCategory, "Found locked peer %@ for hzqUUID %@", lockedPeer, std::string(*linkUUID));
    if (!lockedPeer)
        return std::nullopt;
    for (const Value& entry : list) {
        const std::string* uniqueID = privateUniqueID(entry);
        if (!uniqueID)
            continue;
        const Value storedLink(m_environment->propertiesForDeviceWithUniqueID(*uniqueID));
        const auto* storedUUID = storedLink[SVXDevicePropertyLinkUUID].asString();
        if (!storedUUID || *storedUUID != *linkUUID || *uniqueID != *lockedPeer)
            continue;
        const auto* override = entry[SVXDevicePropertyIdentifierOverride].asString();
        if (!override)
            return std::nullopt;
        return SVXCopyIDForDeviceUniqueID(*override);
    }
    return std::nullopt;
}

// ----- pairing changes ---------------------------------------------------------------------

void SVXDAccount::didAddPairedDevice(const Value& device) {
    const Value::Dict* fields = device.asDict();
    if (!fields)
        return;
    Value::Dict copy = *fields;
    copy[SVXDevicePropertyService] = Value(m_service->identifier());
    m_environment->broadcastAccountChange(SVXDAccountBroadcaster::ListenersIgnoringServiceListener,
                                          m_service->pushTopic(), "account:localDeviceAdded:", m_uniqueID,
                                          Value(std::move(copy)));
}

void SVXDAccount::didRemovePairedDevice(const Value& device) {
    m_environment->broadcastAccountChange(SVXDAccountBroadcaster::ListenersIgnoringServiceListener,
                                          m_service->pushTopic(), "account:localDeviceRemoved:", m_uniqueID,
                                          device);
}

void SVXDAccount::didUpdatePairedDevice(const Value& device) {
    if (!device.asDict())
        return;
    m_environment->broadcastAccountChange(
        SVXDAccountBroadcaster::ListenersIgnoringServiceListener, m_service->pushTopic(),
        "account:dependentDevicesUpdated:", m_uniqueID, Value(dependentRegistrations()));
}

void SVXDAccount::didUpdateProtocolForPairedDevice(const Value& device) {
    if (!device.asDict())
        return;
    const std::string& topic = m_service->pushTopic();
    if (std::none_of(std::begin(kProtocolChangeTopics), std::end(kProtocolChangeTopics),
                     [&](const char* t) { return equalsIgnoringCase(topic, t); }))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Notifying %@ delegate of protocol changes to device", topic);
    m_environment->broadcastAccountChange(SVXDAccountBroadcaster::ListenersIgnoringServiceListener, topic,
                                          "account:dependentDevicesUpdated:", m_uniqueID,
                                          Value(dependentRegistrations()));
}

}  // namespace svx
