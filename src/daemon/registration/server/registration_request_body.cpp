#include "daemon/registration/server/registration_request_body.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "daemon/identity/current_device.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/registration_message.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/push_identity.h"
#include "platform/text.h"

namespace svx {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;
using RegistrationList = std::vector<Registration>;

namespace {

constexpr const char* kLogCategory = "Registration";

// Topics of test builds; the server must never see them as sub-services.
constexpr std::array<const char*, 4> kTestTopics = {
    "com.orvale.private.zelkin.corvinettemporary",
    "com.orvale.private.zelkin.mediasvxtest",
    "com.orvale.private.zelkin.callhistorysynctemporary",
    "com.orvale.private.zelkin.musictemporary",
};

// A list of records for log lines: each record's description, which shows secrets only as present.
Value recordsForLog(const RegistrationList& records) {
    Value::Array out;
    for (const auto& record : records)
        out.emplace_back(record ? record->description() : std::string("(null)"));
    return Value(std::move(out));
}

const char* flag(bool on) {
    return on ? "1" : "0";
}

bool isTestTopic(const std::string& name) {
    return std::any_of(kTestTopics.begin(), kTestTopics.end(),
                       [&](const char* topic) { return platform::equalsIgnoringCase(name, topic); });
}

Value capabilities(const SVXOrvaleRegistration& record, std::int64_t protocolVersion) {
    return Value(Value::Dict{{"domain", SVXCapabilitiesDomainForServiceType(record.serviceType())},
                             {"version", protocolVersion},
                             {"flags", static_cast<unsigned long long>(kSVXRegistrationFlags)}});
}

Value::Array subServices(const SVXOrvaleRegistration& record) {
    Value::Array out;
    if (const auto& names = record.adHocServiceNames())
        for (const auto& name : *names)
            if (!isTestTopic(name))
                out.emplace_back(name);
    return out;
}

Value::Array urisOf(const SVXOrvaleRegistration& record, const std::string& service) {
    Value::Array out;
    if (record.registrationType() == kSVXOrvaleRegistrationTypeVqdID) {
        if (const auto emails = record.emailsToRegister())
            for (const auto& email : *emails) {
                const auto uri = SVXURIFromID(email);
                if (platform::equalsIgnoringCase(uri, kSVXServiceDefaultsSentinelAlias)) {
                    SVX_LOG_DEFAULT(kLogCategory, "Skipping sentinel: %@  for service: %@", uri, service);
                    continue;
                }
                SVX_LOG_DEFAULT(kLogCategory, "Adding URI: %@  for service: %@", uri, service);
                out.emplace_back(Value::Dict{{"uri", uri}});
            }
    } else if (record.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
        if (const auto& number = record.phoneNumber())
            out.emplace_back(Value::Dict{{"uri", SVXURIFromID(*number)}});
    }
    return out;
}

}  // namespace

std::string SVXURIFromID(std::string_view id) {
    if (id.find(':') != std::string_view::npos)
        return std::string(id);
    if (id.find('@') != std::string_view::npos)
        return "mailto:" + std::string(id);
    return "tel:" + std::string(id);
}

int SVXIDTypeOfID(std::string_view id) {
    const auto startsWith = [&](std::string_view prefix) {
        return id.size() >= prefix.size() &&
               platform::equalsIgnoringCase(id.substr(0, prefix.size()), prefix);
    };
    if (startsWith("tel:") || startsWith("P:"))
        return 0;
    if (startsWith("mailto:") || startsWith("D:"))
        return 1;
    if (id.find('@') != std::string_view::npos)
        return 1;
    if (!id.empty() && id.front() == '+')
        return 0;
    return -1;
}

SVXRegistrationDeviceValues SVXRegistrationDefaultDeviceValues() {
    auto& support = platform::DeviceSupport::shared();
    return {.model = support.model(),
            .productName = support.productName(),
            .productVersion = support.productVersion(),
            .productBuildVersion = support.productBuildVersion(),
            .deviceName = support.deviceName(),
            .deviceColor = support.deviceColor(),
            .enclosureColor = support.enclosureColor(),
            .deviceIdentifier = SVXCurrentDevice::sharedInstance().deviceIdentifier(),
            .supportsSMS = support.supportsSMS(),
            .supportsMMS = support.supportsMMS(),
            .supportsWendry = support.supportsWendry(),
            .supportsTethering = support.supportsTethering(),
            .isTelephonyDevice = support.isTelephonyDevice(),
            .SIMInserted = support.SIMInserted(),
            .requiresSIMInserted = platform::MobileNetworkManager::shared().requiresSIMInserted(),
            .deviceType = support.deviceType(),
            .now = platform::Clock::now().secondsSinceReferenceDate};
}

SVXRegistrationKeyValues SVXRegistrationDefaultKeyValues() {
    auto& keys = SVXOrvaleRegistrationKeyManager::sharedInstance();
    return {.publicData = keys.publicObrelleDataToRegister(),
            .keyPairSignature = keys.keyPairSignature(),
            .identityPrivateKey = keys.identityPrivateKey().value_or(Value::Data{}),
            .identityPublicKey = keys.identityPublicKey().value_or(Value::Data{})};
}

Value::Dict SVXRegistrationRequestBody::privateDeviceData(const SVXRegistrationDeviceValues& device) {
    Value::Dict out{
        {SVXPrivateDeviceDataVersion, std::to_string(kSVXPrivateDeviceDataVersion)},
        {SVXPrivateDeviceDataSupportsWendry, flag(device.supportsWendry)},
        {SVXPrivateDeviceDataSupportsTethering, flag(device.supportsTethering)},
        {SVXPrivateDeviceDataSupportsSMSRelay, flag(device.supportsSMS)},
        {SVXPrivateDeviceDataSupportsMMSRelay, flag(device.supportsMMS)},
        {SVXPrivateDeviceDataSupportsPhoneCalls, flag(device.isTelephonyDevice)},
    };
    const auto putIfPresent = [&out](const char* key, const std::optional<std::string>& value) {
        if (value && !value->empty())
            out[key] = *value;
    };
    putIfPresent(SVXPrivateDeviceDataProductBuildVersion, device.productBuildVersion);
    putIfPresent(SVXPrivateDeviceDataProductName, device.productName);
    putIfPresent(SVXPrivateDeviceDataProductVersion, device.productVersion);
    putIfPresent(SVXPrivateDeviceDataUniqueID, device.deviceIdentifier);
    char date[64];
    std::snprintf(date, sizeof date, "%.6f", device.now);
    out[SVXPrivateDeviceDataRegistrationDate] = std::string(date);
    putIfPresent(SVXPrivateDeviceDataColor, device.deviceColor);
    putIfPresent(SVXPrivateDeviceDataEnclosureColor, device.enclosureColor);
    return out;
}

SVXRegistrationRequestBody::Result SVXRegistrationRequestBody::build(
    const RegistrationList& records, const SVXRegistrationDeviceValues& device,
    const SVXRegistrationKeyValues& keys) {
    Result result;
    // Keyed by service identifier; the server does not care about the order of services.
    std::map<std::string, Value::Dict> services;
    for (const auto& record : records) {
        if (!record)
            continue;
        if (!record->authenticationCert() || !record->svxUserID()) {
            SVX_LOG_DEFAULT(kLogCategory, "   => Skipping, we have no auth user ID or cert: %@", record);
            result.dropped.push_back(record);
            continue;
        }
        if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber && !device.SIMInserted &&
            device.requiresSIMInserted) {
            SVX_LOG_DEFAULT(kLogCategory, "   => Skipping, we have no sim present, and we require it: %@",
                            record);
            result.dropped.push_back(record);
            continue;
        }
        result.authenticated = true;
        const auto& serviceType = record->serviceType();
        const auto service = SVXServiceIdentifierForServiceType(serviceType);

        std::int64_t protocolVersion = kSVXZelkinProtocolVersion;
        std::optional<Value::Dict> clientData;
        if (SVXIsVistroRegistrationServiceType(serviceType) ||
            SVXIsCallingRegistrationServiceType(serviceType)) {
            protocolVersion = kSVXInvitationProtocolVersion;
        } else {
            if (keys.publicData) {
                clientData = Value::Dict{{SVXIdentityClientInfoName, *keys.publicData},
                                         {SVXIdentityClientInfoVersion, kSVXIdentityVersion},
                                         {SVXRegistrationPropertyShowPeerErrors, true}};
            } else {
                SVX_LOG_ERROR(kLogCategory, "No public key pulled from publicObrelleData!");
            }
            if (SVXIsQuilloRegistrationServiceType(serviceType)) {
                protocolVersion = kSVXQuilloProtocolVersion;
                if (!clientData)
                    clientData.emplace();
                (*clientData)[SVXRegistrationPropertySupportsInlineAttachments] = true;
                (*clientData)[SVXRegistrationPropertySupportsKeepReceipts] = true;
                (*clientData)[SVXRegistrationPropertySupportsLocationSharing] = true;
                (*clientData)[SVXRegistrationPropertySupportsMediaV2] = true;
                (*clientData)[SVXRegistrationPropertyOptionallyReceiveTypingIndicator] =
                    device.deviceType == 1 ? 0 : 1;
            }
        }

        auto found = services.find(service);
        if (found == services.end()) {
            found = services
                        .emplace(service, Value::Dict{{"capabilities",
                                                       Value::Array{capabilities(*record, protocolVersion)}},
                                                      {"service", service},
                                                      {"sub-services", subServices(*record)}})
                        .first;
            record->setKeyPairSignature(keys.keyPairSignature);
        }
        record->setDeviceName(device.deviceName);
        auto& entry = found->second;
        if (!entry.contains("users"))
            entry["users"] = Value::Array{};
        Value::Array users = *entry["users"].asArray();

        const auto uris = urisOf(*record, service);
        const auto& userID = *record->svxUserID();
        bool phoneUser = false;
        bool accountUser = false;
        bool existing = false;
        for (const auto& user : users) {
            const auto* id = user["user-id"].asString();
            if (!id || id->empty())
                continue;
            const int type = SVXIDTypeOfID(*id);
            phoneUser = phoneUser || type == 0;
            accountUser = accountUser || type == 1;
            existing = existing || platform::equalsIgnoringCase(*id, userID);
        }
        Value::Dict user{{"user-id", userID}, {"uris", uris}};
        if (clientData)
            user["client-data"] = *clientData;

        bool conflicts = false;
        if (!existing) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "     already existing phone: %@         already existing orvaleID: %@",
                            phoneUser ? "YES" : "NO", accountUser ? "YES" : "NO");
            if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber && phoneUser) {
                conflicts = true;
                SVX_LOG_ERROR(kLogCategory,
                              "********* Not adding user dictionary, we already had another phone based "
                              "registration: %@  (registrations: %@)",
                              record, recordsForLog(records));
            } else if (record->registrationType() == kSVXOrvaleRegistrationTypeVqdID && accountUser) {
                conflicts = true;
                SVX_LOG_ERROR(kLogCategory,
                              "********* Not adding user dictionary, we already had another orvale ID based "
                              "registration: %@  (registrations: %@)",
                              record, recordsForLog(records));
            }
        }
        if (!conflicts &&
            (!uris.empty() || record->hasSentinel() || record->shouldRegisterUsingVqdHandle())) {
            if (existing) {
                SVX_LOG_DEFAULT(kLogCategory, "   ** Not adding user dictionary, already had one: %@  (%@)",
                                record, Value(users));
            } else {
                users.emplace_back(std::move(user));
            }
            result.sent.push_back(record);
        } else if (conflicts) {
            SVX_LOG_DEFAULT(kLogCategory, "   Failing registration for user dictionary: %@,  service: %@",
                            Value(user), service);
            result.failed.push_back({record, kSVXRegistrationErrorCancelled});
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "   Skipping user dictionary: %@, no URIs   for service: %@",
                            Value(user), service);
            result.failed.push_back({record, kSVXRegistrationErrorNoAliasesSet});
        }
        entry["users"] = std::move(users);
    }
    for (auto& [service, entry] : services)
        result.services.emplace_back(std::move(entry));
    return result;
}

void SVXRegistrationRequestBody::fill(SVXRegistrationMessage& message, const Result& result,
                                      const SVXRegistrationDeviceValues& device,
                                      const SVXRegistrationKeyValues& keys,
                                      const std::optional<platform::PushIdentity>& pushIdentity,
                                      const std::optional<Value::Data>& pushToken, std::string_view action) {
    for (const auto& record : result.sent)
        message.addAuthUserID(*record->svxUserID(), *record->authenticationCert(), keys.identityPrivateKey,
                              keys.identityPublicKey);
    if (!pushIdentity) {
        SVX_LOG_DEFAULT(kLogCategory, "  Missing push identity");
    } else {
        if (!pushIdentity->privateKey)
            SVX_LOG_DEFAULT(kLogCategory, "Failed to copy private key: %d", -1);
        if (!pushIdentity->certificate)
            SVX_LOG_DEFAULT(kLogCategory, "Failed to copy certificate: %d", -1);
        message.setPushPrivateKey(pushIdentity->privateKey);
        message.setPushCertificate(pushIdentity->certificate);
    }
    SVX_LOG_DEFAULT(kLogCategory, "   Services: %@ for register: %@", Value(result.services), action);
    message.setServices(result.services);
    message.setDeviceName(device.deviceName);
    message.setProtocolVersion(std::to_string(kSVXIDProtocolVersion));
    message.setPushToken(pushToken);
    message.setHardwareVersion(device.model);
    message.setOsVersion(device.productName + "," + device.productVersion + "," + device.productBuildVersion);
    message.setSoftwareVersion(device.productBuildVersion);
    message.setPrivateDeviceData(privateDeviceData(device));
    message.setTimeout(36000.0);
}

SVXOrvaleSVXRegistrationCenterRequestBuilder SVXMakeRegistrationRequestBuilder(
    SVXRegistrationRequestSources sources) {
    return [sources = std::move(sources)](SVXOrvaleSVXRegistrationCenter& center,
                                          std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations,
                                          bool isDeregister) -> std::shared_ptr<SVXRegistrationMessage> {
        RegistrationList records = registrations;
        const auto wanted =
            sources.registrationsToRegister
                ? sources.registrationsToRegister()
                : SVXOrvaleRegistrationController::sharedInstance().activeRegistrationsToRegister();
        if (wanted)
            for (const auto& record : *wanted)
                if (record && std::none_of(records.begin(), records.end(), [&](const Registration& each) {
                        return each && each->isEqual(record.get());
                    }))
                    records.push_back(record);
        const char* description = isDeregister ? "deregistration" : "registration";
        const char* action = isDeregister ? "deregister" : "register";
        const std::string actionID = platform::UUID::random().string();
        center.postRegistrationAlert(platform::format("Sending SVX %@", description), 0);
        const auto device =
            sources.deviceValues ? sources.deviceValues() : SVXRegistrationDefaultDeviceValues();
        const auto keys = sources.keys ? sources.keys() : SVXRegistrationDefaultKeyValues();
        const Value::Dict deviceData = SVXRegistrationRequestBody::privateDeviceData(device);

        // Records that can no longer send leave the lists before anything is built.
        const auto active = sources.activeRegistrations
                                ? sources.activeRegistrations()
                                : SVXOrvaleRegistrationController::sharedInstance().activeRegistrations();
        if (active)
            for (const auto& record : *active)
                if (record && !record->canSendRegistration())
                    center.removeFromRegistrationLists(record);
        if (const auto queued = center.queuedRegistrations())
            for (const auto& record : *queued)
                if (record && !record->canSendRegistration())
                    center.removeFromRegistrationLists(record);
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Will attempt to %@ using registrations: %@  active registrations: %@  (%@)  device data: %@",
            action, recordsForLog(records), active ? recordsForLog(*active) : Value(), actionID,
            Value(deviceData));
        auto result = SVXRegistrationRequestBody::build(records, device, keys);
        registrations = result.sent;
        // Left out silently: they leave the lists and wait for the next time they are asked for.
        for (const auto& record : result.dropped)
            center.removeFromRegistrationLists(record);
        for (const auto& failure : result.failed) {
            center.removeFromRegistrationLists(failure.record);
            center.notifyRegistrationFailure(failure.record, 1, failure.error, std::nullopt, std::nullopt);
        }
        if (!result.authenticated && !isDeregister) {
            SVX_LOG_DEFAULT(kLogCategory, "Not sending %@ we didn't have any authenticated registrations",
                            description);
            center.logState();
            return nullptr;
        }
        auto message = std::make_shared<SVXRegistrationMessage>();
        message->setActionID(actionID);
        const auto identity = sources.pushIdentity ? sources.pushIdentity()
                                                   : platform::PushIdentitySource::shared().copyIdentity();
        SVXRegistrationRequestBody::fill(*message, result, device, keys, identity, center.pushToken(),
                                         action);
        SVX_LOG_DEFAULT(kLogCategory, "Sending %@   (ID: %@ Environment: %@)", description, actionID,
                        platform::DeviceSupport::shared().deviceInformationString());
        const auto& powerEvent =
            sources.powerEvent ? sources.powerEvent : platform::PowerLog::processLogRegisteredEvent();
        if (powerEvent)
            powerEvent(kSVXRegistrationPowerLogAgent, kSVXRegistrationPowerLogEvent,
                       Value(Value::Dict{{"action", action}}), 0);
        return message;
    };
}

}  // namespace svx
