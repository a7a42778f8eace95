#include "daemon/requests/pairing_request_handler.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/quick_switch_helper.h"
#include "daemon/requests/account_request_frame.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;
using platform::qlm::Invocation;
using platform::qlm::MessageContext;

constexpr const char* kLogSubsystem = "Registration";
constexpr const char* kTransportLogSubsystem = "com.orvale.sorvex.transport";
constexpr const char* kLogCategory = "WatchPairing";
constexpr const char* kDaemonLogCategory = "SVXDaemon";
constexpr const char* kNotEntitledWarning = "Process is not entitled for local pairing.";
constexpr const char* kResponseCallback = "localPairingResponseForRequestID:withError:";
constexpr const char* kListResponseCallback = "localPairingResponseForRequestID:withError:pairedDevices:";
// The services whose queued broadcasts go when a device is unpaired: those of the local link.
constexpr std::uint32_t kLocalAdHocServiceType = 2;

#define SVX_PAIRING_LOG(fmt, ...) \
    SVX_LOG_WITH(kLogSubsystem, kLogCategory, platform::LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_PAIRING_WARN(fmt, ...) \
    SVX_LOG_WITH(kLogSubsystem, kLogCategory, platform::LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__)
// Lines that the transport log, where the local link's life is followed, carries as well.
#define SVX_PAIRING_AND_TRANSPORT_LOG(fmt, ...)                                         \
    do {                                                                                \
        SVX_PAIRING_LOG(fmt __VA_OPT__(, ) __VA_ARGS__);                                \
        SVX_LOG_WITH(kTransportLogSubsystem, kLogCategory, platform::LogLevel::Default, \
                     fmt __VA_OPT__(, ) __VA_ARGS__);                                   \
    } while (0)

// The kernel trace points of the add: the device's trace facility has no Linux counterpart, so
// marking a step does nothing. The codes stay so that the steps keep their names.
enum TracePoint : std::uint32_t {
    kTraceLocalSetupStartAccounts = 0x2B090004,
    kTraceLocalSetupStartedAccounts = 0x2B090008,
    kTraceLocalSetupTellLinks = 0x2B090000,
    kTraceAddToLocalLink = 0x2B09001C,
    kTraceAddPairedDevice = 0x2B090020,
    kTraceAddedPairedDevice = 0x2B090024,
    kTraceAddedToLocalLink = 0x2B090028,
    kTraceAnswer = 0x2B09002C,
};
void trace(TracePoint) {}

Value optionalValue(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

Value errorValue(const std::optional<platform::Error>& error) {
    return error ? error->toValue() : Value();
}

platform::Error localPairingError(std::int64_t code) {
    return platform::Error(SVXLocalPairingErrorDomain, code);
}

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

using DeviceRequest = void (SVXPairingRequestHandler::*)(const std::optional<std::string>&,
                                                         const std::optional<std::string>&,
                                                         const MessageContext&);

// The requests by selector. Those without a request ID call their counterpart with none (and with
// no Bluetooth UUID when they take none).
using RequestTable =
    std::map<std::string_view,
             std::function<void(SVXPairingRequestHandler&, const Invocation&, const MessageContext&)>>;

RequestTable makeRequestTable() {
    using Handler = SVXPairingRequestHandler;
    const auto withID = [](DeviceRequest request) {
        return [request](Handler& self, const Invocation& invocation, const MessageContext& context) {
            (self.*request)(SVXAccountRequestString(invocation, 0), SVXAccountRequestString(invocation, 1),
                            context);
        };
    };
    const auto withUUID = [](DeviceRequest request) {
        return [request](Handler& self, const Invocation& invocation, const MessageContext& context) {
            (self.*request)(SVXAccountRequestString(invocation, 0), std::nullopt, context);
        };
    };
    const auto withNothing = [](DeviceRequest request) {
        return [request](Handler& self, const Invocation&, const MessageContext& context) {
            (self.*request)(std::nullopt, std::nullopt, context);
        };
    };
    const auto classifiers = [](const Invocation& invocation, std::size_t index) {
        return SVXAccountRequestStrings(invocation, index).value_or(std::vector<std::string>{});
    };
    return {
        // Accepted and ignored.
        {"startLocalSetup", [](Handler&, const Invocation&, const MessageContext&) {}},
        {"addPairedDeviceWithID:requestID:", withID(&Handler::addPairedDeviceWithID)},
        {"addPairedDevice:", withUUID(&Handler::addPairedDeviceWithID)},
        {"connectPairedDeviceWithID:requestID:", withID(&Handler::connectPairedDeviceWithID)},
        {"connectPairedDevice:", withUUID(&Handler::connectPairedDeviceWithID)},
        {"setupCompletedForPairedDeviceWithID:requestID:",
         withID(&Handler::setupCompletedForPairedDeviceWithID)},
        {"localSetupCompleted", withNothing(&Handler::setupCompletedForPairedDeviceWithID)},
        {"switchActivePairedDeviceWithID:requestID:", withID(&Handler::switchActivePairedDeviceWithID)},
        {"deletePairedDeviceWithID:requestID:", withID(&Handler::deletePairedDeviceWithID)},
        {"deletePairedDevice:", withUUID(&Handler::deletePairedDeviceWithID)},
        {"unpairStartForDeviceWithID:requestID:", withID(&Handler::unpairStartForDeviceWithID)},
        {"localSetupUnpairStart", withNothing(&Handler::unpairStartForDeviceWithID)},
        {"stopLocalPairingForDeviceWithID:requestID:", withID(&Handler::stopLocalPairingForDeviceWithID)},
        {"stopLocalSetup", withNothing(&Handler::stopLocalPairingForDeviceWithID)},
        {"unpairDeviceWithID:requestID:", withID(&Handler::unpairDeviceWithID)},
        {"localSetupUnpair", withNothing(&Handler::unpairDeviceWithID)},
        {"dropAllMessagesWithoutAnyAllowedClassifierForDevice:requestID:",
         withID(&Handler::dropAllMessagesWithoutAnyAllowedClassifierForDevice)},
        {"dropAllMessagesWithoutAnyAllowedClassifier",
         withNothing(&Handler::dropAllMessagesWithoutAnyAllowedClassifierForDevice)},
        {"setAllowedTrafficClassifiersForDevice:classifiers:requestID:",
         [classifiers](Handler& self, const Invocation& invocation, const MessageContext& context) {
             self.setAllowedTrafficClassifiersForDevice(SVXAccountRequestString(invocation, 0),
                                                        classifiers(invocation, 1),
                                                        SVXAccountRequestString(invocation, 2), context);
         }},
        {"setAllowedTrafficClasses:",
         [classifiers](Handler& self, const Invocation& invocation, const MessageContext& context) {
             self.setAllowedTrafficClassifiersForDevice(std::nullopt, classifiers(invocation, 0),
                                                        std::nullopt, context);
         }},
        {"getPairingDevicesWithRequestID:",
         [](Handler& self, const Invocation& invocation, const MessageContext& context) {
             self.getPairingDevicesWithRequestID(SVXAccountRequestString(invocation, 0), context);
         }},
        {"getPairedDevicesWithRequestID:",
         [](Handler& self, const Invocation& invocation, const MessageContext& context) {
             self.getPairedDevicesWithRequestID(SVXAccountRequestString(invocation, 0), context);
         }},
        {"getLocalDeviceInfo",
         [](Handler& self, const Invocation&, const MessageContext& context) {
             self.getLocalDeviceInfoWithMessageContext(context);
         }},
        {"getPairedDeviceInfo",
         [](Handler& self, const Invocation&, const MessageContext& context) {
             self.getPairedDeviceInfoWithMessageContext(context);
         }},
    };
}

const RequestTable& requests() {
    static const RequestTable table = makeRequestTable();
    return table;
}

}  // namespace

SVXPairingRequestHandler::Collaborators SVXPairingRequestHandler::sharedCollaborators() {
    return {
        .pairingManager = []() -> SVXPairingManager& { return SVXPairingManager::sharedInstance(); },
        .quickSwitchHelper = []() -> SVXQuickSwitchHelper& { return SVXQuickSwitchHelper::sharedInstance(); },
        .addUTunPeer =
            [](const std::string& uniqueID, const std::string& hzquuid) {
                SVXUTunDeliveryController::sharedInstance().addUTunPeerWithDeviceUniqueID(uniqueID, hzquuid);
            },
        .prepareForQuickSwitch = [] { SVXUTunDeliveryController::sharedInstance().prepareForQuickSwitch(); },
        .localSetupStarted = [] { SVXUTunDeliveryController::sharedInstance().localSetupStarted(); },
        .localSetupCompleted = [] { SVXUTunDeliveryController::sharedInstance().localSetupCompleted(); },
        .defaultPeerUnpairStart =
            [] { SVXUTunDeliveryController::sharedInstance().defaultPeerUnpairStart(); },
        .defaultPeerDropDisallowedMessages =
            [] { SVXUTunDeliveryController::sharedInstance().defaultPeerDropDisallowedMessages(); },
        .setAllowedTrafficClasses =
            [](std::set<std::string> classes) {
                SVXUTunDeliveryController::sharedInstance().setAllowedTrafficClasses(std::move(classes));
            },
        .startLocalLinkSetup = [] { SVXUTunController::sharedInstance().startLocalSetup(); },
        .addPairedDeviceToLocalLink =
            [](const std::string& hzquuid) { SVXUTunController::sharedInstance().addPairedDevice(hzquuid); },
        .connectPairedDevice =
            [](const OptionalString& hzquuid) {
                SVXUTunController::sharedInstance().connectPairedDevice(hzquuid.value_or(""));
            },
        .deletePairedDeviceFromLocalLink =
            [](const OptionalString& hzquuid) {
                SVXUTunController::sharedInstance().deletePairedDevice(hzquuid);
            },
        .obliterateConnectionInfo = [] { SVXUTunController::sharedInstance().obliterateConnectionInfo(); },
        .startLocalSetupOfAccounts = [] { SVXDAccountController::sharedInstance().startLocalSetup(); },
        .stopLocalSetupOfAccounts = [] { SVXDAccountController::sharedInstance().stopLocalSetup(); },
        .failMessagesForUnpairedDevice =
            [](const std::string& deviceUniqueID) {
                SVXDaemonMessageHandler::sharedInstance().failMessagesForUnpairedDeviceWithUniqueID(
                    deviceUniqueID);
            },
        .processDisallowedMessages =
            [] { SVXDaemonMessageHandler::sharedInstance().processDisallowedMessages(); },
    };
}

SVXPairingRequestHandler::SVXPairingRequestHandler(SVXDaemon& daemon, Collaborators collaborators)
    : m_daemon(daemon), m_collaborators(std::move(collaborators)) {}

bool SVXPairingRequestHandler::handles(std::string_view selector) {
    return requests().contains(selector);
}

void SVXPairingRequestHandler::handleRequest(const Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXPairingRequestHandler::handleRequest(const Invocation& invocation,
                                             const MessageContext& messageContext) {
    const auto& table = requests();
    const auto entry = table.find(invocation.selector());
    if (entry == table.end())
        return;
    // The pairing manager changes on the main thread only; a request sent with a priority arrives
    // on that priority's queue.
    if (!platform::Queue::main().isCurrent()) {
        platform::Queue::main().async([self = shared_from_this(), invocation, messageContext] {
            self->handleRequest(invocation, messageContext);
        });
        return;
    }
    entry->second(*this, invocation, messageContext);
}

// ----- entitlement and answers --------------------------------------------------------------------

bool SVXPairingRequestHandler::validateListenerForLocalPairingWithMessageContext(
    const MessageContext& messageContext, std::optional<platform::Error>* error) {
    std::optional<platform::Error> refusal;
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXLocalPairingAPIEntitlement)) {
        SVX_PAIRING_WARN("%s", kNotEntitledWarning);
        refusal = localPairingError(kSVXLocalPairingErrorNotEntitled);
    }
    const bool entitled = !refusal;
    if (error)
        *error = std::move(refusal);
    return entitled;
}

bool SVXPairingRequestHandler::validateListenerForDeviceInfo(const MessageContext& messageContext) {
    const auto localObject = messageContext.localObject().lock();
    if (m_daemon.validateListenerForLocalObject(localObject, kSVXLocalPairingAPIEntitlement) ||
        m_daemon.validateListenerForLocalObject(localObject, kSVXEncryptionKeysEntitlement))
        return true;
    SVX_PAIRING_WARN("%s", kNotEntitledWarning);
    return false;
}

void SVXPairingRequestHandler::respondToRequestID(const OptionalString& requestID,
                                                  const MessageContext& messageContext,
                                                  const std::optional<platform::Error>& error) {
    const auto listener = m_daemon.listenerForLocalObject(messageContext.localObject().lock());
    if (!listener)
        return;
    if (auto sent = listener->call(kResponseCallback, {optionalValue(requestID), errorValue(error)}); !sent)
        SVX_PAIRING_WARN("Cannot send %s: %@", kResponseCallback, sent.error());
}

void SVXPairingRequestHandler::respondToRequestID(
    const OptionalString& requestID, const MessageContext& messageContext,
    const std::optional<platform::Error>& error,
    const std::optional<std::vector<std::string>>& pairedDevices) {
    const auto listener = m_daemon.listenerForLocalObject(messageContext.localObject().lock());
    if (!listener)
        return;
    const Value devices =
        pairedDevices ? Value(Value::Array(pairedDevices->begin(), pairedDevices->end())) : Value();
    if (auto sent =
            listener->call(kListResponseCallback, {optionalValue(requestID), errorValue(error), devices});
        !sent)
        SVX_PAIRING_WARN("Cannot send %s: %@", kListResponseCallback, sent.error());
}

bool SVXPairingRequestHandler::beginDeviceRequest(const char* name, const OptionalString& hzquuid,
                                                  const OptionalString& requestID,
                                                  const MessageContext& messageContext) {
    SVX_PAIRING_LOG("(Daemon) %s (hzquuid: %@)   (requestID: %@)   (localObject %@)", name,
                    optionalValue(hzquuid), optionalValue(requestID), messageContext.localObject().lock());
    std::optional<platform::Error> error;
    if (validateListenerForLocalPairingWithMessageContext(messageContext, &error))
        return true;
    respondToRequestID(requestID, messageContext, error);
    return false;
}

// ----- the device requests ------------------------------------------------------------------------

void SVXPairingRequestHandler::addPairedDeviceWithID(const OptionalString& hzquuid,
                                                     const OptionalString& requestID,
                                                     const MessageContext& messageContext) {
    if (!beginDeviceRequest("addPairedDevice", hzquuid, requestID, messageContext))
        return;
    if (isEmpty(hzquuid)) {
        respondToRequestID(requestID, messageContext, localPairingError(kSVXLocalPairingErrorNoHzqUUID));
        return;
    }
    if (isEmpty(requestID)) {
        respondToRequestID(requestID, messageContext, localPairingError(kSVXLocalPairingErrorNoRequestID));
        return;
    }
    const auto active = m_collaborators.pairingManager().pairedDeviceUUIDString();
    if (!isEmpty(active) && !platform::equalsIgnoringCase(*active, *hzquuid)) {
        SVX_PAIRING_LOG(
            "(Daemon) Reset communication with currently active paired device before adding a new paired "
            "device: "
            "%@",
            *active);
        m_collaborators.quickSwitchHelper().resetCommunicationStateBeforeQuickSwitchWithCompletionBlock(
            [self = shared_from_this(), hzquuid = *hzquuid, requestID,
             messageContext](const std::optional<platform::Error>& error) {
                self->continueAddingPairedDevice(hzquuid, requestID, messageContext, error);
            });
        return;
    }
    SVX_PAIRING_LOG(
        "(Daemon) Told to add a paired device but there is no need to reset communication with the currently "
        "active paired device.");
    continueAddingPairedDevice(*hzquuid, requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::continueAddingPairedDevice(const std::string& hzquuid,
                                                          const OptionalString& requestID,
                                                          const MessageContext& messageContext,
                                                          const std::optional<platform::Error>& error) {
    if (error) {
        respondToRequestID(requestID, messageContext, error);
        return;
    }
    m_collaborators.addUTunPeer(platform::SVXDeviceDefaultPairedDeviceUniqueID, hzquuid);
    m_collaborators.prepareForQuickSwitch();

    trace(kTraceAddPairedDevice);
    const bool added = m_collaborators.pairingManager().addLocalPairedDevice(hzquuid);
    trace(kTraceAddedPairedDevice);

    trace(kTraceLocalSetupStartAccounts);
    m_collaborators.startLocalSetupOfAccounts();
    trace(kTraceLocalSetupStartedAccounts);

    trace(kTraceLocalSetupTellLinks);
    m_collaborators.localSetupStarted();
    m_collaborators.startLocalLinkSetup();

    SVX_PAIRING_AND_TRANSPORT_LOG("(Daemon) Told to add a paired device %@", hzquuid);
    trace(kTraceAddToLocalLink);
    m_collaborators.addPairedDeviceToLocalLink(hzquuid);
    trace(kTraceAddedToLocalLink);

    if (const auto caller =
            m_daemon.broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
        !caller.isNil()) {
        SVX_PAIRING_AND_TRANSPORT_LOG("(Daemon) Notifying client paired device added: %@", yesNo(added));
        (void)caller.call("device:pairingAdded:", {Value(hzquuid), Value(added)});
    }
    // A refused add is not the request's error: the client learnt of it above.
    trace(kTraceAnswer);
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::connectPairedDeviceWithID(const OptionalString& hzquuid,
                                                         const OptionalString& requestID,
                                                         const MessageContext& messageContext) {
    if (!beginDeviceRequest("connectPairedDevice", hzquuid, requestID, messageContext))
        return;
    m_collaborators.connectPairedDevice(hzquuid);
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::setupCompletedForPairedDeviceWithID(const OptionalString& hzquuid,
                                                                   const OptionalString& requestID,
                                                                   const MessageContext& messageContext) {
    if (!beginDeviceRequest("setupCompletedForPairedDevice", hzquuid, requestID, messageContext))
        return;
    m_collaborators.localSetupCompleted();
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::switchActivePairedDeviceWithID(const OptionalString& hzquuid,
                                                              const OptionalString& requestID,
                                                              const MessageContext& messageContext) {
    if (!beginDeviceRequest("switchActivePairedDevice", hzquuid, requestID, messageContext))
        return;
    // Every client hears of the new active device, not only the one that asked.
    m_collaborators.quickSwitchHelper().initiateQuickSwitchToDeviceWithHzqUUID(
        hzquuid.value_or(""), m_daemon.broadcasterWithMessageContext(std::nullopt),
        [self = shared_from_this(), requestID, messageContext](const std::optional<platform::Error>& error) {
            self->respondToRequestID(requestID, messageContext, error);
        });
}

void SVXPairingRequestHandler::deletePairedDeviceWithID(const OptionalString& hzquuid,
                                                        const OptionalString& requestID,
                                                        const MessageContext& messageContext) {
    if (!beginDeviceRequest("deletePairedDevice", hzquuid, requestID, messageContext))
        return;
    m_collaborators.deletePairedDeviceFromLocalLink(hzquuid);
    const bool deleted = m_collaborators.pairingManager().removeLocalPairedDevice(hzquuid.value_or(""));
    if (const auto caller =
            m_daemon.broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
        !caller.isNil()) {
        SVX_LOG_WITH(kLogSubsystem, kDaemonLogCategory, platform::LogLevel::Default,
                     "Notifying client paired device deleted: %@", yesNo(deleted));
        SVX_LOG_WITH(kTransportLogSubsystem, kDaemonLogCategory, platform::LogLevel::Default,
                     "Notifying client paired device deleted: %@", yesNo(deleted));
        (void)caller.call("device:pairingDeleted:", {optionalValue(hzquuid), Value(deleted)});
    }
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::unpairStartForDeviceWithID(const OptionalString& hzquuid,
                                                          const OptionalString& requestID,
                                                          const MessageContext& messageContext) {
    if (!beginDeviceRequest("unpairStartForDevice", hzquuid, requestID, messageContext))
        return;
    m_collaborators.defaultPeerUnpairStart();
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::stopLocalPairingForDeviceWithID(const OptionalString& hzquuid,
                                                               const OptionalString& requestID,
                                                               const MessageContext& messageContext) {
    if (!beginDeviceRequest("stopLocalPairingForDevice", hzquuid, requestID, messageContext))
        return;
    m_collaborators.obliterateConnectionInfo();
    auto& pairing = m_collaborators.pairingManager();
    (void)pairing.removeLocalPairedDevice(hzquuid.value_or(""));
    if (!pairing.isCurrentDevicePairedOrPairing())
        m_collaborators.stopLocalSetupOfAccounts();
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::unpairDeviceWithID(const OptionalString& hzquuid,
                                                  const OptionalString& requestID,
                                                  const MessageContext& messageContext) {
    if (!beginDeviceRequest("unpairDevice", hzquuid, requestID, messageContext))
        return;
    auto& pairing = m_collaborators.pairingManager();
    // Read before the removal: afterwards the device is known no more, and what waits for it
    // could not be told from what waits for another one.
    const OptionalString uniqueID =
        isEmpty(hzquuid) ? pairing.pairedDeviceUniqueID() : pairing.uniqueIDForHzqUUID(*hzquuid);
    m_collaborators.obliterateConnectionInfo();
    const bool removed = pairing.removeLocalPairedDevice(hzquuid.value_or(""));
    m_daemon.dropQueuedBroadcastsForServices(
        m_daemon.serviceController().allServicesWithAdHocServiceType(kLocalAdHocServiceType));
    if (!removed)
        // Without a UUID, or with one of no paired device, the device stays: its messages may
        // still reach it.
        SVX_PAIRING_LOG("(Daemon) unpairDevice: nothing removed for (hzquuid: %@), no stored message fails",
                        optionalValue(hzquuid));
    else if (!isEmpty(uniqueID))
        m_collaborators.failMessagesForUnpairedDevice(*uniqueID);
    else
        // A device that never completed its pairing has no unique ID: nothing was addressed to it.
        SVX_PAIRING_LOG(
            "(Daemon) unpairDevice: no unique ID for (hzquuid: %@), no stored message waits for it",
            optionalValue(hzquuid));
    respondToRequestID(requestID, messageContext, std::nullopt);
}

void SVXPairingRequestHandler::dropAllMessagesWithoutAnyAllowedClassifierForDevice(
    const OptionalString& deviceID, const OptionalString& requestID, const MessageContext& messageContext) {
    SVX_PAIRING_AND_TRANSPORT_LOG(
        "(Daemon) dropAllMessagesWithoutAnyAllowedClassifierForDevice (device ID: %@)   (requestID: %@)   "
        "(localObject %@)",
        optionalValue(deviceID), optionalValue(requestID), messageContext.localObject().lock());
    std::optional<platform::Error> error;
    if (validateListenerForLocalPairingWithMessageContext(messageContext, &error)) {
        m_collaborators.defaultPeerDropDisallowedMessages();
        m_collaborators.processDisallowedMessages();
    }
    respondToRequestID(requestID, messageContext, error);
}

void SVXPairingRequestHandler::setAllowedTrafficClassifiersForDevice(
    const OptionalString& deviceID, const std::vector<std::string>& classifiers,
    const OptionalString& requestID, const MessageContext& messageContext) {
    SVX_PAIRING_LOG(
        "(Daemon) setAllowedTrafficClassifiersForDevice (device ID: %@)   (classifiers: %@)   (requestID: "
        "%@)   "
        "(localObject %@)",
        optionalValue(deviceID), Value(Value::Array(classifiers.begin(), classifiers.end())),
        optionalValue(requestID), messageContext.localObject().lock());
    std::optional<platform::Error> error;
    if (m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                kSVXAllowedTrafficClasses)) {
        m_collaborators.setAllowedTrafficClasses(
            std::set<std::string>(classifiers.begin(), classifiers.end()));
    } else {
        SVX_PAIRING_WARN("Process is not entitled for setting the allowed traffic classifiers.");
        error = localPairingError(kSVXLocalPairingErrorNotEntitled);
    }
    respondToRequestID(requestID, messageContext, error);
}

// ----- lists ----------------------------------------------------------------------------------------

std::vector<std::string> SVXPairingRequestHandler::sortedArrayFromHzqUUIDSet(
    const std::set<std::string>& hzquuids) {
    std::vector<std::string> sorted(hzquuids.begin(), hzquuids.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    });
    return sorted;
}

void SVXPairingRequestHandler::respondWithDeviceList(const char* name, const OptionalString& requestID,
                                                     const MessageContext& messageContext,
                                                     const std::function<std::set<std::string>()>& hzquuids) {
    SVX_PAIRING_LOG("(Daemon) %s (requestID: %@)   (localObject %@)", name, optionalValue(requestID),
                    messageContext.localObject().lock());
    std::optional<platform::Error> error;
    std::optional<std::vector<std::string>> list;
    if (validateListenerForLocalPairingWithMessageContext(messageContext, &error)) {
        list = sortedArrayFromHzqUUIDSet(hzquuids());
        SVX_PAIRING_LOG("(Daemon) %s requestID %@ yielded HzqUUIDs: %@", name, optionalValue(requestID),
                        Value(Value::Array(list->begin(), list->end())));
    }
    respondToRequestID(requestID, messageContext, error, list);
}

void SVXPairingRequestHandler::getPairingDevicesWithRequestID(const OptionalString& requestID,
                                                              const MessageContext& messageContext) {
    respondWithDeviceList("getPairingDevices", requestID, messageContext,
                          [this] { return m_collaborators.pairingManager().hzquuidsOfPairingDevices(); });
}

void SVXPairingRequestHandler::getPairedDevicesWithRequestID(const OptionalString& requestID,
                                                             const MessageContext& messageContext) {
    respondWithDeviceList("getPairedDevices", requestID, messageContext,
                          [this] { return m_collaborators.pairingManager().hzquuidsOfPairedDevices(); });
}

// ----- device info ----------------------------------------------------------------------------------

void SVXPairingRequestHandler::getLocalDeviceInfoWithMessageContext(const MessageContext& messageContext) {
    SVX_PAIRING_LOG("Processing local device info query...");
    if (!validateListenerForDeviceInfo(messageContext))
        return;
    m_collaborators.pairingManager().gatherLocalDeviceInfoWithCompletionBlock(
        [self = shared_from_this(), messageContext](const Value::Dict& localDevice) {
            SVX_PAIRING_AND_TRANSPORT_LOG("Responding to local device info query: %@",
                                          platform::redactedForLog(localDevice));
            const auto caller =
                self->m_daemon.broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
            if (caller.isNil())
                return;
            SVX_PAIRING_AND_TRANSPORT_LOG("Broadcasting local device info to client");
            (void)caller.call("localDeviceInfo:", {Value(localDevice)});
        });
}

void SVXPairingRequestHandler::getPairedDeviceInfoWithMessageContext(const MessageContext& messageContext) {
    if (!validateListenerForDeviceInfo(messageContext))
        return;
    const auto device = m_collaborators.pairingManager().pairedDevice();
    const Value info = device ? Value(*device) : Value();
    SVX_PAIRING_AND_TRANSPORT_LOG("Responding to paired device info query: %@",
                                  platform::redactedForLog(info));
    const auto caller =
        m_daemon.broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
    if (caller.isNil())
        return;
    SVX_PAIRING_AND_TRANSPORT_LOG("Broadcasting paired device info to client");
    (void)caller.call("pairedDeviceInfo:", {info});
}

}  // namespace svx
