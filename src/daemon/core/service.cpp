#include "daemon/core/service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

using platform::Value;

namespace {

constexpr const char* kLogCategory = "Services";
// Holds its messages until the first unlock whatever its definition says.
constexpr const char* kHoldUntilFirstUnlockServiceName = "com.orvale.private.zelkin.yarnel";
constexpr const char* kTextMessagingIdentifier = "com.orvale.tesmor";
constexpr const char* kSMSServiceIdentifier = "com.orvale.private.zelkin.sms";
constexpr const char* kPhoneAuthServiceIdentifier = "com.orvale.private.zelkin.phone.auth";

const Value& lookup(const Value::Dict& dict, std::string_view key) {
    static const Value null;
    auto it = dict.find(key);
    return it == dict.end() ? null : it->second;
}

// The truth of a stored object as the definition files write it: a boolean, a number (non-zero),
// or a text such as "YES", "true" or "1" (leading blanks, a sign and zeros skipped, then Y, T or a
// digit 1-9). Anything else is false.
bool truthOf(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
            return *value.asBool();
        case Value::Kind::Int:
        case Value::Kind::UInt:
        case Value::Kind::Real:
            return value.asReal().value_or(0) != 0;
        case Value::Kind::String: {
            const std::string& text = *value.asString();
            std::size_t i = 0;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                ++i;
            while (i < text.size() && text[i] == '0')
                ++i;
            if (i == text.size())
                return false;
            const char c = text[i];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        default:
            return false;
    }
}

std::uint32_t dataProtectionClassOf(const Value& value) {
    const std::string* text = value.asString();
    if (text == nullptr)
        return 0;
    if (SVXDServiceEqualsIgnoringCase(*text, "a"))
        return 1;
    if (SVXDServiceEqualsIgnoringCase(*text, "d"))
        return 2;
    return 0;
}

}  // namespace

std::string SVXDServiceLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool SVXDServiceEqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::shared_ptr<SVXDService> SVXDService::create(const Value::Dict& serviceDictionary,
                                                 std::weak_ptr<const SVXDServiceLookup> registry) {
    // The push topic is checked first, so a definition missing both keys names the push topic.
    for (const char* key : {SVXServicePropertyPushTopic, SVXServicePropertyIdentifier}) {
        if (lookup(serviceDictionary, key).asString() == nullptr) {
            SVX_LOG_ERROR(
                kLogCategory,
                "**** Invalid Service Definition: Missing required key: %@  in service dictionary: %@, "
                "skipping",
                key, Value(serviceDictionary));
            return nullptr;
        }
    }
    std::string identifier = *lookup(serviceDictionary, SVXServicePropertyIdentifier).asString();
    std::string pushTopic = *lookup(serviceDictionary, SVXServicePropertyPushTopic).asString();
    const std::uint32_t dataProtectionClass =
        dataProtectionClassOf(lookup(serviceDictionary, SVXServicePropertyDataProtectionClass));
    return std::make_shared<SVXDService>(Passkey{}, serviceDictionary, std::move(identifier),
                                         std::move(pushTopic), dataProtectionClass, std::move(registry));
}

SVXDService::SVXDService(Passkey, Value::Dict properties, std::string identifier, std::string pushTopic,
                         std::uint32_t dataProtectionClass, std::weak_ptr<const SVXDServiceLookup> registry)
    : m_serviceProperties(std::move(properties)),
      m_identifier(std::move(identifier)),
      m_pushTopic(std::move(pushTopic)),
      m_dataProtectionClass(dataProtectionClass),
      m_registry(std::move(registry)) {}

std::optional<std::string> SVXDService::stringProperty(std::string_view key) const {
    const std::string* text = lookup(m_serviceProperties, key).asString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool SVXDService::boolProperty(std::string_view key) const {
    return truthOf(lookup(m_serviceProperties, key));
}

std::uint32_t SVXDService::unsignedProperty(std::string_view key) const {
    const Value& value = lookup(m_serviceProperties, key);
    std::uint64_t number = 0;
    if (auto u = value.asUInt()) {
        number = *u;
    } else if (auto r = value.asReal(); r && value.kind() == Value::Kind::Real) {
        if (!(*r >= 0 && *r <= std::numeric_limits<std::uint32_t>::max()))
            return 0;
        number = static_cast<std::uint64_t>(*r);
    } else if (const std::string* text = value.asString()) {
        const char* end = text->data() + text->size();
        auto [ptr, ec] = std::from_chars(text->data(), end, number);
        if (ec != std::errc() || ptr != end)
            return 0;
    }
    return number <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(number) : 0;
}

std::optional<std::string> SVXDService::serviceName() const {
    return stringProperty(SVXServicePropertyServiceName);
}
std::optional<std::string> SVXDService::displayName() const {
    return stringProperty(SVXServicePropertyDisplayName);
}
std::optional<std::string> SVXDService::protocolName() const {
    return stringProperty(SVXServicePropertyProtocolName);
}
std::optional<std::string> SVXDService::legacyIdentifier() const {
    return stringProperty(SVXServicePropertyLegacyIdentifier);
}
std::optional<std::string> SVXDService::launchMellikNotification() const {
    return stringProperty(SVXServicePropertyLaunchMellikNotification);
}
std::optional<std::string> SVXDService::launchNamedServiceNotification() const {
    return stringProperty(SVXServicePropertyLaunchNamedServiceNotification);
}
std::optional<std::string> SVXDService::superService() const {
    return stringProperty(SVXServicePropertySuperService);
}

std::string SVXDService::queryService() const {
    if (auto query = stringProperty(SVXServicePropertyQueryServiceName))
        return *query;
    if (!m_pushTopic.empty())
        return m_pushTopic;
    return serviceName().value_or(std::string());
}

std::optional<SVXDService::ServiceList> SVXDService::linkedServices() const {
    const Value::Array* identifiers = lookup(m_serviceProperties, SVXServicePropertyLinkedServices).asArray();
    if (identifiers == nullptr || identifiers->empty())
        return std::nullopt;
    auto registry = m_registry.lock();
    if (!registry)
        return std::nullopt;
    ServiceList linked;
    for (const Value& entry : *identifiers) {
        const std::string* identifier = entry.asString();
        if (identifier == nullptr)
            continue;
        if (auto service = registry->serviceWithIdentifier(*identifier))
            linked.push_back(std::move(service));
    }
    if (linked.empty())
        return std::nullopt;
    return linked;
}

std::optional<SVXDService::ServiceList> SVXDService::computeAdHocServices(
    const SVXDServiceLookup& registry) const {
    if (SVXDServiceEqualsIgnoringCase(m_identifier, SVXRegistrationServiceTypeMultiplex1)) {
        ServiceList list = registry.allServicesWithAdHocServiceType(1);
        ServiceList type2 = registry.allServicesWithAdHocServiceType(2);
        ServiceList type5 = registry.allServicesWithAdHocServiceType(5);
        if (auto phoneAuth = registry.serviceWithIdentifier(kPhoneAuthServiceIdentifier))
            std::erase(type5, phoneAuth);
        list.insert(list.end(), type2.begin(), type2.end());
        list.insert(list.end(), type5.begin(), type5.end());
        if (list.empty())
            return std::nullopt;
        return list;
    }
    if (SVXDServiceEqualsIgnoringCase(m_identifier, kTextMessagingIdentifier)) {
        ServiceList list;
        if (auto sms = registry.serviceWithIdentifier(kSMSServiceIdentifier))
            list.push_back(std::move(sms));
        return list;
    }
    return std::nullopt;
}

std::optional<SVXDService::ServiceList> SVXDService::adHocServices() const {
    {
        std::lock_guard lock(m_adHocMutex);
        if (m_adHocServicesLoaded) {
            if (!m_adHocServices)
                return std::nullopt;
            ServiceList list;
            for (const auto& weak : *m_adHocServices) {
                if (auto service = weak.lock())
                    list.push_back(std::move(service));
            }
            return list;
        }
    }
    // Computed outside the lock: the registry takes its own lock, and a service never holds its
    // lock while calling out.
    auto registry = m_registry.lock();
    std::optional<ServiceList> computed = registry ? computeAdHocServices(*registry) : std::nullopt;
    std::lock_guard lock(m_adHocMutex);
    if (computed) {
        m_adHocServices.emplace(computed->begin(), computed->end());
    } else {
        m_adHocServices.reset();
    }
    m_adHocServicesLoaded = true;
    return computed;
}

void SVXDService::reloadAdHocServices() {
    std::lock_guard lock(m_adHocMutex);
    m_adHocServicesLoaded = false;
}

std::uint32_t SVXDService::adHocServiceType() const {
    return unsignedProperty(SVXServicePropertyAdHocServiceType);
}

std::vector<std::string> SVXDService::vennicIdentifiers() const {
    std::vector<std::string> identifiers;
    if (const Value::Array* list =
            lookup(m_serviceProperties, SVXServicePropertyVennicIdentifiers).asArray()) {
        for (const Value& entry : *list) {
            if (const std::string* text = entry.asString())
                identifiers.push_back(*text);
        }
    }
    if (identifiers.empty()) {
        if (auto name = serviceName())
            identifiers.push_back(std::move(*name));
    }
    return identifiers;
}

std::optional<std::set<std::string>> SVXDService::allowedTrafficClasses() const {
    const Value::Array* list = lookup(m_serviceProperties, SVXServicePropertyAllowedTrafficClasses).asArray();
    if (list == nullptr)
        return std::nullopt;
    std::set<std::string> classes;
    for (const Value& entry : *list) {
        if (const std::string* text = entry.asString())
            classes.insert(*text);
    }
    return classes;
}

std::uint32_t SVXDService::minCompatibilityVersion() const {
    return unsignedProperty(SVXServicePropertyMinCompatibilityVersion);
}

bool SVXDService::allowLocalDelivery() const {
    return allowHeskelDelivery() || allowTarrowDelivery();
}
bool SVXDService::allowHeskelDelivery() const {
    return boolProperty(SVXServicePropertyAllowLocalDelivery);
}
bool SVXDService::allowTarrowDelivery() const {
    if (adHocServiceType() == 2)
        return true;
    return boolProperty(SVXServicePropertyAllowTarrowDelivery) ||
           boolProperty(SVXServicePropertyProxyDelivery);
}
bool SVXDService::shouldAllowProxyDelivery() const {
    return boolProperty(SVXServicePropertyProxyDelivery);
}
bool SVXDService::allowPartialSendsToSucceed() const {
    return boolProperty(SVXServicePropertyAllowPartialSendsToSucceed);
}
bool SVXDService::canUseLargePayload() const {
    return boolProperty(SVXServicePropertyCanUseLargePayload);
}
bool SVXDService::sendOnePerToken() const {
    return boolProperty(SVXServicePropertySendOnePerToken);
}
bool SVXDService::wantsPhoneNumberAccount() const {
    return boolProperty(SVXServicePropertyWantsPhoneNumberAccount);
}
bool SVXDService::holdsMessagesUntilFirstUnlock() const {
    if (auto name = serviceName();
        name && SVXDServiceEqualsIgnoringCase(*name, kHoldUntilFirstUnlockServiceName))
        return true;
    return boolProperty(SVXServicePropertyHoldMessagesUntilClassCUnlock);
}
bool SVXDService::NubraBasedService() const {
    return boolProperty(SVXServicePropertyNubraService);
}
bool SVXDService::tunnelService() const {
    return boolProperty(SVXServicePropertyTunnelService);
}
bool SVXDService::shouldShowUsageNotifications() const {
    return boolProperty(SVXServicePropertyShouldShowUsageNotifications);
}
bool SVXDService::shouldAutoRegisterAllHandles() const {
    return boolProperty(SVXServicePropertyAutoConfigureVettedAddresses);
}
bool SVXDService::shouldRegisterUsingVqdHandle() const {
    return boolProperty(SVXServicePropertyAutoConfigureVqdID);
}
bool SVXDService::shouldSyncAccounts() const {
    return boolProperty(SVXServicePropertySyncAccounts);
}
bool SVXDService::wantsLocalReflectedSend() const {
    return boolProperty(SVXServicePropertyLocalReflectedSend);
}
bool SVXDService::watchOnlyService() const {
    return boolProperty(SVXServicePropertyWatchOnlyService);
}
bool SVXDService::allowsDuplicates() const {
    return boolProperty(SVXServicePropertyAllowsDuplicates);
}
bool SVXDService::useQuilloCallerID() const {
    return boolProperty(SVXServicePropertyUseQuilloCallerID);
}
bool SVXDService::allowPendingMessagesForInactiveDevice() const {
    return boolProperty(SVXServicePropertyAllowPendingMessagesForInactiveDevice);
}
bool SVXDService::allowSendingMessagesToInactiveDevice() const {
    return boolProperty(SVXServicePropertyAllowSendingMessagesToInactiveDevice);
}
bool SVXDService::shouldProtectTrafficUsingClassA() const {
    return boolProperty(SVXServicePropertyClassAProtectedTraffic);
}
bool SVXDService::shouldSilentlyFailMessagesOnSwitch() const {
    return boolProperty(SVXServicePropertySilentlyFailMessagesOnSwitch);
}

std::string SVXDService::preferencesDomain() const {
    return platform::format("%@.%@", kSVXDServicePreferencesDomainPrefix, m_identifier);
}

std::string SVXDService::legacyPreferencesDomain() const {
    return platform::format("%@.%@", kSVXDServicePreferencesDomainPrefix, legacyIdentifier());
}

std::string SVXDService::description() const {
    return platform::format(
        "SVXDService: %p [Identifier: %@ Display Name: %@ Topic: %@   Service: %@   Protocol: %@]",
        static_cast<const void*>(this), m_identifier, displayName(), m_pushTopic, serviceName(),
        protocolName());
}

}  // namespace svx
