// After an account registered, two refreshes bring its server-side picture up to date: the
// handles the identity servers hold for its profile (which become its vetted aliases, are offered
// to the user or are registered at once) and its other devices (stored on the record, their
// personal keys kept, peers and the local peer cache told, clients sent the new list).
//
// Both requests go to the identity-server center, at most one of each kind per account at a
// time; under the first data-protection lock they wait as pending flags. Replies are outside
// input: entries of another kind than expected are skipped.
#include "daemon/accounts/registration/account_registration_handles.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_send_parameters.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/accounts/orvale_id_notification_center.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/reply_for_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

using platform::Value;

namespace {

constexpr const char* kLogCategory = "Registration";

// Handle entry statuses of the get-handles reply.
constexpr std::int64_t kHandleStatusValidated = 5051;
constexpr std::int64_t kHandleStatusAwaitingConfirmation = 5052;
constexpr std::int64_t kHandleStatusUnconfirmed = 5036;
constexpr std::int64_t kHandleStatusRejected = 5038;
constexpr std::int64_t kHandleStatusRejectedOther = 5055;

// Alias validation statuses and their errors.
constexpr std::int64_t kAliasStatusPending = 1;
constexpr std::int64_t kAliasStatusAwaitingConfirmation = 2;
constexpr std::int64_t kAliasErrorNone = -1;
constexpr std::int64_t kAliasErrorUnknown = 0;
constexpr std::int64_t kAliasErrorRejected = 4;
constexpr std::int64_t kAliasErrorUnconfirmed = 5;

// The registration update tells peers our device list changed; it is of no use once stale.
constexpr double kRegistrationUpdateLifetime = 30.0;
constexpr std::int64_t kRegistrationUpdatePriority = 300;

constexpr const char* kNubraPairingService = "com.orvale.private.zelkin.nubrapairing";

// The handle without its scheme ("mailto:", "tel:", "device:").
std::string withoutScheme(std::string_view uri) {
    for (std::string_view prefix :
         {std::string_view("mailto:"), std::string_view("tel:"), std::string_view("device:")})
        if (uri.size() >= prefix.size() && platform::equalsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

std::vector<std::string> withoutSchemes(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    out.reserve(uris.size());
    for (const auto& uri : uris)
        out.push_back(withoutScheme(uri));
    return out;
}

// Loosely, as addresses are typed: something, one "@", something, no spaces.
bool isEmailAddress(std::string_view text) {
    const auto at = text.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
           text.find('@', at + 1) == std::string_view::npos && text.find(' ') == std::string_view::npos;
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& have) { return platform::equalsIgnoringCase(have, item); });
}

Value listValue(const std::vector<std::string>& list) {
    return Value(Value::Array(list.begin(), list.end()));
}

std::optional<std::string> stringAt(const Value& map, std::string_view key) {
    const std::string* text = map[key].asString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A value of a reply for a log line: byte buffers (tokens, keys) only by size, maps through the
// reply redaction.
Value forLog(const Value& value) {
    if (const auto* data = value.asData())
        return Value(platform::format("<%zu bytes>", data->size()));
    if (const auto* dict = value.asDict())
        return SVXReplyForLog(*dict);
    return value;
}

// A device of the reply that newly uses the account: one notice per handle.
struct UsageNotice {
    std::string deviceName;
    std::string hardwareVersion;
    std::string serviceIdentifier;
    std::string serviceType;
    std::string handle;
};

}  // namespace

// ----- the two helpers ---------------------------------------------------------------------

std::optional<std::string> SVXPhoneNumberOfTrackedRegistrations(
    const std::vector<std::shared_ptr<const SVXOrvaleRegistration>>& tracked) {
    for (const auto& record : tracked) {
        if (!record)
            continue;
        SVX_LOG_DEBUG(kLogCategory, " => Checking %@", record->description());
        if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
            SVX_LOG_DEBUG(kLogCategory, " => hit!");
            return record->phoneNumber();
        }
    }
    return std::nullopt;
}

std::optional<std::string> SVXPhoneNumberOfTrackedRegistrations(
    const SVXOrvaleRegistrationController* controller) {
    const auto& tracked =
        (controller ? *controller : SVXOrvaleRegistrationController::sharedInstance()).trackedRegistrations();
    if (!tracked)
        return std::nullopt;
    return SVXPhoneNumberOfTrackedRegistrations(
        std::vector<std::shared_ptr<const SVXOrvaleRegistration>>(tracked->begin(), tracked->end()));
}

std::vector<std::string> SVXURIsOfIdentities(const Value::Array& identities) {
    std::vector<std::string> uris;
    for (const Value& identity : identities)
        if (const std::string* uri = identity[SVXDevicePropertyIdentitiesURI].asString())
            uris.push_back(*uri);
    return uris;
}

// ----- handle gathering --------------------------------------------------------------------

void SVXDAccount::updateHandles(bool allowPasswordPrompt) {
    if (!isDeviceAuthenticated()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Ignoring, we're not authenticated for: %@", m_uniqueID);
        return;
    }
    if (!m_registration || m_registration->registrationType() != kSVXOrvaleRegistrationTypeVqdID) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " => Not updating handles, this is not an orvale ID based account for: %@",
                        m_uniqueID);
        return;
    }
    if (const auto* monitor = m_environment->systemMonitor();
        monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is still under first data protection lock, deferring request");
        m_pendingHandlesCheck = true;
        return;
    }
    if (m_issuingHandlesCheck) {
        SVX_LOG_DEFAULT(kLogCategory, "Not issuing handle gathering, we're in progress now");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Kicking off handle gathering for: %@", m_uniqueID);
    SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter();
    if (!center) {
        SVX_LOG_DEFAULT(kLogCategory, "  => No registration center to ask for: %@", m_uniqueID);
        return;
    }
    m_issuingHandlesCheck = true;

    // The account's own alias list: a handle the user added is listed there before the server
    // registers it as a URI.
    std::vector<std::string> currentAliases = aliasStringsInternal();
    std::vector<std::string> vettedBefore = vettedAliases();
    SVX_LOG_DEFAULT(kLogCategory, "  (currentAliases: %@)", listValue(currentAliases));
    SVX_LOG_DEFAULT(kLogCategory, "  (currentVettedAliases: %@)", listValue(vettedBefore));
    SVX_LOG_DEFAULT(kLogCategory, "  * Sending handle update request for: %@", m_uniqueID);
    center->queryValidatedEmailsForRegistration(
        m_registration, allowPasswordPrompt,
        [self = shared_from_this(), currentAliases = std::move(currentAliases),
         vettedBefore = std::move(vettedBefore)](const std::shared_ptr<SVXOrvaleRegistration>&, bool success,
                                                 const std::optional<Value::Dict>& reply) {
            self->handlesQueryCompleted(success, reply, currentAliases, vettedBefore);
        });
}

void SVXDAccount::handlesQueryCompleted(bool success, const std::optional<Value::Dict>& reply,
                                        const std::vector<std::string>& currentAliases,
                                        const std::vector<std::string>& vettedBefore) {
    m_issuingHandlesCheck = false;
    const Value replyValue = reply ? Value(*reply) : Value();
    if (!success) {
        SVX_LOG_ERROR(kLogCategory, " *** Handles query failed, status: %d",
                      replyValue["status"].asInt().value_or(0));
        return;
    }
    const Value::Array* handles = replyValue["handles"].asArray();
    if (!handles || handles->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " *** This was successful, but handles were empty? Ignoring...");
        return;
    }
    m_dateOfLastHandlesCheck = platform::Clock::now();
    SVX_LOG_DEFAULT(kLogCategory, "Handles query completed with result: %@   account: %@",
                    SVXReplyForLog(*reply), m_uniqueID);

    // Accepted handles become the new alias list; the others only mark an alias we list.
    std::vector<std::string> newAliases;
    Value::Array handleRecords;
    for (const Value& entry : *handles) {
        if (!entry.asDict())
            continue;
        const std::optional<std::string> uri = stringAt(entry, "uri");
        const std::string handle = uri ? withoutScheme(*uri) : std::string();
        const std::int64_t status = entry["status"].asInt().value_or(0);
        std::int64_t aliasStatus = kAliasStatusPending;
        std::int64_t aliasError = kAliasErrorUnknown;
        switch (status) {
            case kHandleStatusValidated:
                if (uri) {
                    Value::Dict record{{"uri", Value(handle)}};
                    if (auto deviceName = stringAt(entry, "device-name"))
                        record["device-name"] = Value(*deviceName);
                    handleRecords.emplace_back(std::move(record));
                    newAliases.push_back(handle);
                }
                continue;
            case kHandleStatusAwaitingConfirmation:
                aliasStatus = kAliasStatusAwaitingConfirmation;
                aliasError = kAliasErrorNone;
                break;
            case kHandleStatusUnconfirmed:
                aliasError = kAliasErrorUnconfirmed;
                break;
            case kHandleStatusRejected:
            case kHandleStatusRejectedOther:
                aliasError = kAliasErrorRejected;
                break;
            default:
                break;
        }
        if (uri)
            setValidationStatus(aliasStatus, aliasError, handle, std::nullopt, false, false);
    }

    std::vector<std::string> vettedEmails;
    for (const auto& alias : vettedBefore)
        if (isEmailAddress(alias))
            vettedEmails.push_back(alias);

    // A handle waiting for confirmation, or one we list but had not vetted, is registered at
    // once; one we never listed is offered to the user.
    std::vector<std::string> newlyAdded;
    std::vector<std::string> autoRegister;
    for (const auto& handle : newAliases) {
        if (validationStatusForAliasInternal(handle) == kAliasStatusAwaitingConfirmation)
            autoRegister.push_back(handle);
        else if (holds(vettedBefore, handle))
            continue;
        else if (holds(currentAliases, handle))
            autoRegister.push_back(handle);
        else
            newlyAdded.push_back(handle);
    }
    std::vector<std::string> asserted = vettedEmails;
    asserted.insert(asserted.end(), autoRegister.begin(), autoRegister.end());
    SVX_LOG_DEFAULT(kLogCategory, "My current handles: %@", listValue(currentAliases));
    SVX_LOG_DEFAULT(kLogCategory, "My current vetted handles: %@", listValue(vettedBefore));
    SVX_LOG_DEFAULT(kLogCategory, "My current vetted emails: %@", listValue(vettedEmails));
    SVX_LOG_DEFAULT(kLogCategory, "Asserted Emails: %@", listValue(asserted));
    SVX_LOG_DEFAULT(kLogCategory, "My new aliases: %@", listValue(newAliases));
    SVX_LOG_DEFAULT(kLogCategory, "Newly added: %@", listValue(newlyAdded));

    // The reply's record: the account's own at the time of the request.
    const std::shared_ptr<SVXOrvaleRegistration> record = m_registration;
    const bool autoRegistersAllHandles = record && record->shouldAutoRegisterAllHandles();

    // Alias-available notices.
    if (newlyAdded.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "** No new handles!");
    } else if (autoRegistersAllHandles) {
        SVX_LOG_DEFAULT(kLogCategory, " => All handle based account, not showing available notification");
    } else if (record && record->shouldRegisterUsingVqdHandle()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Vqd handle based account, not showing available notification");
    } else if (!m_service->shouldShowUsageNotifications()) {
        SVX_LOG_DEFAULT(kLogCategory, "** Not showing notification, service is not configured to show them");
    } else {
        const std::optional<std::string> ownNumber =
            SVXPhoneNumberOfTrackedRegistrations(m_environment->trackedRegistrations());
        SVXOrvaleIDNotificationCenter* notices = m_environment->orvaleIDNotificationCenter();
        for (const Value& handleRecord : handleRecords) {
            const std::string handle = stringAt(handleRecord, "uri").value_or("");
            if (!holds(newlyAdded, handle)) {
                SVX_LOG_DEFAULT(kLogCategory, " => Not adding, new handles does not contain this alias");
                continue;
            }
            if (ownNumber && *ownNumber == handle) {
                SVX_LOG_DEFAULT(kLogCategory, " => Not adding, this is my phone number");
                continue;
            }
            const std::optional<std::string> deviceName = stringAt(handleRecord, "device-name");
            const std::optional<std::string> orvaleID = record ? record->mainID() : std::nullopt;
            const std::optional<std::string> serviceType =
                record ? std::optional<std::string>(record->serviceType()) : std::nullopt;
            SVX_LOG_DEFAULT(kLogCategory,
                            "** Adding notification for %@  on device %@  on orvale ID: %@ for service: %@",
                            handle, deviceName, orvaleID, serviceType);
            if (!notices)
                continue;
            notices->addAvailableNotificationForSession(m_uniqueID, orvaleID, handle, deviceName, serviceType,
                                                        [weak = weak_from_this(), handle] {
                                                            if (auto self = weak.lock()) {
                                                                self->addAliases({handle});
                                                                self->validateAliases({handle});
                                                            }
                                                        });
        }
    }

    updateVettedAliases(newAliases, Value(handleRecords), false);

    if (autoRegistersAllHandles) {
        const std::vector<std::string> vetted = vettedAliases();
        const std::vector<std::string> current = aliasStringsInternal();
        SVX_LOG_DEFAULT(kLogCategory, " => We should auto configure all handles");
        SVX_LOG_DEFAULT(kLogCategory, "    Vetted: %@", listValue(vetted));
        SVX_LOG_DEFAULT(kLogCategory, "   Current: %@", listValue(current));
        for (const auto& alias : vetted) {
            SVX_LOG_DEFAULT(kLogCategory, "      Checking: %@", alias);
            if (holds(current, alias)) {
                SVX_LOG_DEFAULT(kLogCategory, "      => Already in alias set");
                continue;
            }
            SVX_LOG_DEFAULT(kLogCategory, "         => Not in alias strings: %@", alias);
            if (holds(autoRegister, alias)) {
                SVX_LOG_DEFAULT(kLogCategory, "         => Already in auto register set");
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "         => Not in auto register: %@", alias);
                autoRegister.push_back(alias);
            }
        }
    }
    if (autoRegister.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No handles to auto register");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "** Auto registering handles: %@", listValue(autoRegister));
    addAliasesInternal(autoRegister);
    validateAliasesInternal(autoRegister, true);
}

// ----- dependent-registration check --------------------------------------------------------

void SVXDAccount::issueDependantCheck() {
    if (!m_registration || isAdHocAccount())
        return;
    const auto* monitor = m_environment->systemMonitor();
    if (monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Device is still under first data protection lock, deferring request for: %@",
                        m_uniqueID);
        m_pendingDependantCheck = true;
        return;
    }
    if (monitor && !monitor->isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not issuing dependancy check, we're not through hovin yet for: %@",
                        m_uniqueID);
        return;
    }
    if (m_issuingDependentCheck) {
        SVX_LOG_DEFAULT(kLogCategory, "Not issuing dependancy check, we're in progress now for: %@",
                        m_uniqueID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Issued dependent registration check for account: %@   service: %@",
                    m_uniqueID, m_service->queryService());
    SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter();
    if (!center) {
        SVX_LOG_DEFAULT(kLogCategory, "  => No registration center to ask for: %@", m_uniqueID);
        return;
    }
    m_issuingDependentCheck = true;
    center->getDependentRegistrations(
        m_registration, [self = shared_from_this()](const std::shared_ptr<SVXOrvaleRegistration>&,
                                                    bool success, const std::optional<Value::Dict>& reply) {
            self->dependentRegistrationsQueryCompleted(success, reply);
        });
}

void SVXDAccount::dependentRegistrationsQueryCompleted(bool success,
                                                       const std::optional<Value::Dict>& reply) {
    m_issuingDependentCheck = false;
    if (!success) {
        SVX_LOG_ERROR(kLogCategory, " *** Devices query failed");
        return;
    }
    const Value replyValue = reply ? Value(*reply) : Value();
    const std::string queryService = m_service->queryService();
    Value::Array keys;
    if (reply)
        for (const auto& [key, value] : *reply)
            keys.emplace_back(key);
    SVX_LOG_DEFAULT(kLogCategory, "Device query completed with results: %@   Account ID: %@   service: %@",
                    Value(std::move(keys)), m_uniqueID, queryService);
    // Deactivated while the request was out: nothing to store it on.
    const std::shared_ptr<SVXOrvaleRegistration> record = m_registration;
    if (!record)
        return;

    // Milliseconds since 1970, fractions kept; none is the epoch itself, which counts as expired.
    const double milliseconds = replyValue["expiry-epoch-milli-sec"].asReal().value_or(0.0);
    record->setDependantRegistrationsTTL(platform::Date::fromUnix(milliseconds / 1000.0));

    std::optional<Value::Array> devices;
    if (const Value::Array* listed = replyValue["registrations"].asArray())
        devices = *listed;
    const bool firstCheck = !record->hasDependantRegistrations();
    const Value::Array oldDevices = record->dependantRegistrations();

    const Value::Array noDevices;
    for (const Value& device : devices ? *devices : noDevices) {
        const Value& clientData = device[SVXDevicePropertyClientData];
        SVX_LOG_DEFAULT(
            kLogCategory,
            "  * Device Name: %@    Service: %@     Hardware: %@    Token: %@   Unique ID: %@   "
            "Linked URIs: %@   Device Data: %@   Sub-services: %@   Identities: %@   Client data: "
            "%@   public key: %@ Qhv trusted: %@",
            device[SVXDevicePropertyName], device[SVXDevicePropertyService],
            device[SVXDevicePropertyHardwareVersion], forLog(device[SVXDevicePropertyPushToken]),
            device[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID],
            device[SVXDevicePropertyLinkedUserURIs], forLog(device[SVXDevicePropertyPrivateDeviceData]),
            device[SVXDevicePropertySubServices], forLog(device[SVXDevicePropertyIdentities]),
            forLog(clientData), forLog(clientData[SVXIdentityClientInfoPublicKey]),
            device[SVXDevicePropertyIsQhvTrustedDevice]);
    }

    // Peers in a session with us learn that our devices changed, and our own URIs' cached peer
    // tokens go, so the next send looks them up anew.
    if (!m_service->tunnelService()) {
        const auto primary = primaryRegistration();
        const std::vector<std::string> uris = primary ? primary->uris() : std::vector<std::string>{};
        SVX_LOG_DEFAULT(kLogCategory, "Updating active URIs: %@   service: %@", listValue(uris),
                        queryService);
        SVXPeerIDManager* peers = m_environment->peerIDManager();
        for (const auto& uri : uris) {
            const auto active = peers ? peers->activeURIsFromURI(uri, queryService) : std::nullopt;
            if (active && !active->empty()) {
                SVX_LOG_DEFAULT(kLogCategory, "   Sending to active sessions for URI: %@   sessions: %@", uri,
                                listValue(*active));
                sendMessage(Value::Dict{}, std::nullopt, withoutScheme(uri), *active, true, std::nullopt,
                            false, false,
                            platform::Date{platform::Clock::now().secondsSinceReferenceDate +
                                           kRegistrationUpdateLifetime},
                            kSVXCommandRegistrationUpdate, false, std::nullopt, std::nullopt,
                            kRegistrationUpdatePriority, false, {}, {});
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "   No active sessions from: %@", uri);
            }
        }
        SVX_LOG_DEFAULT(kLogCategory, "Flushing cache for: %@", listValue(uris));
        if (peers)
            for (const auto& from : uris)
                for (const auto& to : uris)
                    peers->forgetPeerTokensForURI(to, from, queryService);
    }

    if (SVXPublicKeyStorage* store = m_environment->publicKeyStorage()) {
        for (const Value& device : devices ? *devices : noDevices) {
            const Value::Data* key =
                device[SVXDevicePropertyClientData][SVXIdentityClientInfoPublicKey].asData();
            const std::string* uniqueID =
                device[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID].asString();
            if (!key || key->empty() || !uniqueID || uniqueID->empty())
                continue;
            const Value::Data* token = device[SVXDevicePropertyPushToken].asData();
            store->storePersonalPublicKey(*key, token ? *token : Value::Data{}, *uniqueID);
        }
    }

    if (firstCheck) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " *** This is our first dependant handles check, we're just storing them");
    } else {
        std::vector<UsageNotice> queued;
        for (const Value& device : devices ? *devices : noDevices) {
            const std::string serviceIdentifier = stringAt(device, "service").value_or("");
            const std::string serviceType = SVXRegistrationServiceTypeForString(serviceIdentifier);
            const Value::Data* token = device["push-token"].asData();
            const std::string deviceName = stringAt(device, "device-name").value_or("");
            const std::string hardwareVersion = stringAt(device, "hardware-version").value_or("");
            if (token && *token == record->pushToken())
                continue;  // this device
            const bool known = std::any_of(oldDevices.begin(), oldDevices.end(), [&](const Value& old) {
                const Value::Data* oldToken = old["push-token"].asData();
                const std::string* oldService = old["service"].asString();
                return oldToken && token && *oldToken == *token && oldService &&
                       SVXRegistrationServiceTypeForString(*oldService) == serviceType;
            });
            if (known) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " *** Not notifying for device name: %@  service: %@, we already know about this "
                    "one!   hardware: %@",
                    deviceName, serviceType, hardwareVersion);
                continue;
            }
            if (accountType() != SVXAccountTypeOrvaleID)
                continue;
            const Value::Array* identities = device["identities"].asArray();
            const std::vector<std::string> handles =
                withoutSchemes(identities ? SVXURIsOfIdentities(*identities) : std::vector<std::string>{});
            if (handles.empty()) {
                SVX_LOG_DEFAULT(kLogCategory,
                                " *** Not notifying for device name: %@  service: %@, don't have any valid "
                                "handles!   hardware: %@",
                                deviceName, serviceType, hardwareVersion);
                continue;
            }
            for (const auto& handle : handles) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " Queued notification for device name: %@   service: %@  handle: %@ hardware: %@",
                    deviceName, serviceType, handle, hardwareVersion);
                queued.push_back({deviceName, hardwareVersion, serviceIdentifier, serviceType, handle});
            }
        }
        SVXOrvaleIDNotificationCenter* notices = m_environment->orvaleIDNotificationCenter();
        std::optional<std::optional<std::string>> ownNumber;  // looked up once, when needed
        for (const auto& notice : queued) {
            const auto service = m_environment->serviceWithIdentifier(notice.serviceIdentifier);
            std::shared_ptr<SVXDAccount> similar;
            if (service)
                for (const auto& account : m_environment->accountsOnService(*service))
                    if (account && account->accountType() == accountType()) {
                        similar = account;
                        break;
                    }
            if (!similar) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "We don't have an enabled account for service %@ with %@ as an alias, ignoring...",
                    service ? service->serviceName().value_or(notice.serviceIdentifier)
                            : notice.serviceIdentifier,
                    notice.handle);
                continue;
            }
            SVX_LOG_DEFAULT(kLogCategory, "  Found similar account: %@", similar->uniqueID());
            SVX_LOG_DEFAULT(kLogCategory,
                            " Adding notification for device name: %@   service: %@  handle: %@",
                            notice.deviceName, notice.serviceType, notice.handle);
            std::optional<std::string> alias = notice.handle;
            if (notice.handle.empty()) {
                if (!ownNumber)
                    ownNumber = SVXPhoneNumberOfTrackedRegistrations(m_environment->trackedRegistrations());
                alias = *ownNumber;
            }
            if (notices)
                notices->addUsageNotificationForSession(m_uniqueID, record->mainID(), alias,
                                                        notice.deviceName, notice.hardwareVersion,
                                                        notice.serviceType);
        }
    }

    record->setDependantRegistrations(devices);
    record->saveToVelkor();
    m_environment->updateDeviceIDMap();

    const bool haveDevices = !dependentRegistrations().empty();
    for (const auto& account : accountAndAdHocAccounts())
        if (account)
            account->broadcastDependentDevices(haveDevices);
}

void SVXDAccount::broadcastDependentDevices(bool replyAccountHasDevices) {
    const Value::Array devices = dependentRegistrations();
    if (devices.empty() && replyAccountHasDevices)
        SVX_LOG_ERROR(kLogCategory, "Broadcasting no devices for account %@ even though we have some",
                      m_uniqueID);
    if (platform::equalsIgnoringCase(m_service->identifier(), kNubraPairingService)) {
        const bool registered = isRegistered();
        const bool hasPrimary = primaryRegistration() != nullptr;
        const bool enabled = isEnabled();
        if (registered && hasPrimary && enabled) {
            SVX_LOG_DEFAULT(kLogCategory, "nubra pairing account is usable, updating device properties");
            m_environment->updateDevicePropertiesWithDevices(devices);
        } else {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "nubra pairing account is not usable, not updating device properties (registered: %@, "
                "primaryRegistration: %@, isEnabled: %@)",
                registered ? "YES" : "NO", hasPrimary ? "YES" : "NO", enabled ? "YES" : "NO");
        }
    }
    m_environment->broadcastAccountChange(SVXDAccountBroadcaster::ListenersIgnoringServiceListener,
                                          m_service->pushTopic(),
                                          "account:dependentDevicesUpdated:", m_uniqueID, Value(devices));
}

}  // namespace svx
