// The daemon's registry of services: the installed definitions plus the sub-services that clients
// create at run time, per paired device, stored so that they survive restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/core/service.h"
#include "platform/aggregate_fields.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace svx {

// Posted on the registry's notification centre, with the registry as object, after an update
// loaded at least one new sub-service. No user info.
inline constexpr const char* kSVXDServiceControllerServicesChangedNotification =
    "_kSVXDServiceControllerServicesChangedNotification";
// Posted before sub-services are unloaded, with {"RemovedServices": [names]}.
inline constexpr const char* kSVXDServiceControllerServicesRemovedNotification =
    "_kSVXDServiceControllerServicesRemovedNotification";
inline constexpr const char* kSVXDServiceControllerRemovedServicesKey = "RemovedServices";

// Where the sub-services are stored, and the stored form: {"Version": 1, "SubServicesMap":
// {paired-device unique ID: {super-service push topic: [sub-service names]}}}. Version absent or 0
// is the older form, whose map is directly {super topic: [names]} for the one paired device.
inline constexpr const char* kSVXDSubServicesDomain = "com.orvale.svx.subservices";
inline constexpr const char* kSVXDSubServicesVersionKey = "Version";
inline constexpr const char* kSVXDSubServicesMapKey = "SubServicesMap";
inline constexpr std::int64_t kSVXDSubServicesVersion = 1;

// Lookups by identifier, service name and push topic ignore letter case. The indexes and the
// stored map are guarded by one shared lock, so lookups from the priority queues never race a
// sub-service update; the lock is never held while notifications are posted, preferences written
// or the pairing source asked. Updates are meant to come from one thread (the main queue): two at
// once are free of data races but may interleave.
class SVXDServiceController {
  public:
    // The pairing facts the registry needs. An empty function reads as "no paired device".
    struct PairingSource {
        // The active paired device's unique ID; none (or empty) when no device is active.
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
        // The unique IDs of all paired devices.
        std::function<std::set<std::string>()> allPairedUniqueIDs;
    };
    // Every member of PairingSource, by name (counted by the static_assert after the class).
    static constexpr auto kPairingSourceHooks = std::tuple{
        SVX_NAMED_FIELD(PairingSource, pairedDeviceUniqueID),
        SVX_NAMED_FIELD(PairingSource, allPairedUniqueIDs),
    };
    template <class Visitor>
    static void forEachHook(const PairingSource& source, Visitor&& visit) {
        platform::visitNamedFields(source, kPairingSourceHooks, visit);
    }

    // Loads every definition in order, then the stored sub-services (no notification is posted).
    SVXDServiceController(std::vector<platform::Value::Dict> serviceDictionaries,
                          platform::Preferences& preferences,
                          platform::NotificationCenter& notificationCenter, PairingSource pairing);
    ~SVXDServiceController();
    SVXDServiceController(const SVXDServiceController&) = delete;
    SVXDServiceController& operator=(const SVXDServiceController&) = delete;

    // The process's registry, made on first use from the installed definitions
    // (platform::SVXServiceDictionaries), the shared preferences, the default notification centre
    // and the pairing source given to setPairingSource(). Never destroyed.
    static SVXDServiceController& sharedInstance();
    // The pairing facts of the shared registry; until set, no device is paired. Set it before the
    // first sharedInstance(): that call reads the stored sub-services and drops those of devices
    // that are not paired then. The source is asked on every later use, so it may change.
    static void setPairingSource(PairingSource source);
    // The source last given to setPairingSource().
    static PairingSource pairingSource();

    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view identifier) const;
    std::shared_ptr<SVXDService> serviceWithName(std::string_view name) const;
    std::shared_ptr<SVXDService> serviceWithPushTopic(std::string_view pushTopic) const;

    // Every loaded service, in no defined order.
    SVXDService::ServiceList allServices() const;
    // The lower-cased push topics of every loaded service.
    std::vector<std::string> allServicesStrings() const;
    // Each loaded service of that ad-hoc type once, in no defined order.
    SVXDService::ServiceList allServicesWithAdHocServiceType(std::uint32_t type) const;
    SVXDService::ServiceList allPrimaryServices() const { return allServicesWithAdHocServiceType(0); }

    // Replaces the sub-services of the super service with push topic `service` for the paired
    // device `deviceUniqueID`, loads and unloads services to match and posts the notifications.
    // Refusals are logged and change nothing: an unknown super service or device, an unchanged
    // list, and a list naming an empty name or a loaded service that is not a sub-service (a
    // sub-service may never replace or unload a service of the installed definitions).
    void updateSubServices(const std::vector<std::string>& subServices, std::string_view service,
                           std::string_view deviceUniqueID);

  private:
    using SubServiceMap = std::map<std::string, std::vector<std::string>>;  // super topic -> names
    using DeviceMap = std::map<std::string, SubServiceMap>;                 // device ID -> its map
    class Registry;

    void loadServices(const std::vector<platform::Value::Dict>& serviceDictionaries);
    void loadServiceWithDictionary(const platform::Value::Dict& serviceDictionary);
    void unloadServiceWithName(std::string_view name);
    void loadSubServiceWithName(std::string_view name, std::string_view usingService,
                                const std::function<void(bool)>& completionBlock);
    void saveSubServices();
    void loadSubServices();
    std::map<std::string, std::set<std::string>> combinedServicesForAllDevices() const;
    bool anyDeviceUsingSubService(std::string_view name, std::string_view superService) const;
    bool updateSubServicesForDevice(std::string_view device, std::string_view superService,
                                    const std::vector<std::string>& newSubservices);
    std::optional<std::vector<std::string>> currentSubServicesForDevice(std::string_view device,
                                                                        std::string_view superService) const;
    // Whether a sub-service may carry this name: not empty, and naming no loaded service that is
    // not itself a sub-service (by identifier, name or push topic).
    bool isAcceptableSubServiceName(std::string_view name) const;

    std::optional<std::string> pairedDeviceUniqueID() const;
    std::set<std::string> allPairedUniqueIDs() const;

    std::shared_ptr<Registry> m_registry;
    platform::Preferences& m_preferences;
    platform::NotificationCenter& m_notificationCenter;
    PairingSource m_pairing;
};

static_assert(platform::aggregateFieldCount<SVXDServiceController::PairingSource> ==
                  std::tuple_size_v<decltype(SVXDServiceController::kPairingSourceHooks)>,
              "every member of SVXDServiceController::PairingSource belongs in kPairingSourceHooks");

}  // namespace svx
