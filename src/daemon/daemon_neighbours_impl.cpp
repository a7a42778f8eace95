#include "daemon/daemon_neighbours_impl.h"

#include <atomic>
#include <mutex>

#include "daemon/accounts/device_account_environment.h"
#include "daemon/delivery/account_send_path.h"

#include "daemon/accounts/account.h"
// --- query ---
#include "daemon/core/daemon_grant_query_interface.h"
// --- end query ---
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_heartbeat_center.h"
#include "daemon/accounts/registration_push_manager.h"
#include "daemon/accounts/restrictions.h"
#include "daemon/accounts/self_alias.h"
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/data_protection_class.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/power_event_log.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/vennic_interface.h"
#include "daemon/daemon_local_delivery_delegate.h"
#include "daemon/daemon_pairing_collaborators.h"
#include "daemon/daemon_peer_id_queries.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/message_store_migrator.h"
#include "daemon/delivery/received_message_history.h"
#include "daemon/identity/current_device.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/id_status_query_controller.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/links/link_manager.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "daemon/messaging/push_storage_intake.h"
#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/quick_switch_helper.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_public_key_source.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center_requests_adapter.h"
#include "daemon/registration/server/request_class_table.h"
#include "daemon/requests/daemon_request_handlers.h"
#include "daemon/requests/request_account_lookup.h"
#include "daemon/sessions/relay_test_runner.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/clock.h"
#include "platform/halder_loopback.h"
#include "platform/password_manager.h"
#include "platform/push_connection.h"
#include "platform/queue.h"
// --- housekeeping ---
#include "daemon/core/daemon.h"
#include "platform/log.h"
// --- end housekeeping ---

namespace svx {

namespace {

// The subsystems a local-link connection reaches, all through their shared instances.
SVXUTunConnection::Collaborators SVXUTunConnectionProductionCollaborators() {
    SVXUTunConnection::Collaborators collaborators;
    collaborators.priorityQueues = []() -> SVXDaemonPriorityQueueController& {
        return SVXDaemonPriorityQueueController::sharedInstance();
    };
    collaborators.openSocketWithOptions = [](const platform::Value::Dict& options,
                                             std::shared_ptr<platform::Queue> queue,
                                             SVXUTunConnection::OpenSocketCompletion completion) {
        SVXUTunController::sharedInstance().openSocketWithOptions(options, std::move(queue),
                                                                  std::move(completion));
    };
    collaborators.closeSocketWithOptions = [](const platform::Value::Dict& options) {
        SVXUTunController::sharedInstance().closeSocketWithOptions(options);
    };
    collaborators.suspendSocketWithOptions = [](const platform::Value::Dict& options) {
        SVXUTunController::sharedInstance().suspendSocketWithOptions(options);
    };
    collaborators.resumeSocketWithOptions = [](const platform::Value::Dict& options) {
        SVXUTunController::sharedInstance().resumeSocketWithOptions(options);
    };
    collaborators.transportThread = [] { return SVXUTunController::sharedInstance().transportThread(); };
    collaborators.connectToPeer = [](const std::string& hzquuid) {
        SVXHxqLinkManager::sharedInstance().connectToPeer(hzquuid);
    };
    collaborators.noteDefaultDeviceActivity = [] {
        SVXPairingManager::sharedInstance().noteDefaultDeviceActivity();
    };
    // The delivery controller's switch ("DisableOTR"): with OTR off the local link encrypts the
    // default paired device's streams itself.
    collaborators.enableOTR = [] { return SVXUTunDeliveryController::sharedInstance().enableOTR(); };
    collaborators.pendingLurvanePeerID = [](const std::string& hzquuid) {
        return SVXUTunDeliveryController::sharedInstance().pendingLurvanePeerID(hzquuid);
    };
    collaborators.qldLogging = []() -> SVXQldLogging& { return SVXQldLogging::sharedInstance(); };
    collaborators.clearLocalLinkStats = [] { SVXUTunController::clearStats(); };
    collaborators.topicForStreamID = [](std::uint16_t streamID) {
        return SVXUTunDeliveryController::sharedInstance().topicForStreamID(streamID);
    };
    collaborators.currentDefaultDeviceLinkType = []() -> std::int64_t {
        const auto& linkManager = SVXUTunController::sharedInstance().linkManager();
        return linkManager ? static_cast<std::int64_t>(linkManager->currentDefaultDeviceLinkType()) : 0;
    };
    // --- message protection ---
    collaborators.otrIsSessionReady = [](const std::string& token) {
        return SVXOTRController::sharedInstance().isSessionReady(token);
    };
    collaborators.otrHasMessagableSession = [](const std::string& token) {
        return SVXOTRController::sharedInstance().hasMessagableOTRSessionForToken(token);
    };
    collaborators.otrSetSessionReady = [](const std::string& token) {
        SVXOTRController::sharedInstance().setSessionReady(token);
    };
    collaborators.otrStartNegotiation = [](const std::string& token, bool reset,
                                           std::function<void(std::int64_t)> errorHandler) {
        SVXOTRController::sharedInstance().startOTRNegotiationWithDeviceIfNeeded(
            platform::kSVXDefaultPairedDeviceID, token, reset, std::move(errorHandler));
    };
    collaborators.otrAddSessionBlock = [](std::uint8_t type, std::function<void(const std::string&)> block,
                                          std::int32_t priority) {
        SVXOTRController::sharedInstance().addOTRSessionBlock(type, std::move(block), priority);
    };
    collaborators.otrSetTestBlock = [](SVXOTRSessionInfo::TestBlock block, const std::string& token) {
        SVXOTRController::sharedInstance().setOTRTestBlockFromCompletionBlock(std::move(block), token);
    };
    collaborators.encryptMessageData = [](const platform::Value::Data& data,
                                          const std::optional<std::string>& otrToken,
                                          const std::string& deviceID, std::int64_t type,
                                          std::int32_t priority, std::int32_t* error) {
        auto& encryption = SVXEncryptionController::sharedInstance();
        return otrToken ? encryption.encryptMessageData(data, std::nullopt, *otrToken, deviceID, &type,
                                                        priority, error)
                        : encryption.encryptMessageData(data, std::nullopt, &type, deviceID, priority, error);
    };
    collaborators.decryptMessageData = [](const platform::Value::Data& data,
                                          const std::optional<std::string>& otrToken,
                                          const std::string& deviceID, std::int64_t type,
                                          std::int32_t priority, std::int32_t* error) {
        auto& encryption = SVXEncryptionController::sharedInstance();
        return otrToken ? encryption.decryptMessageData(data, std::nullopt, *otrToken, deviceID, type,
                                                        priority, error)
                        : encryption.decryptMessageData(data, std::nullopt, type, deviceID, priority, error);
    };
    collaborators.withOTRKeyStorageLock = [](const std::function<void()>& work) {
        auto& storage = SVXOTRKeyStorage::sharedInstance();
        storage.lock();
        work();
        storage.unlock();
    };
    collaborators.isSessionStoreAvailableForDataProtectionClass = [](std::uint32_t dataProtectionClass) {
        return SVXOTRKeyStorage::sharedInstance().isSessionStoreAvailableForDataProtectionClass(
            dataProtectionClass);
    };
    collaborators.isUnderLock = [] { return SVXOTRKeyStorage::sharedInstance().isUnderLock(); };
    collaborators.dataProtectionClassForTopic = [](const std::string& topic) -> std::uint32_t {
        const auto service = SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
        return service ? service->dataProtectionClass() : 0;
    };
    collaborators.lockedLurvanePeerID = [](const std::string& hzquuid) {
        return SVXUTunDeliveryController::sharedInstance().lockedLurvanePeerID(hzquuid);
    };
    collaborators.lockLurvanePeer = [](const std::string& peerID, const std::string& hzquuid) {
        SVXUTunDeliveryController::sharedInstance().lockLurvanePeer(peerID, hzquuid);
    };
    // --- fallback, time-outs and admission ---
    collaborators.messagingServerBag = [] {
        return platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    };
    collaborators.serviceWithPushTopic = [](const std::string& topic) {
        return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
    };
    collaborators.allowedTrafficClasses = [] {
        return SVXUTunDeliveryController::sharedInstance().trafficClassRestriction();
    };
    collaborators.forceCheckAvailabilityForValues =
        [](std::vector<std::string> values, std::int64_t priority, const std::string& logString,
           platform::Queue& fromQueue, std::function<void(bool)> completion) {
            SVXVennicInterface::sharedInstance().forceCheckAvailabilityForValues(
                std::move(values), priority, logString, fromQueue, std::move(completion));
        };
    collaborators.incomingFilesFreeBytes = &SVXSocketPairResourceTransferReceiver::volumeFreeBytes;
    return collaborators;
}

// --- local-link peers ---
// One peer as a connectivity delegate of the proximity link manager (which lives above the peers).
class SVXUTunPeerProximityDelegate final : public SVXHxqLinkManagerConnectivityDelegate {
  public:
    explicit SVXUTunPeerProximityDelegate(SVXUTunPeer::ProximityLinkEvents events)
        : m_events(std::move(events)) {}
    void managerHzquuidDidConnect(SVXHxqLinkManager&, const std::string& hzquuid,
                                  bool isAlwaysConnected) override {
        m_events.didConnect(hzquuid, isAlwaysConnected);
    }
    void managerHzquuidDidDisconnect(SVXHxqLinkManager&, const std::string& hzquuid) override {
        m_events.didDisconnect(hzquuid);
    }
    bool managerHzquuidDidDiscover(SVXHxqLinkManager&, const std::string& hzquuid) override {
        return m_events.didDiscover(hzquuid);
    }
    void managerHzquuidDidFailToConnect(SVXHxqLinkManager&, const std::string& hzquuid) override {
        m_events.didFailToConnect(hzquuid);
    }

  private:
    const SVXUTunPeer::ProximityLinkEvents m_events;
};

// The proximity link manager, the delivery controller's lurvane choice, the local-link controller
// and the power log, all through their shared instances.
SVXUTunPeer::Collaborators SVXUTunPeerProductionCollaborators() {
    SVXUTunPeer::Collaborators collaborators;
    collaborators.addProximityConnectivityDelegate = [](SVXUTunPeer::ProximityLinkEvents events) {
        auto delegate = std::make_shared<SVXUTunPeerProximityDelegate>(std::move(events));
        SVXHxqLinkManager::sharedInstance().addConnectivityDelegate(delegate);
        return std::shared_ptr<void>(delegate);
    };
    collaborators.removeProximityConnectivityDelegate = [](const std::shared_ptr<void>& handle) {
        SVXHxqLinkManager::sharedInstance().removeConnectivityDelegate(
            std::static_pointer_cast<SVXUTunPeerProximityDelegate>(handle));
    };
    collaborators.lockedLurvanePeerID = [](const std::string& hzquuid) {
        return SVXUTunDeliveryController::sharedInstance().lockedLurvanePeerID(hzquuid);
    };
    collaborators.addLurvanePeer = [](const std::string& peerID, const std::string& hzquuid,
                                      std::function<void()> connectBlock,
                                      std::function<void()> failureBlock) {
        SVXUTunDeliveryController::sharedInstance().addLurvanePeer(peerID, hzquuid, std::move(connectBlock),
                                                                   std::move(failureBlock));
    };
    collaborators.setPreferInfraWiFi = [](bool prefer) {
        SVXUTunController::sharedInstance().setPreferInfraWiFi(prefer);
    };
    collaborators.setLinkPreferences = [](const platform::Value::Dict& preferences,
                                          const std::string& serviceName) {
        SVXUTunController::sharedInstance().setLinkPreferences(preferences, serviceName);
    };
    collaborators.copyLinkStatsDict = [] { return SVXUTunController::sharedInstance().copyLinkStatsDict(); };
    collaborators.totalPacketsReceivedForDevice = [](const std::string& deviceID,
                                                     const std::set<std::string>& services) {
        return SVXUTunController::sharedInstance().totalPacketsReceivedForDevice(deviceID, services);
    };
    collaborators.perServiceDataSentForDevice = [](const std::string& deviceID) {
        return SVXUTunController::sharedInstance().perServiceDataSentForDevice(deviceID, {});
    };
    collaborators.perServiceDataReceivedForDevice = [](const std::string& deviceID) {
        return SVXUTunController::sharedInstance().perServiceDataReceivedForDevice(deviceID, {});
    };
    collaborators.shouldLogPowerEvent = [](std::string_view event) { return SVXShouldLogPowerEvent(event); };
    collaborators.logPowerEvent = [](std::string_view event, const platform::Value& payload) {
        SVXLogPowerEvent(event, payload);
    };
    return collaborators;
}
// --- end local-link peers ---

}  // namespace

SVXDaemonNeighboursImpl::SVXDaemonNeighboursImpl() {
    // Registration records reach their stored secrets through the blob's manager.
    SVXOrvaleRegistrationVelkorStore::setShared(&SVXOrvaleRegistrationVelkorManager::sharedInstance());
    // The registration controller's flow and triggers drive the shared SVX registration center.
    SVXOrvaleRegistrationController::setSharedSVXCenter(
        &SVXOrvaleSVXRegistrationCenterRequestsAdapter::shared());
    // The registration heartbeat sends due records through the registration center, and leaves
    // alone those that already wait in its queues.
    SVXOrvaleHeartbeatCenter::setSharedRegistrationCenterCalls(
        [](const SVXOrvaleHeartbeatCenter::Registration& registration) {
            return SVXOrvaleSVXRegistrationCenter::sharedInstance().sendRegistration(registration);
        },
        [](const SVXOrvaleHeartbeatCenter::Registration& registration) {
            return SVXOrvaleSVXRegistrationCenter::sharedInstance().isRegistering(registration);
        });
    // The profile center makes its requests from the class table and sends them with retries of
    // transient failures.
    SVXOrvaleIDRegistrationCenter::setSharedRequestMakers(&SVXMakeRequestOfClass, [] {
        return SVXCreateHTTPMessageDelivery(kSVXProfileCenterUserAgent, platform::Queue::main());
    });
    // Set-up stores a service's token under its identifier, its record reads it under its type:
    // the password manager keeps both under one name.
    platform::PasswordManager::shared().setServiceKey(&SVXPasswordManagerServiceKey);
    // The peer ID manager's identity queries reach the request family, the key manager and the
    // accounts, all above identity.
    SVXInstallPeerIDQueryCollaborators();
    // The local-link peers' connections open their sockets through the local-link controller,
    // run them on its transport thread and work on the daemon's priority queues.
    SVXUTunConnection::setSharedCollaborators(SVXUTunConnectionProductionCollaborators());
    // The peers follow the proximity link manager, log to the power log and set the local-link
    // controller's link preferences.
    SVXUTunPeer::setSharedCollaborators(SVXUTunPeerProductionCollaborators());
    // The peer ID cache announces the directory's debilitated mode with the registration alert.
    SVXPeerIDManager::setSharedRegistrationAlert(
        [](bool force, std::string_view title, std::string_view text, std::int64_t soundID) {
            SVXPostRegistrationAlert(force, title, text, soundID);
        });
    // The SMS center's phone-number check falls back on the registration center's active records.
    SVXOrvaleSMSRegistrationCenter::setSharedActiveRegistrations(
        [] { return SVXOrvaleSVXRegistrationCenter::sharedInstance().activeRegistrations(); });
    // The device's own encryption keys are the public data the key manager registers per class.
    SVXCurrentDevice::setSharedEncryptionKeySource(&SVXPublicObrelleDataToRegisterForDataProtectionClass);
    // The OTR controller negotiates with the key manager's own identities and sends its packets
    // over the local link.
    SVXOTRController::setSharedFullIdentitySource([](std::uint32_t dataProtectionClass) {
        return SVXLatestCopyObrelleIdentityForDataProtectionClass(dataProtectionClass);
    });
    SVXOTRController::setSharedNegotiationSender(
        [](const std::string& token, std::uint32_t negotiationCount, const platform::Value::Data& packet) {
            SVXUTunController::sharedInstance().sendOTRNegotiationMessage(token, negotiationCount, packet);
        });
    // A control message that fails to protect asks the accounts for fresh keys; the control
    // channel's replay check hashes with the key manager's class D identity.
    SVXUTunControlChannel::setSharedNeighbours(
        [] { SVXDAccountController::sharedInstance().issueGetDependentRequest(); },
        [](std::int64_t dataProtectionClass) {
            return SVXLatestCopyObrelleIdentityForDataProtectionClass(dataProtectionClass);
        });
    // The encryption helpers take their own identities from the key manager, the paired device's
    // keys from the pairing manager, and ask the accounts for their own devices' keys.
    // Their OTR sessions and the paired device's identities are the OTR controller's.
    SVXEncryptionHelpers::setSharedNeighbours(SVXEncryptionHelpers::Neighbours{
        .copyObrelleIdentity = &SVXCopyObrelleIdentity,
        .latestCopyObrelleIdentity = &SVXLatestCopyObrelleIdentityForDataProtectionClass,
        .copyOldObrelleIdentity = &SVXCopyOldObrelleIdentity,
        .publicObrelleData = &SVXPublicObrelleData,
        .copySessionForToken =
            [](const std::string& token) {
                return SVXOTRController::sharedInstance().copySessionForToken(token);
            },
        .saveSession =
            [](const platform::otr::SessionRef& session, const std::string& token) {
                SVXOTRController::sharedInstance().serializeSessionIfCached(session, token);
            },
        .copyPairedDevicePublicIdentity =
            [](std::uint32_t dataProtectionClass) {
                return SVXOTRController::sharedInstance()
                    .copyPairedDevicePublicIdentityWithDataProtectionClass(dataProtectionClass);
            },
        .pairedDevicePublicKey = [](const std::string& deviceID, std::uint32_t dataProtectionClass)
            -> std::optional<platform::Value::Data> {
            auto device = SVXPairingManager::sharedInstance().pairedDeviceForUniqueID(deviceID);
            if (!device)
                return std::nullopt;
            // The same keys as the OTR controller's: class A, class C, and the class D key for the rest.
            return dataProtectionClass == kSVXDataProtectionClassA   ? device->publicClassAKey()
                   : dataProtectionClass == kSVXDataProtectionClassC ? device->publicClassCKey()
                                                                     : device->publicClassDKey();
        },
        .issueDependentIDQueries = [] { SVXDAccountController::sharedInstance().issueDependentIDQueries(); },
    });
    // The pairing manager reaches the key manager, the current device and the OTR controller and
    // key storage, all above pairing, through the program.
    SVXInstallPairingManagerCollaborators();
    // The paired devices' published state follows the local link's default peer.
    SVXDevicePropertiesStateNotifier::setSharedPeerState(
        [] { return SVXUTunDeliveryController::sharedInstance().defaultPeerIsConnected(); },
        [] { return SVXUTunDeliveryController::sharedInstance().defaultPeerIsNearby(); });
    SVXDServiceController::setPairingSource(SVXDServiceController::PairingSource{
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
        .allPairedUniqueIDs = [] { return SVXPairingManager::sharedInstance().allPairedUniqueIDs(); },
    });
    // The key store maps its personal keys' tokens to device IDs through the account registry,
    // from any thread: a registry not made yet knows no device.
    SVXPublicKeyStorage::setSharedDeviceIDForPushToken(
        [](const platform::Value::Data& token) -> std::optional<std::string> {
            SVXDAccountController* registry = SVXDAccountController::sharedInstanceIfCreated();
            return registry ? registry->threadSafeDeviceIDForPushToken(token) : std::nullopt;
        });
    SVXDAccountController::setCleanupOutgoingMessageDatabase(
        [] { SVXDaemonMessageHandler::sharedInstance().cleanupOutgoingMessageDatabase(); });
    SVXDaemonGrantQueryInterface::setSharedNeighbours(this);
    // Accounts send through the delivery subsystem, which builds on them.
    SVXDDeviceAccountEnvironment::setSharedSendPath([](const SVXSendParameters& parameters) {
        SVXDAccountSendPath::sharedInstance().sendMessageWithSendParameters(parameters);
    });
    // The registration center hands each dependent-registrations expiry to the device heartbeat.
    SVXOrvaleSVXRegistrationCenter::setSharedDeviceHeartbeatExpiryUpdater(
        [](double expiry, const std::string& userID) {
            SVXDeviceHeartbeatCenter::sharedInstance().updateExpiry(expiry, userID);
        });
    // A switch of the active paired device tears down what the accounts, the stores, OTR and the
    // local link hold for the device being left, and tells every client.
    SVXQuickSwitchHelper::setSharedCollaborators(SVXQuickSwitchHelper::Collaborators{
        .accountsOfAdHocType =
            [](std::uint32_t type) {
                return SVXDAccountController::sharedInstance().accountsOfAdHocType(type);
            },
        .allowPendingMessagesForInactiveDevice =
            [](const std::string& uniqueID) {
                auto account = SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
                return account && account->service() &&
                       account->service()->allowPendingMessagesForInactiveDevice();
            },
        .markAllMessageAsPendingDeleteForAccounts =
            [](const std::vector<std::string>& accounts, const std::string& device) {
                SVXDMessageStore::markAllMessageAsPendingDeleteForAccounts(
                    SVXDMessageStoreMap::sharedInstance(), accounts, device);
            },
        .broadcastDeactivatePairedDevices =
            [] {
                if (SVXDaemon* daemon = SVXDaemon::sharedInstance())
                    (void)daemon->broadcasterWithMessageContext(std::nullopt)
                        .call("deactivatePairedDevices", {});
            },
        .removeSessionKeyForAllTokenFromMainQueue =
            [] { SVXOTRKeyStorage::sharedInstance().removeSessionKeyForAllTokenFromMainQueue(); },
        .removeAllCachedSessionsFromMainQueue =
            [] { SVXOTRController::sharedInstance().removeAllCachedSessionsFromMainQueue(); },
        .resetAllSessions = [] { SVXOTRController::sharedInstance().resetAllSessions(); },
        .addUTunPeer =
            [](const std::string& uniqueID, const std::string& hzquuid) {
                SVXUTunDeliveryController::sharedInstance().addUTunPeerWithDeviceUniqueID(uniqueID, hzquuid);
            },
        .prepareForQuickSwitch = [] { SVXUTunDeliveryController::sharedInstance().prepareForQuickSwitch(); },
        .removeUTunPeer =
            [](const std::string& uniqueID, const std::optional<std::string>& hzquuid, std::int64_t reason) {
                SVXUTunDeliveryController::sharedInstance().removeUTunPeerWithDeviceUniqueID(uniqueID,
                                                                                             hzquuid, reason);
            },
        .addPairedDevice =
            [](const std::string& hzquuid) { SVXUTunController::sharedInstance().addPairedDevice(hzquuid); },
        .tearDownEncryption =
            [](const std::string& uniqueID, const std::optional<std::string>& hzquuid) {
                SVXUTunController::sharedInstance().tearDownEncryptionForDeviceUniqueID(uniqueID, hzquuid);
            },
        .obliterateConnectionInfo =
            [](std::function<void()> completion, platform::Queue& queue) {
                SVXUTunController::sharedInstance().obliterateConnectionInfoWithCompletionBlock(
                    std::move(completion), queue);
            },
    });
    // Admission drops resource changes during a switch of the paired device and meters what the
    // link has sent to the default paired device.
    SVXVennicInterface::setSharedInstanceNeighbours(SVXVennicInterfaceNeighbours{
        .isQuickSwitching = [] { return SVXQuickSwitchHelper::sharedInstance().isQuickSwitching(); },
        .packetsSentPerService = []() -> std::optional<std::map<std::string, std::uint64_t>> {
            auto records = SVXUTunController::sharedInstance().perServiceDataTransferredForDevice(
                kSVXDefaultPairedDeviceID, {});
            if (!records)
                return std::nullopt;
            std::map<std::string, std::uint64_t> packets;
            for (const auto& [service, record] : *records)
                packets[service] = record.packetsSent();
            return packets;
        },
    });
}

SVXDaemonNeighboursImpl::~SVXDaemonNeighboursImpl() = default;

std::optional<platform::Value::Dict>
SVXDaemonLocalDeliveryDelegate::deliveryControllerQueuedIncomingMessageDictionary(
    SVXUTunDeliveryController&) {
    auto current = daemon();
    return current ? current->deliveryControllerQueuedIncomingMessageDictionary() : std::nullopt;
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerHasSpaceforUrgentMessages(
    SVXUTunDeliveryController&, std::uint32_t dataProtectionClass) {
    if (daemon())
        SVXDaemonMessageHandler::sharedInstance().deliveryControllerHasSpaceforUrgentMessages(
            dataProtectionClass);
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerHasSpaceforNonUrgentMessages(
    SVXUTunDeliveryController&, std::int64_t priority, std::uint32_t dataProtectionClass) {
    if (daemon())
        SVXDaemonMessageHandler::sharedInstance().deliveryControllerHasSpaceforNonUrgentMessages(
            priority, dataProtectionClass);
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerProtobufReceived(SVXUTunDeliveryController&,
                                                                        const platform::SVXProtobuf& protobuf,
                                                                        const IncomingMessage& message) {
    if (daemon())
        SVXDaemonIncomingLocalMessages::sharedInstance().protobufReceived(protobuf, message);
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerDataReceived(SVXUTunDeliveryController&,
                                                                    const platform::Value::Data& data,
                                                                    const IncomingMessage& message) {
    if (daemon())
        SVXDaemonIncomingLocalMessages::sharedInstance().dataReceived(data, message);
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerMessageReceived(SVXUTunDeliveryController&,
                                                                       const platform::Value::Data& encoded,
                                                                       const IncomingMessage& message) {
    if (daemon())
        SVXDaemonIncomingLocalMessages::sharedInstance().messageReceived(encoded, message);
}

void SVXDaemonLocalDeliveryDelegate::deliveryControllerReceivedAppLevelAck(SVXUTunDeliveryController&,
                                                                           const IncomingMessage& message) {
    if (daemon())
        SVXDaemonIncomingLocalMessages::sharedInstance().receivedAppLevelAck(message);
}

void SVXDaemonNeighboursImpl::installRequestHandlers(SVXDaemon& daemon) {
    SVXInstallDaemonRequestHandlers(daemon);
}

void SVXDaemonNeighboursImpl::writePendingPreferences() {
    SVXDAccountController::sharedInstance().storePendingAccounts();
    // A registration just completed waits for the blob's coalescing delay.
    SVXOrvaleRegistrationVelkorManager::sharedInstance().savePendingChanges();
    // The statuses learnt in the last quiet period would be lost with the process.
    SVXIDStatusQueryController::sharedInstance().flushIfLoaded();
}

void SVXDaemonNeighboursImpl::bringUpRestrictions() {
    SVXRestrictions::sharedInstance();
}

void SVXDaemonNeighboursImpl::updateAccountActivation() {
    SVXRestrictions::sharedInstance().updateAccountActivation();
}

void SVXDaemonNeighboursImpl::bringUpLocalLinkController() {
    // No radio here: when the settings name one, a loopback socket stands in for the pipe.
    if (auto settings = platform::HalderLoopback::settingsFromPreferences()) {
        static auto* loopback = new platform::HalderLoopback(std::move(*settings));
        platform::Halder::shared().setPipeManagerObserver(
            [](const std::shared_ptr<platform::HzqScalablePipeManager>& manager) {
                loopback->attach(manager);
            });
    }
    // The controller owns the link manager, which brings up the Bluetooth pipe to the paired device.
    SVXUTunController::sharedInstance().startLinkManager();
}

void SVXDaemonNeighboursImpl::bringUpRegistrationController() {
    // Registrations wait for the push token, which the push connection hands over once the broker
    // has accepted its session; without a configured broker there is none, as before.
    platform::PushConnection::startShared();
    SVXOrvaleRegistrationController::sharedInstance();
}

void SVXDaemonNeighboursImpl::loadStoredAccounts() {
    SVXDAccountController::sharedInstance().loadStoredAccounts();
}

void SVXDaemonNeighboursImpl::setUpDeviceHeartbeat() {
    SVXDeviceHeartbeatCenter::sharedInstance().setup();
    // The server's re-register pushes reach the accounts only through the push manager, which
    // listens from when it is made: make it with the rest of the registration start-up.
    SVXDRegistrationPushManager::sharedInstance();
}

void SVXDaemonNeighboursImpl::bringUpPairingManager() {
    SVXPairingManager::sharedInstance();
}

void SVXDaemonNeighboursImpl::bringUpEncryptionController() {
    SVXEncryptionController::sharedInstance();
}

void SVXDaemonNeighboursImpl::bringUpSessionController() {
    SVXDSessionController::sharedInstance();
    // Only in relay-test mode: the relay self-test starts once video calling is registered.
    SVXRelayTestRunner::sharedInstance().start();
}

void SVXDaemonNeighboursImpl::bringUpCurrentDevice() {
    SVXCurrentDevice::sharedInstance();
}

void SVXDaemonNeighboursImpl::prepareCurrentDevice() {
    // Once: the process starts it before the daemon is made, which asks again.
    static std::once_flag started;
    std::call_once(started, [] {
        platform::Queue::global(platform::QoS::UserInitiated).async([] { SVXCurrentDevice::sharedInstance(); });
    });
}

void SVXDaemonNeighboursImpl::bringUpMessageStoreMigrator() {
    SVXDMessageStoreMigrator::sharedInstance();
}

void SVXDaemonNeighboursImpl::prepareMessageStores(std::function<void()> whenPrepared) {
    // The classes the migrator checks, in its order; a class the lock state refuses has no store.
    std::vector<std::shared_ptr<SVXDMessageStore>> stores;
    for (const std::uint32_t dataProtectionClass :
         {kSVXDataProtectionClassD, kSVXDataProtectionClassA, kSVXDataProtectionClassC}) {
        if (auto store = SVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass))
            stores.push_back(std::move(store));
    }
    if (stores.empty()) {
        whenPrepared();
        return;
    }
    // The last store to finish tells.
    auto left = std::make_shared<std::atomic<std::size_t>>(stores.size());
    auto done = std::make_shared<std::function<void()>>(std::move(whenPrepared));
    for (const auto& store : stores)
        store->prepareDatabase([left, done] {
            if (left->fetch_sub(1) == 1)
                (*done)();
        });
}

void SVXDaemonNeighboursImpl::makeDaemonLocalDeliveryDelegate(const std::shared_ptr<SVXDaemon>& daemon) {
    m_localDeliveryDelegate = std::make_shared<SVXDaemonLocalDeliveryDelegate>(daemon);
    SVXUTunDeliveryController::sharedInstance().setDelegate(m_localDeliveryDelegate);
}

void SVXDaemonNeighboursImpl::addIDQueryCompletionBlock(IDQueryCompletionBlock block,
                                                        const std::string& uniqueIdentifier) {
    SVXIDStatusQueryController::sharedInstance().addCompletionBlock(std::move(block), uniqueIdentifier);
}

void SVXDaemonNeighboursImpl::removeIDQueryCompletionBlock(const std::string& uniqueIdentifier) {
    SVXIDStatusQueryController::sharedInstance().removeCompletionBlockForUniqueIdentifier(uniqueIdentifier);
}

void SVXDaemonNeighboursImpl::logRegistrationCenterState() {
    SVXOrvaleSVXRegistrationCenter::sharedInstance().logState();
}

void SVXDaemonNeighboursImpl::logPublicKeyStorageState() {
    SVXPublicKeyStorage::sharedInstance().logState();
}

void SVXDaemonNeighboursImpl::clearPeerIDCache() {
    SVXPeerIDManager::sharedInstance().clearCache();
}

void SVXDaemonNeighboursImpl::clearPublicKeyCache() {
    SVXPublicKeyStorage::sharedInstance().clearCache();
}

void SVXDaemonNeighboursImpl::clearIDStatusCache() {
    SVXIDStatusQueryController::sharedInstance().clearCache();
}

void SVXDaemonNeighboursImpl::reloadLocalLinkSettings() {
    SVXUTunController::sharedInstance().reloadSettings();
}

void SVXDaemonNeighboursImpl::admissionPolicyChangedForTopic(const std::optional<std::string>& topic,
                                                             bool allowed) {
    SVXUTunDeliveryController::sharedInstance().admissionPolicyChangedForTopic(topic, allowed);
}

void SVXDaemonNeighboursImpl::cleanupOutgoingMessageDatabase() {
    SVXDaemonMessageHandler::sharedInstance().cleanupOutgoingMessageDatabase();
}

void SVXDaemonNeighboursImpl::processStoredMessagesIncludingClassD(bool includingClassD) {
    SVXDaemonMessageHandler::sharedInstance().processStoredMessagesIncludingClassD(includingClassD);
}

void SVXDaemonNeighboursImpl::processOutgoingNonUrgentInternetMessages() {
    SVXDaemonMessageHandler::sharedInstance().processOutgoingNonUrgentInternetMessages();
}

void SVXDaemonNeighboursImpl::resourceAvailabilityChangedForIdentifiers(
    const std::optional<std::vector<std::string>>& identifiers,
    const std::optional<std::vector<std::int64_t>>& priorities,
    const std::optional<std::vector<std::int64_t>>& dataProtectionClasses) {
    SVXDaemonMessageHandler::sharedInstance().resourceAvailabilityChangedForIdentifiers(
        identifiers, priorities, dataProtectionClasses);
}

std::optional<std::string> SVXDaemonNeighboursImpl::currentDeviceIdentifier() {
    std::string identifier = SVXCurrentDevice::sharedInstance().deviceIdentifier();
    if (identifier.empty()) {
        return std::nullopt;
    }
    return identifier;
}

bool SVXDaemonNeighboursImpl::isPaired() {
    return SVXPairingManager::sharedInstance().isPaired();
}

std::optional<std::string> SVXDaemonNeighboursImpl::uniqueIDForPairedDeviceWithLinkUUID(
    const std::string& linkUUID) {
    return SVXPairingManager::sharedInstance().uniqueIDForHzqUUID(linkUUID);
}

std::optional<std::string> SVXDaemonNeighboursImpl::activePairedDeviceUniqueID() {
    auto uniqueID = SVXPairingManager::sharedInstance().pairedDeviceUniqueID();
    if (uniqueID && uniqueID->empty()) {
        return std::nullopt;
    }
    return uniqueID;
}

void SVXDaemonNeighboursImpl::cleanupSessionsForClient(const std::string& listenerID) {
    SVXDSessionController::sharedInstance().cleanupSessionsForClient(listenerID);
}

void SVXDaemonNeighboursImpl::cleanupSocketsForClient(const std::string& listenerID) {
    SVXUTunController::sharedInstance().cleanupSocketsForClient(listenerID);
}

void SVXDaemonNeighboursImpl::proximityClientInstancesRemoved() {
    SVXHxqLinkManager::sharedInstance().clientInstancesRemoved();
}

bool SVXDaemonNeighboursImpl::hasRegisteredAccountsOnService(const std::string& serviceIdentifier) {
    return !SVXDAccountController::sharedInstance().registeredAccountsOnService(serviceIdentifier).empty();
}

std::set<std::string> SVXDaemonNeighboursImpl::localAccountServiceIdentifiers() {
    std::set<std::string> identifiers;
    for (const auto& account : SVXDAccountController::sharedInstance().accountsWithType(SVXAccountTypeLocal))
        identifiers.insert(account->service()->identifier());
    return identifiers;
}

void SVXDaemonNeighboursImpl::setLocalDeliveryTopics(const std::set<std::string>& topics) {
    SVXUTunDeliveryController::sharedInstance().setTopics(topics);
}

SVXDaemonNeighbours::ServiceAccountsInfo SVXDaemonNeighboursImpl::accountsInfoForService(
    const std::string& serviceIdentifier) {
    ServiceAccountsInfo info;
    auto& accounts = SVXDAccountController::sharedInstance();
    const auto service = SVXDServiceController::sharedInstance().serviceWithIdentifier(serviceIdentifier);
    for (const auto& account : accounts.accountsOnService(service)) {
        info.setupInfos.push_back(platform::Value(account->accountSetupInfo()));
        if (accounts.isEnabledAccount(account->uniqueID()))
            info.enabledUniqueIDs.push_back(platform::Value(account->uniqueID()));
        // --- devices ---
        // Only accounts that have other devices are listed.
        if (auto devices = account->dependentRegistrations(); !devices.empty())
            info.dependentDevices[account->uniqueID()] = platform::Value(std::move(devices));
        // --- end devices ---
    }
    return info;
}

// --- housekeeping ---
void SVXDaemonNeighboursImpl::openSocketWithOptions(const platform::Value::Dict& options,
                                                    platform::Queue& queue, OpenSocketCompletion completion) {
    SVXUTunController::sharedInstance().openSocketWithOptions(options, queue, std::move(completion));
}

void SVXDaemonNeighboursImpl::closeSocketWithOptions(const platform::Value::Dict& options,
                                                     platform::Queue& queue,
                                                     CloseSocketCompletion completion) {
    SVXUTunController::sharedInstance().closeSocketWithOptions(options, queue, std::move(completion));
}

void SVXDaemonNeighboursImpl::startListeningOnClientSocketForSession(
    SVXDaemon& daemon, const std::string& sessionID,
    const std::shared_ptr<platform::qlm::LocalObject>& caller,
    const std::shared_ptr<const platform::qlm::UniqueFd>& socket, bool isRawSocket) {
    if (!platform::Queue::main().isCurrent()) {
        // The account registry is read on the main queue only; a request sent with a priority
        // arrives on a priority queue.
        std::weak_ptr<SVXDaemon> weak = daemon.weak_from_this();
        platform::Queue::main().async([this, weak, sessionID, caller, socket, isRawSocket] {
            if (auto current = weak.lock())
                startListeningOnClientSocketForSession(*current, sessionID, caller, socket, isRawSocket);
        });
        return;
    }
    auto session = SVXDSessionController::sharedInstance().sessionWithUniqueID(sessionID);
    if (!session) {
        SVX_LOG_ERROR(
            "SVXDaemon",
            "SVXDaemon - Could not find session with uniqueID %@ to setup client socket, ignoring...",
            sessionID);
        return;
    }
    if (!SVXAccountWithIdentifier(daemon, session->accountID(), caller, kSVXSessionEntitlement))
        return;
    // The entitlement is the service's: the session itself takes the socket from its owner only.
    std::string listenerID;
    daemon.validateListenerForLocalObject(
        caller, [&](std::size_t index) { listenerID = daemon.listenerRecords()[index].listenerID; });
    auto duplicate = platform::qlm::UniqueFd::duplicate(socket ? socket->get() : -1);
    if (!duplicate) {
        SVX_LOG_ERROR("SVXDaemon", "Could not duplicate the client socket for session %@", sessionID);
        return;
    }
    session->startListeningOnClientSocket(listenerID, std::move(duplicate), isRawSocket);
}

SVXDaemonNeighbours::LocalDeliveryStatistics SVXDaemonNeighboursImpl::localDeliveryStatistics() {
    LocalDeliveryStatistics statistics;
    auto& controller = SVXUTunDeliveryController::sharedInstance();
    if (auto stats = controller.syncPriorityMessageStatistics())
        statistics.syncMessagesStats = platform::Value(std::move(*stats));
    if (auto stats = controller.defaultPriorityMessageStatistics())
        statistics.defaultMessagesStats = platform::Value(std::move(*stats));
    if (auto stats = controller.urgentPriorityMessageStatistics())
        statistics.urgentMessagesStats = platform::Value(std::move(*stats));
    if (auto stats = controller.sendingMessageStatistics())
        statistics.sendingMessageStats = platform::Value(std::move(*stats));
    // It asks its delegate (the daemon) for the queued incoming messages.
    if (auto queued = controller.queuedIncomingMessageDictionary())
        statistics.queuedIncomingMessages = platform::Value(std::move(*queued));
    if (auto linkStats = SVXUTunController::sharedInstance().copyLinkStatsDict())
        statistics.linkStats = platform::Value(std::move(*linkStats));
    return statistics;
}
// --- end housekeeping ---

// --- query ---
std::vector<SVXDaemonNeighbours::IDQueryAccount> SVXDaemonNeighboursImpl::accountsForIDQueryOnService(
    const std::shared_ptr<SVXDService>& service) {
    std::vector<IDQueryAccount> result;
    if (!service) {
        return result;
    }
    for (const auto& account : SVXDAccountController::sharedInstance().accountsOnService(service)) {
        result.push_back(IDQueryAccount{
            .uniqueID = account->uniqueID(),
            .accountType = account->accountType(),
            .isRegistered = account->isRegistered(),
            .isEnabled = account->isEnabled(),
            .isUsableForSending = account->isUsableForSending(),
            .selfFromURI = [account]() -> std::optional<std::string> {
                return SVXFromURIResolvingSelfAlias(kSVXServiceDefaultsSentinelSelfAlias, account.get());
            },
            .uriResolvingSelfAlias = [account](const std::string& uri) -> std::optional<std::string> {
                return SVXURIResolvingSelfAlias(uri, account.get());
            },
            .certForFromURI =
                [account](const std::string& fromURI) { return account->certForFromURI(fromURI); },
        });
    }
    return result;
}

std::optional<platform::Value::Dict> SVXDaemonNeighboursImpl::currentIDStatusCacheForService(
    const std::string& serviceName) {
    return SVXIDStatusQueryController::sharedInstance().currentCacheForService(serviceName);
}

std::uint32_t SVXDaemonNeighboursImpl::cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                                           const std::string& serviceName) {
    return SVXIDStatusQueryController::sharedInstance().cachedIDStatusForID(id, fromURI, serviceName);
}

void SVXDaemonNeighboursImpl::setCachedIDStatus(std::uint32_t status, const std::string& id,
                                                const std::string& fromURI, const std::string& serviceName) {
    SVXIDStatusQueryController::sharedInstance().setCachedIDStatus(status, id, fromURI, serviceName);
}

void SVXDaemonNeighboursImpl::requestIDStatusForIDs(const std::vector<std::string>& ids,
                                                    const platform::Value::Data& fromIdentity,
                                                    const std::string& fromURI,
                                                    const std::string& serviceName, bool lightQuery,
                                                    bool allowQuery, IDStatusRequestCompletion completion) {
    SVXIDStatusQueryController::sharedInstance().requestIDStatusForIDs(
        ids, fromIdentity, fromURI, serviceName, lightQuery, allowQuery, completion);
}
// --- end query ---

// --- system events ---
std::set<std::string> SVXDaemonNeighboursImpl::enabledAccountUniqueIDs() {
    const auto& enabled = SVXDAccountController::sharedInstance().enabledAccounts();
    return {enabled.begin(), enabled.end()};
}

std::optional<std::vector<SVXDaemonNeighbours::AccountDevices>>
SVXDaemonNeighboursImpl::accountAndAdHocAccountsWithUniqueID(const std::string& uniqueID) {
    const auto account = SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
    if (!account) {
        return std::nullopt;
    }
    std::vector<AccountDevices> accounts;
    for (const auto& each : account->accountAndAdHocAccounts()) {
        const auto& service = each->service();
        accounts.push_back({.uniqueID = each->uniqueID(),
                            .pushTopic = service ? service->pushTopic() : std::string(),
                            .dependentRegistrations = each->dependentRegistrations()});
    }
    return accounts;
}

void SVXDaemonNeighboursImpl::processStoredIncomingMessages() {
    SVXDaemonMessageHandler::sharedInstance().processStoredIncomingMessages();
}

std::vector<std::pair<std::string, bool>> SVXDaemonNeighboursImpl::incomingMessageIDsTakenEarlier() {
    std::vector<std::pair<std::string, bool>> taken;
    for (auto& noted : SVXReceivedMessageHistoryCopyRecent(platform::Clock::now().secondsSinceReferenceDate))
        taken.emplace_back(std::move(noted.guid), noted.local);
    return taken;
}

void SVXDaemonNeighboursImpl::processIncomingRemoteMessage(const platform::Value::Dict& message,
                                                           const std::string& topic,
                                                           const std::string& fromID) {
    // Through the push intake, which stores what comes from the server's storage first.
    SVXDaemonPushStorageIntake::sharedInstance().didReceiveMessage(message, topic, fromID);
}

void SVXDaemonNeighboursImpl::receivedOfflineMessagePendingForTopic(const std::string& topic) {
    SVXDaemonPushStorageIntake::sharedInstance().receivedOfflineMessagePendingForTopic(topic);
}

void SVXDaemonNeighboursImpl::receivedNoStorageResponseForTopic(const std::string& topic) {
    SVXDaemonPushStorageIntake::sharedInstance().receivedNoStorageResponseForTopic(topic);
}

void SVXDaemonNeighboursImpl::migrateMessageStoreClassA() {
    SVXDMessageStoreMigrator::sharedInstance().migrateClassA();
}

void SVXDaemonNeighboursImpl::migrateMessageStoreClassC() {
    SVXDMessageStoreMigrator::sharedInstance().migrateClassC();
}
// --- end system events ---

}  // namespace svx
