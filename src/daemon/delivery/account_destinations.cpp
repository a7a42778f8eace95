#include "daemon/delivery/account_destinations.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/caller_id.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx::SVXDAccountSend {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Delivery";
constexpr std::int64_t kAccountTypeOrvaleID = 1;
constexpr std::int64_t kAccountTypeLocal = 2;
constexpr const char* kInstancePrefix = "(Instance) ";
constexpr const char* kClassPrefix = "(Class) ";

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           platform::equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// An identity URI without its scheme ("tel:", "mailto:", "urn:"), as the caller-ID chooser wants it.
std::string withoutURIScheme(std::string_view uri) {
    for (std::string_view scheme : {"tel:", "mailto:", "urn:"})
        if (startsWithIgnoringCase(uri, scheme))
            return std::string(uri.substr(scheme.size()));
    return std::string(uri);
}

Value::Dict localEntry(const std::string& deviceID, const std::string& btID) {
    return Value::Dict{{kSVXLocalDestinationDeviceIDKey, Value(deviceID)},
                       {kSVXLocalDestinationBtIDKey, Value(btID)}};
}

bool recordMatchesUniqueID(const Value::Dict& record, std::string_view uniqueID) {
    const Value value(record);
    if (const auto* override = value[SVXDevicePropertyIdentifierOverride].asString();
        override && platform::equalsIgnoringCase(*override, uniqueID))
        return true;
    const auto* privateID =
        value[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID].asString();
    return privateID && platform::equalsIgnoringCase(*privateID, uniqueID);
}

// What one twin of the split reads; the routine below is the one both run.
struct SplitInputs {
    const char* prefix;
    std::optional<Value::Dict> defaultPaired;
    const Value::Array* devices;
    std::string serviceIdentifier;
    std::string accountDescription;
    std::function<bool()> allowLocalDelivery;
    std::function<bool()> allowHeskelDelivery;
    // Finds device and Bluetooth IDs by URI and token, logging as the twin does.
    std::function<void(std::optional<std::string>*, std::optional<std::string>*, const std::string&,
                       const Value::Data&)>
        findDevice;
    std::function<bool()> localDeliveryDisabled;
};

// Read once per twin: the switch is a process-wide developer setting.
struct LocalDeliverySwitch {
    std::mutex mutex;
    bool read = false;
    bool disabled = false;
    bool get() {
        std::lock_guard lock(mutex);
        if (!read) {
            read = true;
            const Value value =
                platform::Preferences::shared().copyValue(kSVXDisableLocalDeliveryKey, kSVXPreferencesDomain);
            disabled = value.asBool().value_or(false);
            if (disabled)
                SVX_LOG_ERROR(kLogCategory, "**** Local SVX connectivity is disabled, only using cloud ****");
        }
        return disabled;
    }
    void reset() {
        std::lock_guard lock(mutex);
        read = false;
        disabled = false;
    }
};
LocalDeliverySwitch& instanceSwitch() {
    static auto* s = new LocalDeliverySwitch();
    return *s;
}
LocalDeliverySwitch& classSwitch() {
    static auto* s = new LocalDeliverySwitch();
    return *s;
}

void split(const SplitInputs& in, const std::vector<std::string>& destinations, Value::Dict* localOut,
           std::vector<std::string>* remoteOut) {
    const std::string prefix = in.prefix;
    if (!localOut && !remoteOut) {
        SVX_LOG_ERROR(kLogCategory, "No output arrays specified for _splitDestinations %@",
                      platform::redactedURIsForLog(destinations));
        return;
    }
    Value::Dict local;
    std::vector<std::string> remote;
    for (const auto& original : destinations) {
        std::string destination = original;
        bool namesDefaultDevice = false;
        if (destination == SVXDefaultPairedDevice) {
            namesDefaultDevice = true;
            if (!in.defaultPaired) {
                local[SVXDefaultPairedDevice] = Value(
                    localEntry(SVXDeviceDefaultPairedDeviceUniqueID, SVXDeviceDefaultPairedDeviceUniqueID));
                continue;
            }
            destination = tokenURIForDeviceRecord(*in.defaultPaired, in.serviceIdentifier).value_or("");
        } else if (startsWithIgnoringCase(destination, kSVXDeviceIDPrefix)) {
            const std::string uniqueID = destination.substr(std::string_view(kSVXDeviceIDPrefix).size());
            std::optional<Value::Dict> record;
            if (in.defaultPaired) {
                namesDefaultDevice = true;
                if (recordMatchesUniqueID(*in.defaultPaired, uniqueID))
                    record = in.defaultPaired;
                else
                    namesDefaultDevice = false;
            } else {
                for (const Value& device : *in.devices) {
                    const auto* dict = device.asDict();
                    if (dict && recordMatchesUniqueID(*dict, uniqueID)) {
                        record = *dict;
                        break;
                    }
                }
                if (record)
                    SVX_LOG_DEFAULT(kLogCategory, "%@Found matching device %@", prefix,
                                    platform::redactedForLog(*record));
                else
                    SVX_LOG_DEFAULT(kLogCategory, "%@Didn't find matching device for uniqueID %@", prefix,
                                    uniqueID);
            }
            if (record)
                destination = tokenURIForDeviceRecord(*record, in.serviceIdentifier).value_or("");
        }

        if (startsWithIgnoringCase(destination, platform::kSVXTokenURIPrefix)) {
            std::string uri;
            const auto token = platform::SVXStripPotentialTokenURI(destination, &uri);
            if (!token || token->empty() || uri.empty()) {
                SVX_LOG_ERROR(kLogCategory, "Malformed destination %@",
                              platform::redactedURIForLog(destination));
                continue;
            }
            std::optional<std::string> deviceID;
            std::optional<std::string> btID;
            if (containsIgnoringCase(uri, kSVXLocalURISentinel)) {
                deviceID = SVXDeviceDefaultPairedDeviceUniqueID;
                btID = SVXDeviceDefaultPairedDeviceUniqueID;
                namesDefaultDevice = true;
            } else {
                in.findDevice(&deviceID, &btID, uri, *token);
            }
            const bool allowLocal = in.allowLocalDelivery();
            const bool disabled = in.localDeliveryDisabled();
            const bool isPlaceholder =
                deviceID && platform::equalsIgnoringCase(*deviceID, SVXDeviceDefaultPairedDeviceUniqueID);
            const bool heskel = in.allowHeskelDelivery();
            if (allowLocal && !disabled && deviceID && btID && (isPlaceholder || heskel)) {
                local[destination] = Value(localEntry(*deviceID, *btID));
                continue;
            }
            if (allowLocal)
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Not considering %@ for local. DeviceID is %@  (btID: %@)  and we're not already "
                    "scanning/advertising. Service allows heskel? %@",
                    platform::redactedURIForLog(destination), deviceID ? Value(*deviceID) : Value(),
                    btID ? Value(*btID) : Value(), std::string(heskel ? "YES" : "NO"));
            if (disabled)
                SVX_LOG_DEFAULT(kLogCategory, "  Local SVX is disabled... not sending locally");
        }

        // The default paired device never goes through the push service from here.
        if (destination.empty() || namesDefaultDevice) {
            SVX_LOG_ERROR(kLogCategory, "%@Dest became nil while trying to split destinations.", prefix);
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "Splitting out local destinations - no local device for URI %@, adding to remote",
                        platform::redactedURIForLog(destination));
        remote.push_back(destination);
    }
    SVX_LOG_DEFAULT(kLogCategory, "%@Split out local destinations %@ remote destinations %@", prefix,
                    platform::destinationsForLog(local, kSVXLocalDestinationDeviceIDKey),
                    platform::urisForLog(remote));
    if (localOut)
        *localOut = std::move(local);
    if (remoteOut)
        *remoteOut = std::move(remote);
}

}  // namespace

std::optional<std::string> tokenURIForDeviceRecord(const Value::Dict& record,
                                                   std::string_view serviceIdentifier) {
    const Value value(record);
    const auto* token = value[SVXDevicePropertyPushToken].asData();
    if (!token || token->empty())
        return std::nullopt;
    std::vector<std::string> ids;
    if (const auto* identities = value[SVXDevicePropertyIdentities].asArray())
        for (const Value& identity : *identities)
            if (const auto* uri = identity[SVXDevicePropertyIdentitiesURI].asString(); uri && !uri->empty())
                ids.push_back(withoutURIScheme(*uri));
    const auto callerID =
        platform::SVXCopyCallerID(std::nullopt, ids, std::nullopt, false,
                                  platform::SVXPrefersPhoneNumbersForServiceIdentifier(serviceIdentifier));
    if (!callerID)
        return std::nullopt;
    return platform::SVXTokenURIForToken(*token, SVXBestGuessURI(*callerID));
}

std::optional<std::string> resolveSelfTokenDestination(
    std::string_view destination, const HasDependentRegistration& hasDependentRegistration,
    const std::optional<std::string>& vqdHandle, const std::vector<std::string>& uris) {
    if (!destination.starts_with(kSVXSelfTokenPrefix))
        return std::string(destination);
    const std::string_view rest = destination.substr(std::string_view(kSVXSelfTokenPrefix).size());
    const auto slash = rest.find('/');
    const auto token = platform::VroDataFromHexString(rest.substr(0, slash));
    std::string uri;
    if (slash != std::string_view::npos && slash + 1 < rest.size()) {
        uri = std::string(rest.substr(slash + 1));
        if (!token || !hasDependentRegistration || !hasDependentRegistration(uri, *token)) {
            SVX_LOG_DEFAULT(kLogCategory, "Couldn't resolve %@ to a valid dependent registration.",
                            platform::redactedURIForLog(destination));
            uri.clear();
        }
    } else if (vqdHandle && !vqdHandle->empty()) {
        uri = *vqdHandle;
    } else if (!uris.empty()) {
        uri = uris.front();
    }
    if (!token || token->empty() || uri.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Could not construct a destination for %@",
                      platform::redactedURIForLog(destination));
        return std::nullopt;
    }
    return platform::SVXTokenURIForToken(*token, uri);
}

namespace {
std::vector<std::string> resolveAll(const std::vector<std::string>& destinations,
                                    const HasDependentRegistration& has,
                                    const std::optional<std::string>& vqdHandle,
                                    const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (const auto& destination : destinations)
        if (auto resolved = resolveSelfTokenDestination(destination, has, vqdHandle, uris))
            out.push_back(std::move(*resolved));
    return out;
}
}  // namespace

std::vector<std::string> resolveSelfTokenDestinations(const SVXDAccount& account,
                                                      const std::vector<std::string>& destinations) {
    const auto registration = account.primaryRegistration();
    return resolveAll(
        destinations,
        [&](std::string_view uri, const Value::Data& token) {
            return account.hasDependentRegistrationWithURI(uri, token);
        },
        registration ? registration->vqdHandle() : std::nullopt,
        registration ? registration->uris() : std::vector<std::string>{});
}

std::vector<std::string> resolveSelfTokenDestinations(const std::vector<std::string>& destinations,
                                                      const SVXDAccountSendMessageContext& threadContext) {
    return resolveAll(
        destinations,
        [&](std::string_view uri, const Value::Data& token) {
            return SVXDAccount::dependentRegistrationHasDependentRegistrationWithURI(
                threadContext.dependentRegistrations, uri, token);
        },
        threadContext.primaryRegistrationVqdHandle, threadContext.primaryRegistrationURIs);
}

bool addReflectedDestination(std::vector<std::string>& destinations, std::optional<std::int64_t> command,
                             bool serviceWantsReflectedSend, bool shouldIncludeDefaultDevice) {
    if (command == kSVXCommandWithoutReflectedSend || !serviceWantsReflectedSend ||
        !shouldIncludeDefaultDevice)
        return false;
    destinations.emplace_back(SVXDefaultPairedDevice);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Adding local device as a destination for this message, Destinations For This Message Are Now %@",
        platform::redactedURIsForLog(destinations));
    return true;
}

bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(
    const SVXDService& service, std::string_view fromID, bool isPaired,
    const std::vector<std::shared_ptr<SVXDAccount>>& accountsOnService) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    if (!isPaired) {
        SVX_LOG_DEFAULT(kLogCategory, "No paired device exists, There is no need to proxy");
        return false;
    }
    if (!service.shouldAllowProxyDelivery()) {
        SVX_LOG_DEFAULT(kLogCategory, "Proxy Delivery is disabled in the service plist, No need to continue");
        return false;
    }
    if (accountsOnService.size() == 1) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Only 1 account exists on this service, We will need to proxy this and include "
                        "the default device as a destination for the message as well");
        return true;
    }
    for (const auto& account : accountsOnService) {
        if (!account)
            continue;
        const auto record = account->defaultPairedDependentRegistration();
        if (!record)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Found Default paired device %@ ", platform::redactedForLog(*record));
        if (const auto* identities = Value(*record)[SVXDevicePropertyIdentities].asArray())
            for (const Value& identity : *identities) {
                const auto* uri = identity[SVXDevicePropertyIdentitiesURI].asString();
                if (uri)
                    SVX_LOG_DEFAULT(kLogCategory, "Comparing %@  To %@ ", *uri, std::string(fromID));
                if (uri && platform::VroAreIDsEquivalent(*uri, fromID)) {
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "These ID's are the same, We will not be proxying this message");
                    return false;
                }
            }
    }
    return true;
}

bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const SVXDAccount& account,
                                                                std::string_view fromID) {
    const auto& service = account.service();
    if (!service)
        return false;
    auto* controller = SVXDAccountController::sharedInstanceIfCreated();
    const bool paired = SVXPairingManager::sharedInstance().isPaired();
    return shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(
        *service, fromID, paired,
        controller ? controller->accountsOnService(service) : SVXDAccountController::AccountList{});
}

void splitDestinations(const SVXDAccount& account, const std::vector<std::string>& destinations,
                       Value::Dict* localDestinations, std::vector<std::string>* remoteDestinations,
                       const AccountOnServiceWithType& accountOnServiceWithType) {
    const Value::Array devices = account.dependentRegistrations();
    const auto& service = account.service();
    SplitInputs in{
        .prefix = kInstancePrefix,
        .defaultPaired = account.defaultPairedDependentRegistration(),
        .devices = &devices,
        .serviceIdentifier = service ? service->identifier() : std::string(),
        .accountDescription = account.smallDescription(),
        .allowLocalDelivery = [&] { return service && service->allowLocalDelivery(); },
        .allowHeskelDelivery = [&] { return service && service->allowHeskelDelivery(); },
        .findDevice =
            [&](std::optional<std::string>* deviceID, std::optional<std::string>* btID,
                const std::string& uri, const Value::Data& token) {
                account.findDeviceUniqueID(deviceID, btID, uri, token);
                std::shared_ptr<SVXDAccount> primary;
                if (!*deviceID) {
                    SVX_LOG_DEFAULT(kLogCategory, "Did not find deviceID using account %@",
                                    account.smallDescription());
                    if (accountOnServiceWithType && service)
                        primary = accountOnServiceWithType(service, kAccountTypeOrvaleID);
                    if (primary)
                        primary->findDeviceUniqueID(deviceID, btID, uri, token);
                }
                SVX_LOG_DEFAULT(kLogCategory, "Found deviceID %@ using primary %@",
                                *deviceID ? Value(**deviceID) : Value(),
                                primary ? Value(primary->smallDescription()) : Value());
            },
        .localDeliveryDisabled = [] { return instanceSwitch().get(); },
    };
    split(in, destinations, localDestinations, remoteDestinations);
}

void splitDestinations(const std::vector<std::string>& destinations, Value::Dict* localDestinations,
                       std::vector<std::string>* remoteDestinations,
                       const SVXDAccountSendMessageContext& threadContext) {
    // The class twin reads the service's switches once, at the start.
    const bool allowLocal = threadContext.serviceAllowLocalDelivery;
    const bool allowHeskel = threadContext.serviceAllowHeskelDelivery;
    SplitInputs in{
        .prefix = kClassPrefix,
        .defaultPaired = threadContext.defaultPairedDependentRegistrations,
        .devices = &threadContext.dependentRegistrations,
        .serviceIdentifier = threadContext.serviceIdentifier,
        .accountDescription = threadContext.accountDescription,
        .allowLocalDelivery = [=] { return allowLocal; },
        .allowHeskelDelivery = [=] { return allowHeskel; },
        .findDevice =
            [&](std::optional<std::string>* deviceID, std::optional<std::string>* btID,
                const std::string& uri, const Value::Data& token) {
                SVXDAccount::dependentRegistrationFindDeviceUniqueID(&threadContext.dependentRegistrations,
                                                                     deviceID, btID, uri, token);
                if (!*deviceID) {
                    SVX_LOG_DEFAULT(kLogCategory, "Did not find deviceID using account %@",
                                    threadContext.accountDescription);
                    if (threadContext.orvaleIDPrimaryDependentRegistrations)
                        SVXDAccount::dependentRegistrationFindDeviceUniqueID(
                            &*threadContext.orvaleIDPrimaryDependentRegistrations, deviceID, btID, uri,
                            token);
                }
                SVX_LOG_DEFAULT(kLogCategory, "Found deviceID %@", *deviceID ? Value(**deviceID) : Value());
            },
        .localDeliveryDisabled = [] { return classSwitch().get(); },
    };
    split(in, destinations, localDestinations, remoteDestinations);
}

void resetLocalDeliverySwitchForTesting() {
    instanceSwitch().reset();
    classSwitch().reset();
}

LocalAccountLoginID sharedLocalAccountLoginID() {
    return [](std::string_view serviceIdentifier) -> std::optional<std::string> {
        auto* controller = SVXDAccountController::sharedInstanceIfCreated();
        if (!controller)
            return std::nullopt;
        auto service = SVXDServiceController::sharedInstance().serviceWithIdentifier(serviceIdentifier);
        if (!service)
            return std::nullopt;
        auto account = controller->accountOnServiceWithType(service, kAccountTypeLocal);
        return account ? account->loginID() : std::nullopt;
    };
}

ProxyInputs proxyInputs(const SVXDAccount& account) {
    const auto& service = account.service();
    return ProxyInputs{
        .accountType = account.accountType(),
        .accountDisplayName = account.displayName(),
        .serviceAllowProxyDelivery = service && service->shouldAllowProxyDelivery(),
        .serviceUseQuilloCallerID = service && service->useQuilloCallerID(),
        .serviceIdentifier = service ? service->identifier() : std::string(),
        .aliasStrings = account.aliasStrings(),
    };
}

ProxyInputs proxyInputs(const SVXDAccountSendMessageContext& threadContext) {
    return ProxyInputs{
        .accountType = threadContext.accountType,
        .accountDisplayName = threadContext.accountDisplayName,
        .serviceAllowProxyDelivery = threadContext.serviceAllowProxyDelivery,
        .serviceUseQuilloCallerID = threadContext.serviceUseQuilloCallerID,
        .serviceIdentifier = threadContext.serviceIdentifier,
        .aliasStrings = threadContext.aliasStrings,
    };
}

bool shouldForceProxy(const ProxyInputs& inputs, const LocalAccountLoginID& localAccountLoginID) {
    if (inputs.accountDisplayName && !inputs.accountDisplayName->empty())
        return false;
    if (!inputs.serviceAllowProxyDelivery || !inputs.serviceUseQuilloCallerID)
        return false;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "We do not have a display name on this account, checking if we should proxy this message");
    bool force = true;
    const auto loginID = localAccountLoginID ? localAccountLoginID(inputs.serviceIdentifier) : std::nullopt;
    if (loginID && !loginID->empty() &&
        std::find(inputs.aliasStrings.begin(), inputs.aliasStrings.end(), *loginID) !=
            inputs.aliasStrings.end()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We do not have a display name, however our local account alias is in our alias "
                        "strings, we will send from that phone number anyway");
        force = false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Result of shouldForceProxy check is %@",
                    std::string(force ? "YES" : "NO"));
    return force;
}

bool shouldProxyRemoteDestinations(const ProxyInputs& inputs,
                                   const LocalAccountLoginID& localAccountLoginID) {
    if (inputs.accountType == kAccountTypeLocal && inputs.serviceAllowProxyDelivery)
        return true;
    return shouldForceProxy(inputs, localAccountLoginID);
}

namespace {
// The send parameters as the log may show them: routing and sizes, never the content.
Value parametersSummary(const SVXSendParameters& parameters) {
    auto size = [](std::size_t bytes) { return Value(static_cast<std::int64_t>(bytes)); };
    Value::Dict summary{{"fromID", Value(parameters.fromID)},
                        {"destinations", platform::redactedURIsForLog(parameters.destinations)},
                        {"priority", Value(parameters.priority)}};
    if (!parameters.accountUniqueID.empty())
        summary["accountUniqueID"] = Value(parameters.accountUniqueID);
    if (parameters.messageUUID)
        summary["messageUUID"] = Value(platform::VroHexStringFromData(*parameters.messageUUID));
    if (parameters.command)
        summary["command"] = Value(*parameters.command);
    if (parameters.message) {
        const auto encoded = platform::ZqwEncodeDictionary(*parameters.message);
        summary["messageSize"] = size(encoded ? encoded->size() : 0);
    }
    if (parameters.data)
        summary["dataSize"] = size(parameters.data->size());
    if (parameters.dataToEncrypt)
        summary["dataToEncryptSize"] = size(parameters.dataToEncrypt->size());
    if (parameters.bulkedPayload)
        summary["bulkedPayloadCount"] = size(parameters.bulkedPayload->size());
    return Value(std::move(summary));
}
}  // namespace

SVXSendParameters proxySendParameters(SVXSendParameters& parameters) {
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Attempted to send to remote destiantions on a local account, we are allowed to proxy, begining "
        "proxy transaction, The params are %@",
        parametersSummary(parameters));
    parameters.isProxiedOutgoingMessage = true;
    SVXSendParameters proxy;
    proxy.message = parameters.dictionaryRepresentation();
    proxy.destinations = {SVXDefaultPairedDevice};
    // The proxy goes out from the same account: a fallback of its local half finds it by this ID.
    proxy.accountUniqueID = parameters.accountUniqueID;
    proxy.command = kSVXCommandProxiedOutgoingMessage;
    proxy.priority = 300;
    proxy.willSendBlock = [] { SVX_LOG_DEFAULT(kLogCategory, "Will Send Block"); };
    proxy.completionBlock = [original = parameters.completionBlock](
                                bool sent, const std::optional<platform::Error>& error) {
        SVX_LOG_DEFAULT(kLogCategory, "Completiom Send Block of message called, ");
        if (original)
            original(sent, error);
    };
    SVX_LOG_DEFAULT(kLogCategory, "The new params we will send locally are are %@", parametersSummary(proxy));
    return proxy;
}

}  // namespace svx::SVXDAccountSend
