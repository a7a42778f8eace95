// The device properties the registry keeps for the user's other devices (today: the link UUID by
// which the local link knows each one), and the directory ID it tells the account framework.
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/daemon.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"
#include "platform/selvane.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kSelvaneLogCategory = "RegistrationSelvane";

constexpr const char* kDevicePropertiesDomain = "com.orvale.svx.deviceproperties";
// The key of a device's link UUID inside its stored properties.
constexpr const char* kDevicePropertiesLinkUUIDKey = "linkuuid";
// While this service is loaded, device records are kept only as long as it has an account.
constexpr const char* kNubraPairingService = "com.orvale.private.zelkin.nubrapairing";

// The account framework's service types.
constexpr std::int64_t kSelvaneServiceTypeQuillo = 4;
constexpr std::int64_t kSelvaneServiceTypeVistro = 5;

const std::string* linkUUIDOf(const Value& properties) {
    const Value::Dict* dict = properties.asDict();
    if (!dict)
        return nullptr;
    auto it = dict->find(kDevicePropertiesLinkUUIDKey);
    return it == dict->end() ? nullptr : it->second.asString();
}

Value stringSet(const std::set<std::string>& strings) {
    return Value(Value::Array(strings.begin(), strings.end()));
}

// The number at the start of `text` (after blanks, with an optional sign), as a number value
// reads a string; 0 when there is none or it does not fit.
std::int64_t leadingInteger(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return error == std::errc() ? value : 0;
}

}  // namespace

void SVXDAccountController::loadDeviceProperties() {
    SVX_LOG_DEFAULT(kLogCategory, "Loading device properties");
    platform::Preferences& preferences = this->preferences();
    const auto keys = preferences.copyKeyList(kDevicePropertiesDomain);
    m_deviceProperties.reset();
    if (!keys.empty()) {
        m_deviceProperties = preferences.copyMultiple(keys, kDevicePropertiesDomain);
        SVX_LOG_DEFAULT(kLogCategory, " => Loaded device properties %@", Value(*m_deviceProperties));
    } else {
        SVX_LOG_DEFAULT(kLogCategory, " => No device properties loaded");
    }
    if (!m_deviceProperties)
        m_deviceProperties.emplace();

    std::map<std::string, std::string> linkUUIDs;
    for (const auto& [uniqueID, properties] : *m_deviceProperties) {
        // The file is outside input: a record of the wrong kind is kept as it is but read as empty.
        if (!properties.asDict()) {
            SVX_LOG_ERROR(kLogCategory, "Device properties of %@ are not a dictionary: %@", uniqueID,
                          properties);
            continue;
        }
        if (const std::string* linkUUID = linkUUIDOf(properties); linkUUID && !uniqueID.empty())
            linkUUIDs[uniqueID] = *linkUUID;
    }
    if (!linkUUIDs.empty() && m_collaborators.setDeviceUniqueIDToHzqUUID)
        m_collaborators.setDeviceUniqueIDToHzqUUID(linkUUIDs);
}

std::optional<Value::Dict> SVXDAccountController::propertiesForDeviceWithUniqueID(
    std::string_view uniqueID) const {
    if (uniqueID.empty() || !m_deviceProperties)
        return std::nullopt;
    auto it = m_deviceProperties->find(uniqueID);
    if (it == m_deviceProperties->end() || !it->second.asDict())
        return std::nullopt;
    return *it->second.asDict();
}

std::optional<std::string> SVXDAccountController::cloudPairedIDForDeviceID(std::string_view uniqueID) const {
    if (uniqueID.empty() || !m_deviceProperties)
        return std::nullopt;
    auto it = m_deviceProperties->find(uniqueID);
    if (it == m_deviceProperties->end())
        return std::nullopt;
    const std::string* linkUUID = linkUUIDOf(it->second);
    return linkUUID ? std::optional<std::string>(*linkUUID) : std::nullopt;
}

void SVXDAccountController::setLinkUUID(const std::optional<std::string>& linkUUID,
                                        std::string_view onDeviceWithUniqueID) {
    const Value linkUUIDValue = linkUUID ? Value(*linkUUID) : Value();
    if (onDeviceWithUniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "No uniqueID provided, can't save uuid %@", linkUUIDValue);
        return;
    }
    const std::string uniqueID(onDeviceWithUniqueID);
    if (!m_deviceProperties)
        m_deviceProperties.emplace();
    Value::Dict properties;
    if (auto known = propertiesForDeviceWithUniqueID(uniqueID))
        properties = std::move(*known);
    if (linkUUID)
        properties[kDevicePropertiesLinkUUIDKey] = Value(*linkUUID);
    else
        properties.erase(kDevicePropertiesLinkUUIDKey);
    (*m_deviceProperties)[uniqueID] = Value(std::move(properties));
    SVX_LOG_DEFAULT(kLogCategory, "New properties after set %@", Value(*m_deviceProperties));

    saveDevicePropertiesWithOldKeys({});
    if (linkUUID && m_collaborators.deviceWithUniqueIDUpdatedUUID)
        m_collaborators.deviceWithUniqueIDUpdatedUUID(uniqueID, *linkUUID);
    broadcastLinkUUIDChanged(uniqueID, linkUUID);
}

void SVXDAccountController::updateDevicePropertiesWithDevices(const std::optional<Value::Array>& devices) {
    std::set<std::string> newIDs;
    if (devices) {
        for (const auto& device : *devices) {
            const Value& privateData = device[SVXDevicePropertyPrivateDeviceData];
            if (const std::string* uniqueID = privateData[SVXPrivateDeviceDataUniqueID].asString())
                newIDs.insert(*uniqueID);
        }
    }
    std::set<std::string> currentIDs;
    if (m_deviceProperties)
        for (const auto& [uniqueID, properties] : *m_deviceProperties)
            currentIDs.insert(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Device Properties - Current UniqueIDs: %@", stringSet(currentIDs));
    SVX_LOG_DEFAULT(kLogCategory, "Device Properties - New Unique IDs: %@", stringSet(newIDs));
    std::vector<std::string> oldIDs;
    for (const auto& uniqueID : currentIDs)
        if (!newIDs.contains(uniqueID))
            oldIDs.push_back(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Device Properties - Old Unique IDs: %@",
                    Value(Value::Array(oldIDs.begin(), oldIDs.end())));

    Value::Dict kept = m_deviceProperties ? *m_deviceProperties : Value::Dict{};
    for (const auto& uniqueID : oldIDs)
        kept.erase(uniqueID);
    m_deviceProperties = std::move(kept);
    saveDevicePropertiesWithOldKeys(oldIDs);
}

void SVXDAccountController::updateDeviceProperties() {
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    std::shared_ptr<SVXDService> pairing;
    for (const auto& service : services)
        if (service && SVXDServiceEqualsIgnoringCase(service->identifier(), kNubraPairingService))
            pairing = service;
    if (!pairing || !accountsOnService(pairing).empty())
        return;
    std::vector<std::string> oldKeys;
    if (m_deviceProperties)
        for (const auto& [uniqueID, properties] : *m_deviceProperties)
            oldKeys.push_back(uniqueID);
    m_deviceProperties.reset();
    saveDevicePropertiesWithOldKeys(oldKeys);
}

void SVXDAccountController::saveDevicePropertiesWithOldKeys(const std::vector<std::string>& oldKeys) {
    platform::Preferences& preferences = this->preferences();
    if (!oldKeys.empty())
        if (auto removed = preferences.setMultiple({}, oldKeys, kDevicePropertiesDomain); !removed)
            SVX_LOG_ERROR(kLogCategory, "Could not remove device properties: %@", removed.error());
    const Value::Dict properties = m_deviceProperties ? *m_deviceProperties : Value::Dict{};
    // An empty map writes nothing: records in the domain go only as old keys.
    if (!properties.empty())
        if (auto written = preferences.setMultiple(properties, {}, kDevicePropertiesDomain); !written)
            SVX_LOG_ERROR(kLogCategory, "Could not write device properties: %@", written.error());
    SVX_LOG_DEFAULT(kLogCategory, "Saving device properties settings: %@   (domain: %@)", Value(properties),
                    std::string(kDevicePropertiesDomain));
    (void)preferences.synchronize(kDevicePropertiesDomain);
    for (const auto& uniqueID : oldKeys)
        broadcastLinkUUIDChanged(uniqueID, std::nullopt);
}

void SVXDAccountController::broadcastLinkUUIDChanged(const std::string& uniqueID,
                                                     const std::optional<std::string>& linkUUID) {
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    const Value linkUUIDValue = linkUUID ? Value(*linkUUID) : Value();
    for (const auto& service : services) {
        if (!service)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Broadcasting linkuuid %@ to service %@", linkUUIDValue,
                        service->pushTopic());
        if (m_collaborators.broadcastLinkUUIDChanged)
            m_collaborators.broadcastLinkUUIDChanged(service->pushTopic(), uniqueID, linkUUID);
    }
}

void SVXDAccountController::broadcastLinkUUIDChangedThroughDaemon(
    const std::string& pushTopic, const std::string& uniqueID, const std::optional<std::string>& linkUUID) {
    SVXDaemon* daemon = SVXDaemon::sharedInstance();
    if (!daemon)
        return;
    auto proxy = daemon->broadcasterForTopic(std::string_view(pushTopic), std::nullopt);
    if (proxy.isNil())
        return;
    const Value linkUUIDValue = linkUUID ? Value(*linkUUID) : Value();
    if (auto sent = proxy.call("device:linkUUIDChanged:", {Value(uniqueID), linkUUIDValue}); !sent)
        SVX_LOG_ERROR(kLogCategory, "Could not send device:linkUUIDChanged: %@", sent.error());
}

void SVXDAccountController::selvaneAccountUpdate(const SVXOrvaleRegistration& registration) {
    const SVXDRegistrationStatus status = registration.registrationStatus();
    const bool inUse =
        status != kSVXDRegistrationStatusFailed && status != kSVXDRegistrationStatusUnregistered;
    const std::optional<std::string>& profileID = registration.profileID();
    if (!profileID)
        return;
    std::vector<std::string_view> parts;
    std::string_view rest(*profileID);
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
        parts.push_back(rest.substr(0, colon));
    parts.push_back(rest);
    if (parts.size() != 2) {
        SVX_LOG_DEFAULT(kSelvaneLogCategory,
                        "Could not split the profileId in order to send only the numerical part to Selvane. "
                        "profileId: %@",
                        *profileID);
        return;
    }
    const std::int64_t vqdID = leadingInteger(parts[1]);
    if (vqdID == 0) {
        SVX_LOG_DEFAULT(kSelvaneLogCategory, "The VqdID taken from the profileId is zero, profileId: %@",
                        *profileID);
        return;
    }
    std::int64_t serviceType = 0;
    if (SVXDServiceEqualsIgnoringCase(registration.serviceType(), "Quillo"))
        serviceType = kSelvaneServiceTypeQuillo;
    else if (SVXDServiceEqualsIgnoringCase(registration.serviceType(), "Vistro"))
        serviceType = kSelvaneServiceTypeVistro;
    else
        return;
    // Only the captured values travel: the record may change before the queue gets to it.
    m_selvaneQueue->async([vqdID, inUse, serviceType] {
        SVX_LOG_DEFAULT(kSelvaneLogCategory,
                        "Updating Selvane for VqdID: %@, SqkOrvaleIDServiceType: %ld and inUse: %@",
                        Value(vqdID), static_cast<long>(serviceType), std::string(inUse ? "YES" : "NO"));
        auto create = platform::lookUpSelvaneAuthenticationController();
        auto controller = create ? create() : nullptr;
        if (!controller) {
            SVX_LOG_ERROR(kSelvaneLogCategory, "The account framework is not available, not updating it");
            return;
        }
        controller->setOrvaleIDWithVqdID(vqdID, inUse, serviceType);
    });
}

}  // namespace svx
