// The requests of the system's own pairing and sync agents: the initial and dembrisk sync notices,
// the sub-services a paired device uses, the paired device's info, the cloud-pairing UUID of a
// device and an account sync message from the paired device. Each is gated by an entitlement of
// its own; a refused caller is told nothing (the checks log why).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_sync.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/vennic_interface.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/requests/account_request_frame.h"
#include "daemon/requests/account_request_handler.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;
using platform::qlm::Invocation;
using platform::qlm::MessageContext;

constexpr const char* kLocalSetupLogCategory = "LocalSetup";
constexpr const char* kRegistrationLogCategory = "Registration";
constexpr const char* kCloudPairingLogCategory = "CloudPairing";
constexpr const char* kAccountSyncLogCategory = "AccountSync";
constexpr const char* kLocalPairingResponseCallback = "localPairingResponseForRequestID:withError:";

constexpr std::int64_t kPairingAddedSoundID = 1120;
constexpr std::int64_t kPairingRemovedSoundID = 1073;
constexpr const char* kPairingAlertMessage =
    "The cloud pairing of a device changed. If you did not expect this, please file a report and "
    "attach the output of the daemon's dump tool.";

// The info carries the paired device's keys and push token: only which keys it holds is logged.
Value keysOf(const Value::Dict& dict) {
    Value::Array keys;
    for (const auto& [key, value] : dict)
        keys.emplace_back(key);
    return Value(std::move(keys));
}

}  // namespace

bool SVXAccountRequestHandler::callerIsEntitled(const MessageContext& messageContext,
                                                std::string_view entitlement,
                                                const std::optional<std::string>& service) {
    // The block runs under the listener lock and only records the outcome.
    bool passed = false;
    m_daemon.validateListenerForLocalObject(
        SVXAccountRequestLocalObject(messageContext),
        [&](std::size_t index) { passed = m_daemon.clientAtIndex(index, service, entitlement, true); });
    return passed;
}

void SVXAccountRequestHandler::localSyncNotice(LocalSync notice, const Invocation& invocation,
                                               const MessageContext& messageContext) {
    const bool dembrisk = notice == LocalSync::DembriskStarted || notice == LocalSync::DembriskCompleted;
    const bool started = notice == LocalSync::InitialStarted || notice == LocalSync::DembriskStarted;
    if (dembrisk)
        SVX_LOG_DEFAULT(kLocalSetupLogCategory, "Dembrisk: %s services: %@", invocation.contextSelector(),
                        invocation.argument(0));
    else
        SVX_LOG_DEFAULT(kLocalSetupLogCategory, "Initial: %s services: %@", invocation.contextSelector(),
                        invocation.argument(0));
    if (!callerIsEntitled(messageContext, kSVXLocalPairingEntitlement, std::nullopt))
        return;
    // The flags are daemon-wide: the services select nothing.
    if (dembrisk)
        m_daemon.vennicInterface().setDembriskSyncInProgress(started);
    else
        m_daemon.vennicInterface().setInitialSyncInProgress(started);
    if (!dembrisk)
        return;
    const auto listener = m_daemon.listenerForLocalObject(SVXAccountRequestLocalObject(messageContext));
    if (!listener)
        return;  // gone since the check: nobody to answer
    // The request ID is the client's own object, handed back as it came.
    auto sent = listener->call(kLocalPairingResponseCallback, {invocation.argument(1), Value()});
    if (!sent)
        SVX_LOG_ERROR(kLocalSetupLogCategory, "Cannot send %s: %@", kLocalPairingResponseCallback,
                      sent.error());
}

void SVXAccountRequestHandler::updateSubServices(const Invocation& invocation,
                                                 const MessageContext& messageContext) {
    const auto service = SVXAccountRequestString(invocation, 1);
    const auto deviceUniqueID = SVXAccountRequestString(invocation, 2);
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "Updating sub services %@ for service %@ deviceUniqueID %@",
                    invocation.argument(0), invocation.argument(1), invocation.argument(2));
    if (!m_daemon.validateListenerForLocalObject(SVXAccountRequestLocalObject(messageContext),
                                                 kSVXSubServicesEntitlement, service))
        return;
    m_daemon.serviceController().updateSubServices(
        SVXAccountRequestStrings(invocation, 0).value_or(std::vector<std::string>{}), service.value_or(""),
        deviceUniqueID.value_or(""));
}

void SVXAccountRequestHandler::setPairedDeviceInfo(const Invocation& invocation,
                                                   const MessageContext& messageContext) {
    const Value::Dict info = SVXAccountRequestDict(invocation, 0);
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "Save paired device info: %@", keysOf(info));
    if (!m_daemon.validateListenerForLocalObject(SVXAccountRequestLocalObject(messageContext),
                                                 kSVXEncryptionKeysEntitlement))
        return;
    if (m_deviceHooks.setPairedDeviceInfo)
        m_deviceHooks.setPairedDeviceInfo(info);
    else
        (void)SVXPairingManager::sharedInstance().setPairedDeviceInfo(Value(info));
}

void SVXAccountRequestHandler::setLinkUUID(const Invocation& invocation,
                                           const MessageContext& messageContext) {
    const auto linkUUID = SVXAccountRequestString(invocation, 0);
    const auto deviceUniqueID = SVXAccountRequestString(invocation, 1).value_or("");
    const auto service = SVXAccountRequestString(invocation, 2);
    if (!callerIsEntitled(messageContext, kSVXDeviceUUIDEntitlement, service))
        return;

    auto& accounts = m_accounts();
    const auto current = accounts.cloudPairedIDForDeviceID(deviceUniqueID);
    const Value newValue = linkUUID ? Value(*linkUUID) : Value();
    const Value currentValue = current ? Value(*current) : Value();
    SVX_LOG_DEFAULT(kRegistrationLogCategory,
                    "Setting cloud pairing UUID %@ on device %@ (current %@) for service %@ from %@",
                    newValue, deviceUniqueID, currentValue, invocation.argument(2),
                    SVXAccountRequestLocalObject(messageContext));
    SVX_LOG_DEFAULT(kCloudPairingLogCategory,
                    " *** Cloud pairing detected setting BTUUID %@   on device ID: %@ **** (From: %@)",
                    newValue, deviceUniqueID, currentValue);

    // Noted even when nothing changes: the first unlock finishes what the lock held back.
    if (m_daemon.systemMonitor().isUnderFirstDataProtectionLock()) {
        m_daemon.setCloudPairingBeforeFirstUnlock(true);
        SVX_LOG_DEFAULT(kCloudPairingLogCategory, " => Noting it was before first unlock");
    }
    if (current && linkUUID && platform::equalsIgnoringCase(*current, *linkUUID)) {
        SVX_LOG_DEFAULT(kRegistrationLogCategory, " => Ignoring, no change");
        SVX_LOG_DEFAULT(kCloudPairingLogCategory, " => Ignoring, no change");
        return;
    }

    const bool removed = !linkUUID || linkUUID->empty();
    const bool internal = m_deviceHooks.isInternalInstall
                              ? m_deviceHooks.isInternalInstall()
                              : platform::DeviceSupport::shared().isInternalInstall();
    if (internal) {
        const auto properties = accounts.propertiesForDeviceWithUniqueID(deviceUniqueID);
        SVX_LOG_DEFAULT(kCloudPairingLogCategory, "   => Device properties: %@",
                        properties ? platform::redactedForLog(*properties) : Value());
        const std::string_view title = removed ? "Nubra Pairing Removed" : "Nubra Pairing Added";
        const std::int64_t soundID = removed ? kPairingRemovedSoundID : kPairingAddedSoundID;
        if (m_deviceHooks.postRegistrationAlert)
            m_deviceHooks.postRegistrationAlert(title, kPairingAlertMessage, soundID);
        else
            SVXPostRegistrationAlert(false, title, kPairingAlertMessage, soundID);
    }

    // An empty UUID takes the property away rather than storing an empty one.
    accounts.setLinkUUID(removed ? std::nullopt : linkUUID, deviceUniqueID);

    // Every accepted change gets its own reset; the block holds nothing of the request.
    std::function<void()> reset = m_deviceHooks.sendLurvaneReset;
    if (!reset)
        reset = [] { SVXHxqLinkManager::sharedInstance().sendReset(); };
    platform::Queue::main().asyncAfter(kLurvaneResetDelay, [reset = std::move(reset)] {
        SVX_LOG_DEFAULT(kCloudPairingLogCategory, "Sending lurvane reset to SVX clients");
        reset();
    });
}

void SVXAccountRequestHandler::incomingAccountSyncMessage(const Invocation& invocation,
                                                          const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kAccountSyncLogCategory, "Daemon received incoming account sync message");
    if (!m_daemon.validateListenerForLocalObject(SVXAccountRequestLocalObject(messageContext),
                                                 kSVXAccountSyncEntitlement))
        return;
    const Value::Dict message = SVXAccountRequestDict(invocation, 0);
    if (m_deviceHooks.incomingAccountSyncMessage)
        m_deviceHooks.incomingAccountSyncMessage(message);
    else
        SVXAccountSync::sharedInstance().incomingSyncMessage(message);
}

void SVXAccountRequestHandler::addDeviceRequests() {
    const auto notice = [](LocalSync which) {
        return [which](SVXAccountRequestHandler& self, const Invocation& invocation,
                       const MessageContext& context) { self.localSyncNotice(which, invocation, context); };
    };
    add("initialLocalSyncStartedForServices:", notice(LocalSync::InitialStarted));
    add("initialLocalSyncCompletedForServices:", notice(LocalSync::InitialCompleted));
    add("dembriskSyncStartedForServices:requestID:", notice(LocalSync::DembriskStarted));
    add("dembriskSyncCompletedForServices:requestID:", notice(LocalSync::DembriskCompleted));
    add("updateSubServices:forService:deviceUniqueID:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.updateSubServices(invocation, context);
        });
    add("setPairedDeviceInfo:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.setPairedDeviceInfo(invocation, context);
        });
    add("setLinkUUID:onDeviceWithUniqueID:forService:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.setLinkUUID(invocation, context);
        });
    add("incomingAccountSyncMessage:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.incomingAccountSyncMessage(invocation, context);
        });
}

}  // namespace svx
