// The accounts' other devices as the registry maps them: push tokens to device IDs, and what the
// local delivery controller tells about connectivity.
#include <algorithm>
#include <cctype>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kMapLogCategory = "DeviceIDMap";
constexpr const char* kLookupLogCategory = "SVXDAccountController";

const std::string* deviceUniqueIDOf(const platform::Value& registration) {
    return registration[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID].asString();
}

const platform::Value::Data* pushTokenOf(const platform::Value& registration) {
    return registration[SVXDevicePropertyPushToken].asData();
}

}  // namespace

// The registry is not shared-owned, so the delivery controller holds this small forwarder weakly;
// the registry keeps it alive and cuts it loose before it dies.
class SVXDAccountController::ConnectivityDelegate final
    : public SVXUTunDeliveryControllerConnectivityDelegate {
  public:
    explicit ConnectivityDelegate(SVXDAccountController* registry) : m_registry(registry) {}
    void registryGone() { m_registry = nullptr; }

    void deliveryControllerUniqueIDIsConnected(SVXUTunDeliveryController&, const std::string& uniqueID,
                                               bool isConnected) override {
        if (m_registry)
            m_registry->deliveryControllerUniqueIDIsConnected(uniqueID, isConnected);
    }
    void deliveryControllerUniqueIDIsNearby(SVXUTunDeliveryController&, const std::string& uniqueID,
                                            bool isNearby) override {
        if (m_registry)
            m_registry->deliveryControllerUniqueIDIsNearby(uniqueID, isNearby);
    }

  private:
    SVXDAccountController* m_registry;
};

void SVXDAccountController::addAsConnectivityDelegate() {
    m_connectivityDelegate = std::make_shared<ConnectivityDelegate>(this);
    if (m_collaborators.deliveryController)
        m_collaborators.deliveryController->addConnectivityDelegate(m_connectivityDelegate);
}

void SVXDAccountController::removeAsConnectivityDelegate() {
    if (!m_connectivityDelegate)
        return;
    if (m_collaborators.deliveryController)
        m_collaborators.deliveryController->removeConnectivityDelegate(m_connectivityDelegate);
    m_connectivityDelegate->registryGone();
    m_connectivityDelegate.reset();
}

void SVXDAccountController::deliveryControllerUniqueIDIsConnected(const std::string& uniqueID,
                                                                  bool isConnected) {
    SVX_LOG_DEFAULT(kLogCategory, "Received connected change to %@ for device with uniqueID %@",
                    isConnected ? "YES" : "NO", uniqueID);
    setDeviceState(isConnected, kSVXDeviceStatePropertiesIsConnected, uniqueID);
}

void SVXDAccountController::deliveryControllerUniqueIDIsNearby(const std::string& uniqueID, bool isNearby) {
    SVX_LOG_DEFAULT(kLogCategory, "Received nearby change to %@ for device with uniqueID %@",
                    isNearby ? "YES" : "NO", uniqueID);
    setDeviceState(isNearby, kSVXDeviceStatePropertiesIsNearby, uniqueID);
}

void SVXDAccountController::setDeviceState(bool on, std::uint64_t property, const std::string& uniqueID) {
    if (m_collaborators.setDeviceState)
        m_collaborators.setDeviceState(on ? property : 0, property, uniqueID);
}

// ----- push token map ----------------------------------------------------------------------

void SVXDAccountController::updateDeviceIDMap() {
    std::lock_guard lock(m_pushTokenToDeviceIDMapLock);
    SVX_LOG_DEFAULT(kMapLogCategory, "Updating push token to device ID map");
    if (m_pushTokenToDeviceIDMap)
        m_pushTokenToDeviceIDMap->clear();
    else
        m_pushTokenToDeviceIDMap.emplace();
    for (const auto& account : m_accounts) {
        if (account->isAdHocAccount())
            continue;
        for (const auto& registration : account->dependentRegistrations()) {
            const std::string* deviceID = deviceUniqueIDOf(registration);
            const platform::Value::Data* token = pushTokenOf(registration);
            if (deviceID && !deviceID->empty() && token && !token->empty())
                (*m_pushTokenToDeviceIDMap)[*token] = *deviceID;
            else
                SVX_LOG_DEFAULT(kMapLogCategory, "Missing push token or device ID for registration %@",
                                platform::redactedForLog(registration));
        }
    }
    // A push token names its device to whoever reads the log: each entry shows only its size.
    platform::Value::Array described;
    for (const auto& [token, deviceID] : *m_pushTokenToDeviceIDMap)
        described.push_back(platform::Value(platform::redactedTokenForLog(token) + " = " + deviceID));
    SVX_LOG_DEFAULT(kMapLogCategory, "New push token to device ID map: %@",
                    platform::Value(std::move(described)));
}

std::optional<std::string> SVXDAccountController::threadSafeDeviceIDForPushToken(
    const platform::Value::Data& pushToken) const {
    std::lock_guard lock(m_pushTokenToDeviceIDMapLock);
    if (!m_pushTokenToDeviceIDMap)
        return std::nullopt;
    auto it = m_pushTokenToDeviceIDMap->find(pushToken);
    if (it == m_pushTokenToDeviceIDMap->end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> SVXDAccountController::deviceIDForPushToken(
    const platform::Value::Data& pushToken) const {
    for (const auto& account : m_accounts) {
        for (const auto& registration : account->dependentRegistrations()) {
            const platform::Value::Data* token = pushTokenOf(registration);
            if (!token || *token != pushToken)
                continue;
            SVX_LOG_DEBUG(kLookupLogCategory, "       found push token in: %@",
                          registration[SVXDevicePropertyPrivateDeviceData]);
            const std::string* deviceID = deviceUniqueIDOf(registration);
            return deviceID ? std::optional<std::string>(*deviceID) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<platform::Value::Data> SVXDAccountController::pushTokenForDeviceID(
    std::string_view deviceID) const {
    for (const auto& account : m_accounts) {
        for (const auto& registration : account->dependentRegistrations()) {
            const std::string* storedID = deviceUniqueIDOf(registration);
            if (!storedID || !equalsIgnoringCase(*storedID, deviceID))
                continue;
            const platform::Value::Data* token = pushTokenOf(registration);
            return token ? std::optional<platform::Value::Data>(*token) : std::nullopt;
        }
    }
    return std::nullopt;
}

// ----- device properties -------------------------------------------------------------------

void SVXDAccountController::setDevicePropertiesLookup(
    std::function<platform::Value::Dict(std::string_view uniqueID)> lookup) {
    m_devicePropertiesLookup = std::move(lookup);
}

platform::Value::Dict SVXDAccountController::devicePropertiesForUniqueID(std::string_view uniqueID) const {
    return m_devicePropertiesLookup ? m_devicePropertiesLookup(uniqueID) : platform::Value::Dict{};
}

}  // namespace svx
