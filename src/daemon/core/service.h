// One messaging service of the daemon, described by its definition dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/service_properties.h"
#include "platform/value.h"

namespace svx {

class SVXDService;

// Prefix of the preference domains that hold a service's accounts: "<prefix>.<identifier>".
inline constexpr const char* kSVXDServicePreferencesDomainPrefix = "com.orvale.svx.service";

// What a service asks of the registry that holds it, to answer linkedServices() and
// adHocServices(). A service keeps only a weak reference to it, so a registry that owns its
// services is never kept alive by them.
class SVXDServiceLookup {
  public:
    virtual ~SVXDServiceLookup() = default;
    virtual std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view identifier) const = 0;
    // Each matching service once, in no defined order.
    virtual std::vector<std::shared_ptr<SVXDService>> allServicesWithAdHocServiceType(
        std::uint32_t type) const = 0;
};

// A service wraps a copy of its definition, taken at creation and never changed: every accessor
// reads that copy and is safe from any thread. The one mutable part is the cached ad-hoc list.
//
// Definitions come from files and from clients (sub-services), so every value is read by kind: a
// value of the wrong kind reads as an absent key.
class SVXDService {
  public:
    using ServiceList = std::vector<std::shared_ptr<SVXDService>>;

    // Nothing, with a warning, when the dictionary has no push topic or no identifier (as strings;
    // an empty string is present). `registry` answers the lookups of linkedServices() and
    // adHocServices(); without one they answer nothing.
    static std::shared_ptr<SVXDService> create(const platform::Value::Dict& serviceDictionary,
                                               std::weak_ptr<const SVXDServiceLookup> registry = {});

    SVXDService(const SVXDService&) = delete;
    SVXDService& operator=(const SVXDService&) = delete;

    // The definition as given at creation.
    const platform::Value::Dict& properties() const { return m_serviceProperties; }

    const std::string& identifier() const { return m_identifier; }
    const std::string& pushTopic() const { return m_pushTopic; }
    std::optional<std::string> serviceName() const;
    std::optional<std::string> displayName() const;
    std::optional<std::string> protocolName() const;
    // The service whose registrations answer identity queries for this one: the query-service
    // property, else the push topic, else the service name (else empty).
    std::string queryService() const;
    std::optional<std::string> legacyIdentifier() const;
    std::optional<std::string> launchMellikNotification() const;
    std::optional<std::string> launchNamedServiceNotification() const;
    // Push topic of the super service, for a sub-service.
    std::optional<std::string> superService() const;

    // The loaded services named by the linked-services list, in list order; nothing when the list
    // is absent or empty or names no loaded service.
    std::optional<ServiceList> linkedServices() const;
    // The ad-hoc services riding on this one: for the multiplex registration service those of
    // types 1, 2 and 5 (in that order, the phone-authentication service left out); for text
    // messaging the SMS service when loaded (an empty list, not nothing, when it is not); nothing
    // for any other service. Computed on first use and kept until reloadAdHocServices().
    std::optional<ServiceList> adHocServices() const;
    // Forgets the computed ad-hoc list; the registry calls it whenever its set of services changes.
    void reloadAdHocServices();

    // 0 for a primary service. Numbers and decimal strings are read; negative or out-of-range
    // values read as 0.
    std::uint32_t adHocServiceType() const;
    // The list when it holds at least one string, else a one-element list of the service name
    // (empty when there is no service name either).
    std::vector<std::string> vennicIdentifiers() const;
    std::optional<std::set<std::string>> allowedTrafficClasses() const;
    // A value of SVXDataProtectionClass: 0 class C (default), 1 class A, 2 class D.
    std::uint32_t dataProtectionClass() const { return m_dataProtectionClass; }
    std::uint32_t minCompatibilityVersion() const;

    // Delivery flags.
    bool allowLocalDelivery() const;  // allowHeskelDelivery() or allowTarrowDelivery()
    bool allowHeskelDelivery() const;
    // Always for ad-hoc type 2; otherwise the Tarrow property, else the proxy-delivery property.
    bool allowTarrowDelivery() const;
    bool shouldAllowProxyDelivery() const;
    bool allowPartialSendsToSucceed() const;
    bool canUseLargePayload() const;
    bool sendOnePerToken() const;
    bool wantsPhoneNumberAccount() const;
    bool holdsMessagesUntilFirstUnlock() const;
    bool NubraBasedService() const;
    bool tunnelService() const;
    bool shouldShowUsageNotifications() const;
    bool shouldAutoRegisterAllHandles() const;
    bool shouldRegisterUsingVqdHandle() const;
    bool shouldSyncAccounts() const;
    bool wantsLocalReflectedSend() const;
    bool watchOnlyService() const;
    bool allowsDuplicates() const;
    bool useQuilloCallerID() const;
    bool allowPendingMessagesForInactiveDevice() const;
    bool allowSendingMessagesToInactiveDevice() const;
    bool shouldProtectTrafficUsingClassA() const;
    bool shouldSilentlyFailMessagesOnSwitch() const;

    // "com.orvale.svx.service.<identifier>": where the service's accounts are stored.
    std::string preferencesDomain() const;
    // The same form built from the legacy identifier; "com.orvale.svx.service.(null)" (a domain
    // that holds nothing) when the service has none.
    std::string legacyPreferencesDomain() const;

    std::string description() const;

  private:
    struct Passkey {};

  public:
    SVXDService(Passkey, platform::Value::Dict properties, std::string identifier, std::string pushTopic,
                std::uint32_t dataProtectionClass, std::weak_ptr<const SVXDServiceLookup> registry);

  private:
    std::optional<std::string> stringProperty(std::string_view key) const;
    bool boolProperty(std::string_view key) const;
    std::uint32_t unsignedProperty(std::string_view key) const;
    std::optional<ServiceList> computeAdHocServices(const SVXDServiceLookup& registry) const;

    const platform::Value::Dict m_serviceProperties;
    const std::string m_identifier;
    const std::string m_pushTopic;
    const std::uint32_t m_dataProtectionClass;
    const std::weak_ptr<const SVXDServiceLookup> m_registry;

    // The cached ad-hoc list, weakly held: services of one registry never own each other, and a
    // service unloaded meanwhile drops out instead of being kept alive.
    mutable std::mutex m_adHocMutex;
    mutable std::optional<std::vector<std::weak_ptr<SVXDService>>> m_adHocServices;
    mutable bool m_adHocServicesLoaded = false;
};

// ASCII case folding, as the service lookups use it (identifiers, names and topics are ASCII).
std::string SVXDServiceLowercased(std::string_view text);
bool SVXDServiceEqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace svx
