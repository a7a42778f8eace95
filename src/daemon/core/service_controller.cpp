#include "daemon/core/service_controller.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/log.h"
#include "platform/service_definitions.h"

namespace svx {

using platform::Value;

namespace {

constexpr const char* kLogCategory = "Services";
constexpr const char* kSubServicesCategory = "Sub-services";

bool isSubService(const SVXDService& service) {
    auto super = service.superService();
    return super && !super->empty();
}

bool containsIgnoringCase(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return SVXDServiceEqualsIgnoringCase(n, name); });
}

Value arrayValue(const std::vector<std::string>& names) {
    Value::Array array;
    array.reserve(names.size());
    for (const auto& name : names)
        array.emplace_back(name);
    return Value(std::move(array));
}

// The stored map is outside input: lists that are not lists, names that are not strings and
// device entries that are not maps are dropped here, so nothing below sees a wrong kind.
std::map<std::string, std::vector<std::string>> subServiceMapFromValue(const Value& value) {
    std::map<std::string, std::vector<std::string>> map;
    const Value::Dict* dict = value.asDict();
    if (dict == nullptr)
        return map;
    for (const auto& [topic, list] : *dict) {
        const Value::Array* array = list.asArray();
        if (array == nullptr)
            continue;
        std::vector<std::string> names;
        for (const Value& entry : *array) {
            if (const std::string* name = entry.asString())
                names.push_back(*name);
        }
        map.emplace(topic, std::move(names));
    }
    return map;
}

}  // namespace

// The indexes and the stored map, shared with the services as their lookup (weakly, by them).
class SVXDServiceController::Registry final : public SVXDServiceLookup {
  public:
    using Index = std::map<std::string, std::shared_ptr<SVXDService>, std::less<>>;

    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view identifier) const override {
        return find(m_services, identifier);
    }
    std::vector<std::shared_ptr<SVXDService>> allServicesWithAdHocServiceType(
        std::uint32_t type) const override {
        std::vector<std::shared_ptr<SVXDService>> matching;
        for (auto& service : allServices()) {
            if (service->adHocServiceType() == type)
                matching.push_back(std::move(service));
        }
        return matching;
    }

    std::shared_ptr<SVXDService> find(const Index& index, std::string_view key) const {
        const std::string lowered = SVXDServiceLowercased(key);
        std::shared_lock lock(m_mutex);
        auto it = index.find(lowered);
        return it == index.end() ? nullptr : it->second;
    }

    std::vector<std::shared_ptr<SVXDService>> allServices() const {
        std::shared_lock lock(m_mutex);
        std::vector<std::shared_ptr<SVXDService>> all;
        all.reserve(m_services.size());
        for (const auto& [key, service] : m_services)
            all.push_back(service);
        return all;
    }

    mutable std::shared_mutex m_mutex;
    Index m_services;            // lower-cased identifier -> service
    Index m_servicesToTopicMap;  // lower-cased push topic -> service
    Index m_servicesToNameMap;   // lower-cased service name -> service
    DeviceMap m_deviceIDToSubServicesMap;
};

namespace {

Value deviceMapValue(const std::map<std::string, std::map<std::string, std::vector<std::string>>>& devices) {
    Value::Dict out;
    for (const auto& [device, map] : devices) {
        Value::Dict topics;
        for (const auto& [topic, names] : map)
            topics.emplace(topic, arrayValue(names));
        out.emplace(device, Value(std::move(topics)));
    }
    return Value(std::move(out));
}

std::mutex& sharedPairingMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

SVXDServiceController::PairingSource& sharedPairingSource() {
    static auto* source = new SVXDServiceController::PairingSource;
    return *source;
}

}  // namespace

SVXDServiceController::SVXDServiceController(std::vector<Value::Dict> serviceDictionaries,
                                             platform::Preferences& preferences,
                                             platform::NotificationCenter& notificationCenter,
                                             PairingSource pairing)
    : m_registry(std::make_shared<Registry>()),
      m_preferences(preferences),
      m_notificationCenter(notificationCenter),
      m_pairing(std::move(pairing)) {
    loadServices(serviceDictionaries);
    loadSubServices();
}

SVXDServiceController::~SVXDServiceController() = default;

SVXDServiceController& SVXDServiceController::sharedInstance() {
    static SVXDServiceController* instance =
        new SVXDServiceController(platform::SVXServiceDictionaries(), platform::Preferences::shared(),
                                  platform::NotificationCenter::defaultCenter(),
                                  PairingSource{
                                      [] {
                                          std::function<std::optional<std::string>()> provider;
                                          {
                                              std::lock_guard lock(sharedPairingMutex());
                                              provider = sharedPairingSource().pairedDeviceUniqueID;
                                          }
                                          return provider ? provider() : std::nullopt;
                                      },
                                      [] {
                                          std::function<std::set<std::string>()> provider;
                                          {
                                              std::lock_guard lock(sharedPairingMutex());
                                              provider = sharedPairingSource().allPairedUniqueIDs;
                                          }
                                          return provider ? provider() : std::set<std::string>();
                                      },
                                  });
    return *instance;
}

void SVXDServiceController::setPairingSource(PairingSource source) {
    PairingSource previous;
    {
        std::lock_guard lock(sharedPairingMutex());
        previous = std::exchange(sharedPairingSource(), std::move(source));
    }
    // `previous` dies here, outside the lock: its captures may run anything when destroyed.
}

SVXDServiceController::PairingSource SVXDServiceController::pairingSource() {
    std::lock_guard lock(sharedPairingMutex());
    return sharedPairingSource();
}

std::optional<std::string> SVXDServiceController::pairedDeviceUniqueID() const {
    if (!m_pairing.pairedDeviceUniqueID)
        return std::nullopt;
    auto id = m_pairing.pairedDeviceUniqueID();
    if (id && id->empty())
        return std::nullopt;
    return id;
}

std::set<std::string> SVXDServiceController::allPairedUniqueIDs() const {
    return m_pairing.allPairedUniqueIDs ? m_pairing.allPairedUniqueIDs() : std::set<std::string>();
}

std::shared_ptr<SVXDService> SVXDServiceController::serviceWithIdentifier(std::string_view identifier) const {
    return m_registry->find(m_registry->m_services, identifier);
}

std::shared_ptr<SVXDService> SVXDServiceController::serviceWithName(std::string_view name) const {
    return m_registry->find(m_registry->m_servicesToNameMap, name);
}

std::shared_ptr<SVXDService> SVXDServiceController::serviceWithPushTopic(std::string_view pushTopic) const {
    return m_registry->find(m_registry->m_servicesToTopicMap, pushTopic);
}

SVXDService::ServiceList SVXDServiceController::allServices() const {
    return m_registry->allServices();
}

std::vector<std::string> SVXDServiceController::allServicesStrings() const {
    std::shared_lock lock(m_registry->m_mutex);
    std::vector<std::string> topics;
    topics.reserve(m_registry->m_servicesToTopicMap.size());
    for (const auto& [topic, service] : m_registry->m_servicesToTopicMap)
        topics.push_back(topic);
    return topics;
}

SVXDService::ServiceList SVXDServiceController::allServicesWithAdHocServiceType(std::uint32_t type) const {
    return m_registry->allServicesWithAdHocServiceType(type);
}

// --- Loading and unloading ---

void SVXDServiceController::loadServices(const std::vector<Value::Dict>& serviceDictionaries) {
    SVX_LOG_DEFAULT(kLogCategory, "Loading services...");
    for (const auto& dictionary : serviceDictionaries)
        loadServiceWithDictionary(dictionary);
    SVX_LOG_DEFAULT(kLogCategory, "... Done!");
}

void SVXDServiceController::loadServiceWithDictionary(const Value::Dict& serviceDictionary) {
    if (serviceDictionary.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Skipping load of empty service dictionary");
        return;
    }
    auto service = SVXDService::create(serviceDictionary, m_registry);
    if (!service || service->identifier().empty()) {
        SVX_LOG_ERROR(kLogCategory, "Not loading service, invalid dictionary %@ missing identifier",
                      Value(serviceDictionary));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Loaded service: %@, registering successfully", service);
    const auto name = service->serviceName();
    std::unique_lock lock(m_registry->m_mutex);
    m_registry->m_services[SVXDServiceLowercased(service->identifier())] = service;
    // A definition without a service name has no key for the name index, and stays out of it.
    if (name)
        m_registry->m_servicesToNameMap[SVXDServiceLowercased(*name)] = service;
    m_registry->m_servicesToTopicMap[SVXDServiceLowercased(service->pushTopic())] = std::move(service);
}

void SVXDServiceController::unloadServiceWithName(std::string_view name) {
    if (name.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Skipping unload of service %@", name);
        return;
    }
    const std::string key = SVXDServiceLowercased(name);
    bool refused = false;
    {
        std::unique_lock lock(m_registry->m_mutex);
        for (Registry::Index* index :
             {&m_registry->m_services, &m_registry->m_servicesToTopicMap, &m_registry->m_servicesToNameMap}) {
            auto it = index->find(key);
            if (it == index->end())
                continue;
            // Only sub-services go: an entry of an installed definition, and so its accounts, stays.
            if (isSubService(*it->second)) {
                index->erase(it);
            } else {
                refused = true;
            }
        }
    }
    if (refused)
        SVX_LOG_ERROR(kSubServicesCategory, "Not unloading %@: it names a service that is not a sub-service",
                      name);
}

bool SVXDServiceController::isAcceptableSubServiceName(std::string_view name) const {
    if (name.empty())
        return false;
    for (const auto& service :
         {serviceWithIdentifier(name), serviceWithName(name), serviceWithPushTopic(name)}) {
        if (service && !isSubService(*service))
            return false;
    }
    return true;
}

void SVXDServiceController::loadSubServiceWithName(std::string_view name, std::string_view usingService,
                                                   const std::function<void(bool)>& completionBlock) {
    auto superService = serviceWithPushTopic(usingService);
    if (!superService) {
        SVX_LOG_ERROR(kSubServicesCategory,
                      "Sub-services - Couldn't find service %@ to load subService %@ with", usingService,
                      name);
        return;
    }
    bool loaded = false;
    if (!isAcceptableSubServiceName(name)) {
        // Stored state may name anything; a sub-service never takes the place of another service.
        SVX_LOG_ERROR(kSubServicesCategory,
                      "Not loading sub-service %@ of %@: the name is empty or names a service", name,
                      usingService);
    } else if (!serviceWithPushTopic(name)) {
        Value::Dict definition = superService->properties();
        for (const char* key : {SVXServicePropertyServiceName, SVXServicePropertyIdentifier,
                                SVXServicePropertyPushTopic, SVXServicePropertyDisplayName})
            definition[key] = Value(name);
        definition[SVXServicePropertySuperService] = Value(usingService);
        loadServiceWithDictionary(definition);
        SVX_LOG_DEFAULT(kSubServicesCategory, "   %@", name);
        loaded = true;
    }
    if (completionBlock)
        completionBlock(loaded);
}

// --- The stored sub-services ---

std::optional<std::vector<std::string>> SVXDServiceController::currentSubServicesForDevice(
    std::string_view device, std::string_view superService) const {
    std::shared_lock lock(m_registry->m_mutex);
    const auto& devices = m_registry->m_deviceIDToSubServicesMap;
    auto deviceIt = devices.find(std::string(device));
    if (deviceIt == devices.end())
        return std::nullopt;
    auto topicIt = deviceIt->second.find(std::string(superService));
    if (topicIt == deviceIt->second.end())
        return std::nullopt;
    return topicIt->second;
}

bool SVXDServiceController::updateSubServicesForDevice(std::string_view device, std::string_view superService,
                                                       const std::vector<std::string>& newSubservices) {
    if (superService.empty()) {
        SVX_LOG_ERROR(kSubServicesCategory,
                      "No super service provided when updating service list, ignoring update...");
        return false;
    }
    Value updated;
    {
        std::unique_lock lock(m_registry->m_mutex);
        // The device's entry stays even when its map becomes empty.
        SubServiceMap& map = m_registry->m_deviceIDToSubServicesMap[std::string(device)];
        if (newSubservices.empty()) {
            map.erase(std::string(superService));
        } else {
            map[std::string(superService)] = newSubservices;
        }
        updated = deviceMapValue(m_registry->m_deviceIDToSubServicesMap);
    }
    SVX_LOG_DEFAULT(kSubServicesCategory, "Updated sub-services map %@", updated);
    saveSubServices();
    return true;
}

bool SVXDServiceController::anyDeviceUsingSubService(std::string_view name,
                                                     std::string_view superService) const {
    std::shared_lock lock(m_registry->m_mutex);
    for (const auto& [device, map] : m_registry->m_deviceIDToSubServicesMap) {
        for (const auto& [topic, names] : map) {
            if (SVXDServiceEqualsIgnoringCase(topic, superService) && containsIgnoringCase(names, name))
                return true;
        }
    }
    return false;
}

std::map<std::string, std::set<std::string>> SVXDServiceController::combinedServicesForAllDevices() const {
    std::map<std::string, std::set<std::string>> combined;
    std::shared_lock lock(m_registry->m_mutex);
    for (const auto& [device, map] : m_registry->m_deviceIDToSubServicesMap) {
        for (const auto& [topic, names] : map)
            combined[topic].insert(names.begin(), names.end());
    }
    return combined;
}

void SVXDServiceController::saveSubServices() {
    Value devices;
    bool empty = false;
    {
        std::shared_lock lock(m_registry->m_mutex);
        empty = m_registry->m_deviceIDToSubServicesMap.empty();
        if (!empty)
            devices = deviceMapValue(m_registry->m_deviceIDToSubServicesMap);
    }
    platform::Result<void> written;
    if (!empty) {
        Value::Dict topLevel{{kSVXDSubServicesMapKey, devices},
                             {kSVXDSubServicesVersionKey, Value(kSVXDSubServicesVersion)}};
        written = m_preferences.setMultiple(topLevel, {}, kSVXDSubServicesDomain);
        SVX_LOG_DEFAULT(kSubServicesCategory, "Top level map %@", Value(std::move(topLevel)));
    } else {
        // The version stays: only the map goes.
        written = m_preferences.setMultiple({}, {kSVXDSubServicesMapKey}, kSVXDSubServicesDomain);
    }
    if (!written)
        SVX_LOG_ERROR(kSubServicesCategory, "Could not store the sub-services: %@", written.error());
    if (auto synced = m_preferences.synchronize(kSVXDSubServicesDomain); !synced)
        SVX_LOG_ERROR(kSubServicesCategory, "Could not synchronise the sub-services: %@", synced.error());
}

void SVXDServiceController::loadSubServices() {
    SVX_LOG_DEFAULT(kSubServicesCategory, "Loading sub-services...");
    const Value::Dict stored = m_preferences.copyMultiple(
        {kSVXDSubServicesVersionKey, kSVXDSubServicesMapKey}, kSVXDSubServicesDomain);
    SVX_LOG_DEFAULT(kSubServicesCategory, "Loaded preferences from disk: %@", Value(stored));
    const std::optional<std::string> active = pairedDeviceUniqueID();

    const Value storedValue(stored);
    const Value& storedMap = storedValue[kSVXDSubServicesMapKey];
    // Missing or of a wrong kind: the older form.
    const std::int64_t version = storedValue[kSVXDSubServicesVersionKey].asInt().value_or(0);

    DeviceMap devices;
    if (version == 0) {
        // The older form held one device's map; it belongs to the device active now, or to none.
        if (active)
            devices.emplace(*active, subServiceMapFromValue(storedMap));
    } else if (const Value::Dict* entries = storedMap.asDict()) {
        for (const auto& [device, map] : *entries) {
            if (map.asDict() != nullptr)
                devices.emplace(device, subServiceMapFromValue(map));
        }
    }
    {
        std::unique_lock lock(m_registry->m_mutex);
        m_registry->m_deviceIDToSubServicesMap = devices;
    }
    if (version == 0)
        saveSubServices();
    SVX_LOG_DEFAULT(kSubServicesCategory, "Loaded sub services from disk: %@", deviceMapValue(devices));

    const std::set<std::string> paired = allPairedUniqueIDs();
    std::vector<std::string> stale;
    for (const auto& [device, map] : devices) {
        if (!paired.contains(device))
            stale.push_back(device);
    }
    SVX_LOG_DEFAULT(kSubServicesCategory, "Stale entries: %@", arrayValue(stale));
    if (!stale.empty()) {
        for (const auto& device : stale)
            devices.erase(device);
        {
            std::unique_lock lock(m_registry->m_mutex);
            m_registry->m_deviceIDToSubServicesMap = devices;
        }
        SVX_LOG_DEFAULT(kSubServicesCategory, "Cleaned up map: %@", deviceMapValue(devices));
        saveSubServices();
    }

    if (devices.empty() && active) {
        devices.emplace(*active, SubServiceMap{});
        {
            std::unique_lock lock(m_registry->m_mutex);
            m_registry->m_deviceIDToSubServicesMap = devices;
        }
        SVX_LOG_DEFAULT(kSubServicesCategory, "Fixed empty map %@", deviceMapValue(devices));
        saveSubServices();
    }

    const auto combined = combinedServicesForAllDevices();
    Value::Dict combinedValue;
    for (const auto& [topic, names] : combined)
        combinedValue.emplace(topic, arrayValue(std::vector<std::string>(names.begin(), names.end())));
    SVX_LOG_DEFAULT(kSubServicesCategory, "Combined services %@", Value(std::move(combinedValue)));
    for (const auto& [topic, names] : combined) {
        if (!serviceWithPushTopic(topic))
            continue;
        for (const auto& name : names)
            loadSubServiceWithName(name, topic, nullptr);
    }
    SVX_LOG_DEFAULT(kSubServicesCategory, "... Done!");
}

// --- Updates ---

void SVXDServiceController::updateSubServices(const std::vector<std::string>& subServices,
                                              std::string_view service, std::string_view deviceUniqueID) {
    if (!serviceWithPushTopic(service)) {
        SVX_LOG_ERROR(kLogCategory, "Did not find service with serviceName %@, can't update sub-services",
                      service);
        return;
    }
    if (!allPairedUniqueIDs().contains(std::string(deviceUniqueID))) {
        SVX_LOG_ERROR(kLogCategory,
                      "Did not find a paired device uniqueID matching %@, can't update sub-services",
                      deviceUniqueID);
        return;
    }
    for (const auto& name : subServices) {
        if (!isAcceptableSubServiceName(name)) {
            SVX_LOG_ERROR(
                kSubServicesCategory,
                "Refusing sub-services %@ of %@: the name \"%@\" is empty or names a service that is not "
                "a sub-service",
                arrayValue(subServices), service, name);
            return;
        }
    }

    const auto current = currentSubServicesForDevice(deviceUniqueID, service);
    SVX_LOG_DEFAULT(kSubServicesCategory, "Current sub-services for device %@: %@", deviceUniqueID,
                    current ? std::optional<Value>(arrayValue(*current)) : std::nullopt);
    if (current && *current == subServices) {
        SVX_LOG_DEFAULT(kSubServicesCategory, "New set of subservices are the same, ignoring update");
        return;
    }
    if (!updateSubServicesForDevice(deviceUniqueID, service, subServices))
        return;

    // Names are compared as the indexes compare them, without regard to case.
    std::vector<std::string> removed;
    if (current) {
        for (const auto& name : *current) {
            if (!containsIgnoringCase(subServices, name) && !containsIgnoringCase(removed, name))
                removed.push_back(name);
        }
    }
    std::erase_if(removed, [&](const std::string& name) {
        if (!anyDeviceUsingSubService(name, service))
            return false;
        SVX_LOG_DEFAULT(kSubServicesCategory, "Told to remove %@ but another device still needs it", name);
        return true;
    });

    if (!removed.empty()) {
        Value userInfo(Value::Dict{{kSVXDServiceControllerRemovedServicesKey, arrayValue(removed)}});
        SVX_LOG_DEFAULT(kSubServicesCategory, "Posting notification with userInfo %@", userInfo);
        // Observers see the services still loaded, so they can let go of what they hold for them.
        m_notificationCenter.post(kSVXDServiceControllerServicesRemovedNotification, this, userInfo);
        for (const auto& name : removed) {
            SVX_LOG_DEFAULT(kSubServicesCategory, "Unloading   %@", name);
            unloadServiceWithName(name);
        }
    }

    SVX_LOG_DEFAULT(kSubServicesCategory, "Loaded sub-services:");
    bool loadedNew = false;
    for (const auto& name : subServices)
        loadSubServiceWithName(name, service, [&](bool loaded) { loadedNew = loadedNew || loaded; });

    if (!removed.empty() || loadedNew) {
        for (const auto& loadedService : allServices())
            loadedService->reloadAdHocServices();
    }
    if (loadedNew)
        m_notificationCenter.post(kSVXDServiceControllerServicesChangedNotification, this);
}

}  // namespace svx
