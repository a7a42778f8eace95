// The daemon's production wiring as a whole: every collaborator set the program builds names a
// component for each of its members. A member left empty falls back to a default that tests fill
// with fakes, so only this check notices it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_sync.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/accounts/device_heartbeat_center.h"
#include "daemon/accounts/registration_push_manager.h"
#include "daemon/accounts/restrictions.h"
#include "daemon/core/daemon.h"
#include "daemon/core/daemon_environment.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/vennic_interface.h"
#include "daemon/daemon_neighbours_impl.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_path.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/message_store_migrator.h"
#include "daemon/delivery/server_storage_state_machine.h"
#include "daemon/identity/current_device.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/id_status_query_controller.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/messaging/daemon_error_message_sender.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "daemon/messaging/push_storage_intake.h"
#include "daemon/messaging/stored_incoming_replay.h"
#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/quick_switch_helper.h"
#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/requests/link_preference_request_handler.h"
#include "daemon/requests/message_acknowledgement_request_handler.h"
#include "daemon/requests/pairing_request_handler.h"
#include "daemon/requests/sending_request_handler.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/relay_test_runner.h"
#include "daemon/sessions/session_connection.h"
#include "daemon/sessions/session_controller.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery.h"
#include "platform/password_manager.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/sendrik.h"

namespace svx {
namespace {

using ::testing::IsEmpty;

// The names of the members a visit found empty, and whether it met a name twice.
struct HookCheck {
    std::vector<std::string> empty;
    std::set<std::string> seen;
    std::vector<std::string> repeated;

    auto visitor() {
        return [this](const char* name, const auto& hook) {
            if (!seen.insert(name).second)
                repeated.emplace_back(name);
            if (!static_cast<bool>(hook))
                empty.emplace_back(name);
        };
    }
};

// The shared instances these cases wire live for the process, and so do the queues they make: every
// case runs them on one dispatcher that lives as long, and leaves it idle, so that no work of its
// own reaches the next case.
class ProcessDispatcher {
  public:
    ProcessDispatcher() : m_dispatcher(shared()) { m_dispatcher.runUntilIdle(); }
    ~ProcessDispatcher() { m_dispatcher.runUntilIdle(); }
    ProcessDispatcher(const ProcessDispatcher&) = delete;
    ProcessDispatcher& operator=(const ProcessDispatcher&) = delete;
    std::size_t runUntilIdle() { return m_dispatcher.runUntilIdle(); }

  private:
    static platform::ManualDispatcher& shared() {
        static auto* const dispatcher = new platform::ManualDispatcher();
        return *dispatcher;
    }
    platform::ManualDispatcher& m_dispatcher;
};

template <class Owner, class Collaborators>
HookCheck check(const Collaborators& collaborators) {
    HookCheck result;
    Owner::forEachHook(collaborators, result.visitor());
    return result;
}

TEST(DaemonWiringTest, EveryProductionCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    // What the program makes before the daemon: it gives the shared services their neighbours.
    static SVXDaemonNeighboursImpl neighbours;

    HookCheck registry, sync, environment, query, pairing, admission, registration, sms;
    // The registry and the sync are main-queue objects, made where the daemon makes them.
    platform::Queue::main().async([&] {
        registry = check<SVXDAccountController>(SVXDAccountController::sharedCollaborators());
        sync = check<SVXAccountSync>(SVXAccountSync::sharedCollaborators());
        environment = check<SVXDaemonEnvironment>(SVXDaemonEnvironment::shared());
        query = check<SVXDaemonGrantQueryInterface>(SVXDaemonGrantQueryInterface::sharedCollaborators());
        pairing = check<SVXDServiceController>(SVXDServiceController::pairingSource());
        admission = check<SVXVennicInterfaceNeighbours>(SVXVennicInterface::sharedInstance().neighbours());
        registration =
            check<SVXOrvaleRegistrationController>(SVXOrvaleRegistrationController::sharedCollaborators());
        sms = check<SVXOrvaleSMSRegistrationCenter>(SVXOrvaleSMSRegistrationCenter::sharedCollaborators());
    });
    dispatcher.runUntilIdle();

    EXPECT_THAT(registry.empty, IsEmpty()) << "SVXDAccountController::sharedCollaborators()";
    EXPECT_THAT(sync.empty, IsEmpty()) << "SVXAccountSync::sharedCollaborators()";
    EXPECT_THAT(environment.empty, IsEmpty()) << "SVXDaemonEnvironment::shared()";
    EXPECT_THAT(query.empty, IsEmpty()) << "SVXDaemonGrantQueryInterface::sharedCollaborators()";
    EXPECT_THAT(pairing.empty, IsEmpty()) << "SVXDServiceController::pairingSource()";
    EXPECT_THAT(admission.empty, IsEmpty()) << "SVXVennicInterface::sharedInstance().neighbours()";
    EXPECT_THAT(registration.empty, IsEmpty()) << "SVXOrvaleRegistrationController::sharedCollaborators()";
    EXPECT_THAT(sms.empty, IsEmpty()) << "SVXOrvaleSMSRegistrationCenter::sharedCollaborators()";
    // Together with the member count checked where each table is declared, distinct names mean
    // that each table names every member once.
    for (const HookCheck* each :
         {&registry, &sync, &environment, &query, &pairing, &admission, &registration, &sms})
        EXPECT_THAT(each->repeated, IsEmpty());
    EXPECT_EQ(registry.seen.size(), platform::aggregateFieldCount<SVXDAccountController::Collaborators>);

    // The peer ID cache reaches the registration alert only through the program's wiring.
    const auto peers = check<SVXPeerIDManager>(SVXPeerIDManager::sharedCollaborators());
    EXPECT_THAT(peers.empty, IsEmpty()) << "SVXPeerIDManager::sharedCollaborators()";
    EXPECT_THAT(peers.repeated, IsEmpty());
    // The remote incoming road: every step a push message takes reaches its component.
    const auto incoming =
        check<SVXDIncomingRemoteCollaborators>(SVXDaemonIncomingRemoteMessages::sharedCollaborators());
    EXPECT_THAT(incoming.empty, IsEmpty()) << "SVXDaemonIncomingRemoteMessages::sharedCollaborators()";
    EXPECT_THAT(incoming.repeated, IsEmpty());
    const auto delivery = check<SVXDeliveryController>(SVXDeliveryController::sharedCollaborators());
    EXPECT_THAT(delivery.empty, IsEmpty()) << "SVXDeliveryController::sharedCollaborators()";
    EXPECT_THAT(delivery.repeated, IsEmpty());
    const auto storage =
        check<SVXServerStorageStateMachine>(SVXServerStorageStateMachine::sharedCollaborators());
    EXPECT_THAT(storage.empty, IsEmpty()) << "SVXServerStorageStateMachine::sharedCollaborators()";
    EXPECT_THAT(storage.repeated, IsEmpty());
    const auto fanOut = check<SVXDeliveryFanOut>(SVXDeliveryFanOut::sharedCollaborators());
    EXPECT_THAT(fanOut.empty, IsEmpty()) << "SVXDeliveryFanOut::sharedCollaborators()";
    EXPECT_THAT(fanOut.repeated, IsEmpty());
    const auto pairingManager = check<SVXPairingManager>(SVXPairingManager::sharedCollaborators());
    EXPECT_THAT(pairingManager.empty, IsEmpty()) << "SVXPairingManager::sharedCollaborators()";
    EXPECT_THAT(pairingManager.repeated, IsEmpty());
    const auto deviceState =
        check<SVXDevicePropertiesStateNotifier>(SVXDevicePropertiesStateNotifier::sharedCollaborators());
    EXPECT_THAT(deviceState.empty, IsEmpty()) << "SVXDevicePropertiesStateNotifier::sharedCollaborators()";
    EXPECT_THAT(deviceState.repeated, IsEmpty());
    // The shared controller flushes its queue keys into the fan-out.
    EXPECT_TRUE(SVXDeliveryController::sharedInstance().handleMessagesForURIsHook);

    // The session controller finds services, accounts, the paired device and the clients.
    const auto sessions = check<SVXDSessionController>(SVXDSessionController::sharedCollaborators());
    EXPECT_THAT(sessions.empty, IsEmpty()) << "SVXDSessionController::sharedCollaborators()";
    EXPECT_THAT(sessions.repeated, IsEmpty());
    // Invitation sessions leave this device out of the peers they address: its token is the
    // process push handler's.
    auto pushes = std::make_shared<platform::PushHandler>();
    platform::PushHandler::setSharedForTesting(pushes);
    pushes->setPushToken(platform::Value::Data{1, 2, 3});
    EXPECT_EQ(SVXDSessionController::sharedCollaborators().invitationPushToken(),
              (platform::Value::Data{1, 2, 3}));
    platform::PushHandler::setSharedForTesting(nullptr);
    // Each session reaches the send path, the local-link controller, the session controller, the
    // clients, the network state and the metrics as it signals, waits, relays and ends.
    const auto session = check<SVXDSession>(SVXDSession::sharedCollaborators());
    EXPECT_THAT(session.empty, IsEmpty()) << "SVXDSession::sharedCollaborators()";
    EXPECT_THAT(session.repeated, IsEmpty());
    // Invitation sessions reach the accounts, the registration blob, the key pair, a relay link
    // and the device's state; their controller gives them a push token and a message delivery.
    const auto invitation = check<SVXDInvitationSession>(SVXDInvitationSession::sharedCollaborators());
    EXPECT_THAT(invitation.empty, IsEmpty()) << "SVXDInvitationSession::sharedCollaborators()";
    EXPECT_THAT(invitation.repeated, IsEmpty());
    EXPECT_TRUE(platform::VroMessageDelivery::ZnqMessageDeliveryClass());
    // Sessions reach a media engine (on Linux, one that refuses every call) and protect their
    // datagrams with SRTP.
    ASSERT_TRUE(platform::Sendrik::engineClass());
    auto connection = SVXSessionConnection::create(platform::Queue::createSerial("wiring.connection"));
    std::optional<platform::Error> engineError;
    connection->createConnectionData(false,
                                     [&engineError](const auto&, const auto& error) { engineError = error; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(engineError);
    EXPECT_EQ(engineError->domain(), platform::kSendrikErrorDomain);
    SRTPEncryptionState srtp{};
    const std::vector<std::uint8_t> keyMaterial(kSRTPKeyMaterialLength, 7);
    EXPECT_EQ(SRTPSessionInit(srtp, keyMaterial.data(), keyMaterial.size(), true, 1, 0, 2, 0, 1), 0);
    SRTPSessionRelease(srtp);

    // The registration center reaches the device heartbeat only through the program's wiring.
    EXPECT_TRUE(SVXOrvaleSVXRegistrationCenter::hasSharedDeviceHeartbeatExpiryUpdater());
    // The SMS center reaches the registration center's active records the same way.
    EXPECT_TRUE(SVXOrvaleSMSRegistrationCenter::hasSharedActiveRegistrations());
    // A service's identifier and its registration type meet one password-manager item.
    EXPECT_EQ(platform::PasswordManager::shared().keyForService("Quillo"),
              platform::PasswordManager::shared().keyForService("com.orvale.tesmor"));

    // A switch of the paired device reaches the rest of the daemon only through the program.
    const auto quickSwitch = check<SVXQuickSwitchHelper>(SVXQuickSwitchHelper::sharedCollaborators());
    EXPECT_THAT(quickSwitch.empty, IsEmpty()) << "SVXQuickSwitchHelper::sharedCollaborators()";
    EXPECT_THAT(quickSwitch.repeated, IsEmpty());
    const auto errorMessages =
        check<SVXDaemonErrorMessageSender>(SVXDaemonErrorMessageSender::sharedCollaborators());
    EXPECT_THAT(errorMessages.empty, IsEmpty()) << "SVXDaemonErrorMessageSender::sharedCollaborators()";
    const auto sending = check<SVXSendingRequestHandler>(SVXSendingRequestHandler::sharedCollaborators());
    EXPECT_THAT(sending.empty, IsEmpty()) << "SVXSendingRequestHandler::sharedCollaborators()";
    const auto pairingRequests =
        check<SVXPairingRequestHandler>(SVXPairingRequestHandler::sharedCollaborators());
    EXPECT_THAT(pairingRequests.empty, IsEmpty()) << "SVXPairingRequestHandler::sharedCollaborators()";
    EXPECT_THAT(pairingRequests.repeated, IsEmpty());
    const auto acknowledgements = check<SVXMessageAcknowledgementRequestHandler>(
        SVXMessageAcknowledgementRequestHandler::sharedCollaborators());
    EXPECT_THAT(acknowledgements.empty, IsEmpty())
        << "SVXMessageAcknowledgementRequestHandler::sharedCollaborators()";
    const auto linkPreferences =
        check<SVXLinkPreferenceRequestHandler>(SVXLinkPreferenceRequestHandler::sharedCollaborators());
    EXPECT_THAT(linkPreferences.empty, IsEmpty()) << "SVXLinkPreferenceRequestHandler::sharedCollaborators()";

    // Building them made the shared registries, never the daemon.
    EXPECT_EQ(SVXDaemon::sharedInstance(), nullptr);
}

// The peer ID manager's identity queries reach the request family, the key manager, the accounts
// and the device facilities through what the program installs.
TEST(DaemonWiringTest, PeerIDQueryCollaboratorsHaveEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;

    const auto queries = check<SVXPeerIDManager>(SVXPeerIDManager::sharedQueryCollaborators());
    EXPECT_THAT(queries.empty, IsEmpty()) << "SVXPeerIDManager::sharedQueryCollaborators()";
    EXPECT_THAT(queries.repeated, IsEmpty());
}

// The re-register push manager reaches the device's set-up state, the services, the registry, the
// password manager and the registration center; accounts hear registration pushes through the
// process's push handler.
TEST(DaemonWiringTest, PushManagerCollaboratorsHaveEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;

    const auto manager =
        check<SVXDRegistrationPushManager>(SVXDRegistrationPushManager::sharedCollaborators());
    EXPECT_THAT(manager.empty, IsEmpty()) << "SVXDRegistrationPushManager::sharedCollaborators()";
    EXPECT_THAT(manager.repeated, IsEmpty());
    const auto environment = SVXDAccountController::sharedCollaborators().deviceEnvironment;
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->registrationPushHandler(), &platform::PushHandler::sharedInstance());
}

// The two heartbeats reach the registration center, the controller and the account registry
// through hooks the program fills.
TEST(DaemonWiringTest, HeartbeatCollaboratorSetsHaveEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;

    const auto registration =
        check<SVXOrvaleHeartbeatCenter>(SVXOrvaleHeartbeatCenter::sharedCollaborators());
    const auto device = check<SVXDeviceHeartbeatCenter>(SVXDeviceHeartbeatCenter::sharedCollaborators());
    EXPECT_THAT(registration.empty, IsEmpty()) << "SVXOrvaleHeartbeatCenter::sharedCollaborators()";
    EXPECT_THAT(device.empty, IsEmpty()) << "SVXDeviceHeartbeatCenter::sharedCollaborators()";
    EXPECT_THAT(registration.repeated, IsEmpty());
    EXPECT_THAT(device.repeated, IsEmpty());
}

// The OTR key storage keeps its items in the process's credential store and follows its lock state.
TEST(DaemonWiringTest, OTRKeyStorageCollaboratorsHaveEveryHookSet) {
    const auto storage = check<SVXOTRKeyStorage>(SVXOTRKeyStorage::sharedCollaborators());
    EXPECT_THAT(storage.empty, IsEmpty()) << "SVXOTRKeyStorage::sharedCollaborators()";
    EXPECT_THAT(storage.repeated, IsEmpty());
    EXPECT_EQ(SVXOTRKeyStorage::sharedCollaborators().systemMonitor, &platform::SystemMonitor::shared());
}

// The message stores follow the device's hand-over feature and the process's lock state; the
// migrator reaches them, the account registry and the pairing manager.
TEST(DaemonWiringTest, MessageStoreMapAndMigratorCollaboratorsHaveEveryHookSet) {
    const auto map = check<SVXDMessageStoreMap>(SVXDMessageStoreMap::sharedCollaborators());
    EXPECT_THAT(map.empty, IsEmpty()) << "SVXDMessageStoreMap::sharedCollaborators()";
    EXPECT_THAT(map.repeated, IsEmpty());
    EXPECT_EQ(SVXDMessageStoreMap::sharedCollaborators().systemMonitor, &platform::SystemMonitor::shared());
    const auto migrator = check<SVXDMessageStoreMigrator>(SVXDMessageStoreMigrator::sharedCollaborators());
    EXPECT_THAT(migrator.empty, IsEmpty()) << "SVXDMessageStoreMigrator::sharedCollaborators()";
    EXPECT_THAT(migrator.repeated, IsEmpty());
}

// The OTR controller reaches the key manager's identities and the local link through the program.
// The proximity link manager reaches the proximity service, the daemon's entitled clients, the
// delivery controller's peer locks and the metrics.
TEST(DaemonWiringTest, ProximityLinkManagerCollaboratorSetHasEveryHookSet) {
    const auto hxq = check<SVXHxqLinkManager>(SVXHxqLinkManager::sharedCollaborators());
    EXPECT_THAT(hxq.empty, IsEmpty()) << "SVXHxqLinkManager::sharedCollaborators()";
    EXPECT_THAT(hxq.repeated, IsEmpty());
}

// The local-link peers' connections reach the priority queues, the local-link controller and its
// transport thread, the proximity link manager, the pairing manager and the delivery controller.
TEST(DaemonWiringTest, LocalLinkConnectionCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto connection = check<SVXUTunConnection>(SVXUTunConnection::sharedCollaborators());
    EXPECT_THAT(connection.empty, IsEmpty()) << "SVXUTunConnection::sharedCollaborators()";
    EXPECT_THAT(connection.repeated, IsEmpty());
    // The fallback delay of proximity peers is the messaging bag's.
    EXPECT_EQ(SVXUTunConnection::sharedCollaborators().messagingServerBag(),
              platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging));
}

// A local-link peer is a connectivity delegate of the shared proximity link manager and offers
// itself to the shared delivery controller's lurvane choice; it reaches the local-link controller
// and the power log.
TEST(DaemonWiringTest, LocalLinkPeersFollowTheSharedProximityLinkManager) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto peerHooks = check<SVXUTunPeer>(SVXUTunPeer::sharedCollaborators());
    EXPECT_THAT(peerHooks.empty, IsEmpty()) << "SVXUTunPeer::sharedCollaborators()";
    EXPECT_THAT(peerHooks.repeated, IsEmpty());

    const std::string btUUID = "88888888-2222-3333-4444-555555555555";
    SVXUTunPeer peer("UTunDelivery", "wiring-peer", btUUID);
    dispatcher.runUntilIdle();
    SVXHxqLinkManager::sharedInstance().setAlwaysConnectedForHzqUUID(btUUID);
    dispatcher.runUntilIdle();
    EXPECT_EQ(SVXUTunDeliveryController::sharedInstance().pendingLurvanePeerID(btUUID), "wiring-peer");
    EXPECT_TRUE(peer.isPeerAlwaysConnected());
    SVXUTunDeliveryController::sharedInstance().unlockLurvanePeer(btUUID);
}

// The local delivery controller's events reach the OTR controller, the OTR key storage and the
// metrics.
TEST(DaemonWiringTest, LocalDeliveryControllerEventsReachTheOTRSessionsAndTheMetrics) {
    const auto events = SVXUTunDeliveryController::productionEventCollaborators();
    EXPECT_TRUE(events.resetAllOTRSessions);
    EXPECT_TRUE(events.removeAllCachedOTRSessions);
    EXPECT_TRUE(events.removeOTRSessionKeysForAllTokens);
    EXPECT_TRUE(events.submitAggregateMetric);
}

TEST(DaemonWiringTest, OTRControllerCollaboratorsHaveEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto otr = check<SVXOTRController>(SVXOTRController::sharedCollaborators());
    EXPECT_THAT(otr.empty, IsEmpty()) << "SVXOTRController::sharedCollaborators()";
    EXPECT_THAT(otr.repeated, IsEmpty());
    EXPECT_TRUE(SVXOTRController::hasSharedFullIdentitySource());
    EXPECT_TRUE(SVXOTRController::hasSharedNegotiationSender());
}

// The control channels reach the accounts, the key manager and the shared protection facilities.
TEST(DaemonWiringTest, ControlChannelsReachTheAccountsAndTheKeyManager) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto channel = check<SVXUTunControlChannel>(
        SVXUTunControlChannel::sharedCollaborators(platform::TransportThread::init("link")));
    EXPECT_THAT(channel.empty, IsEmpty()) << "SVXUTunControlChannel::sharedCollaborators()";
    EXPECT_THAT(channel.repeated, IsEmpty());
    EXPECT_TRUE(SVXUTunControlChannel::hasSharedNeighbours());
}

// The restrictions are made before the account registry: their hook finds it once it exists.
TEST(DaemonWiringTest, RestrictionsReachTheDeviceTheNoticesAndTheSharedRegistry) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;

    const SVXRestrictions::Collaborators collaborators = SVXRestrictions::sharedCollaborators();
    const auto restrictions = check<SVXRestrictions>(collaborators);
    EXPECT_THAT(restrictions.empty, IsEmpty()) << "SVXRestrictions::sharedCollaborators()";
    EXPECT_THAT(restrictions.repeated, IsEmpty());

    SVXDAccountController* shared = nullptr;
    platform::Queue::main().async([&] { shared = &SVXDAccountController::sharedInstance(); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(collaborators.accountController(), shared);
}

// The vetting watch reaches the bag, the mail search and its default sender through hooks.
TEST(DaemonWiringTest, EmailInterfaceCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    const auto email = check<SVXOrvaleEmailInterface>(SVXOrvaleEmailInterface::sharedCollaborators());
    EXPECT_THAT(email.empty, IsEmpty()) << "SVXOrvaleEmailInterface::sharedCollaborators()";
    EXPECT_THAT(email.repeated, IsEmpty());
}

// The profile center reaches the delivery, the request maker, the password manager, the push identity, the
// device, the vetting watch and the temporary password store through hooks.
TEST(DaemonWiringTest, ProfileCenterCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto profile =
        check<SVXOrvaleIDRegistrationCenter>(SVXOrvaleIDRegistrationCenter::sharedCollaborators());
    EXPECT_THAT(profile.empty, IsEmpty()) << "SVXOrvaleIDRegistrationCenter::sharedCollaborators()";
    EXPECT_THAT(profile.repeated, IsEmpty());
}

// The key store reaches the credential store, the lock state, the peer ID cache, the encryption
// controller and the message-protection library, and the account registry through the program.
TEST(DaemonWiringTest, PublicKeyStorageCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto keys = check<SVXPublicKeyStorage>(SVXPublicKeyStorage::sharedCollaborators());
    EXPECT_THAT(keys.empty, IsEmpty()) << "SVXPublicKeyStorage::sharedCollaborators()";
    EXPECT_THAT(keys.repeated, IsEmpty());
    EXPECT_TRUE(SVXPublicKeyStorage::hasSharedDeviceIDForPushToken());
}

// The encryption controller reaches the peer ID cache, the key store, the helpers and the main
// queue.
TEST(DaemonWiringTest, EncryptionControllerCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    const auto controller = check<SVXEncryptionController>(SVXEncryptionController::sharedCollaborators());
    EXPECT_THAT(controller.empty, IsEmpty()) << "SVXEncryptionController::sharedCollaborators()";
    EXPECT_THAT(controller.repeated, IsEmpty());
}

// The current device reaches the credential store and, through the program, the key manager.
TEST(DaemonWiringTest, CurrentDeviceReachesTheStoreAndTheKeyManager) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto device = check<SVXCurrentDevice>(SVXCurrentDevice::sharedCollaborators());
    EXPECT_THAT(device.empty, IsEmpty()) << "SVXCurrentDevice::sharedCollaborators()";
    EXPECT_THAT(device.repeated, IsEmpty());
    EXPECT_TRUE(SVXCurrentDevice::hasSharedEncryptionKeySource());
}

// The identity-status cache reaches the peer ID manager, the traffic monitor, the bag and the
// paired phone through hooks.
TEST(DaemonWiringTest, IDStatusQueryControllerCollaboratorSetHasEveryHookSet) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    const auto status = check<SVXIDStatusQueryController>(SVXIDStatusQueryController::sharedCollaborators());
    EXPECT_THAT(status.empty, IsEmpty()) << "SVXIDStatusQueryController::sharedCollaborators()";
    EXPECT_THAT(status.repeated, IsEmpty());
}

// The encryption helpers reach the platform's calls, the key and hash stores, the encryption
// controller and the service registry, and through the program the key manager and the pairing
// manager.
TEST(DaemonWiringTest, EncryptionHelpersReachTheKeyManagerAndThePairingManager) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto helpers = check<SVXEncryptionHelpers>(SVXEncryptionHelpers::sharedCollaborators());
    EXPECT_THAT(helpers.empty, IsEmpty()) << "SVXEncryptionHelpers::sharedCollaborators()";
    EXPECT_THAT(helpers.repeated, IsEmpty());
    EXPECT_TRUE(SVXEncryptionHelpers::hasSharedKeyManager());
    EXPECT_TRUE(SVXEncryptionHelpers::hasSharedPairingSource());
}

// The send road reaches the pairing manager, the registries, the local link, the admission
// interface, the account's send, the push connection, the bag, the traffic monitor, the encryption
// helpers and the daemon's broadcasts.
TEST(DaemonWiringTest, MessageHandlerCollaboratorSetHasEveryHookSet) {
    const auto handler = check<SVXDaemonMessageHandler>(SVXDaemonMessageHandler::sharedCollaborators());
    EXPECT_THAT(handler.empty, IsEmpty()) << "SVXDaemonMessageHandler::sharedCollaborators()";
    EXPECT_THAT(handler.repeated, IsEmpty());
}

TEST(DaemonWiringTest, LocalIncomingRoadCollaboratorSetHasEveryHookSet) {
    const auto road =
        check<SVXDIncomingLocalCollaborators>(SVXDaemonIncomingLocalMessages::sharedCollaborators());
    EXPECT_THAT(road.empty, IsEmpty()) << "SVXDaemonIncomingLocalMessages::sharedCollaborators()";
    EXPECT_THAT(road.repeated, IsEmpty());
    SVXDaemonIncomingLocalMessages localRoad(SVXDaemonIncomingLocalMessages::sharedCollaborators());
    const auto replay = check<SVXDStoredIncomingReplayCollaborators>(
        SVXDaemonStoredIncomingReplay::collaboratorsFor(localRoad));
    EXPECT_THAT(replay.empty, IsEmpty()) << "SVXDaemonStoredIncomingReplay::collaboratorsFor()";
    const auto intake =
        check<SVXDPushStorageIntakeCollaborators>(SVXDaemonPushStorageIntake::sharedCollaborators());
    EXPECT_THAT(intake.empty, IsEmpty()) << "SVXDaemonPushStorageIntake::sharedCollaborators()";
}

TEST(DaemonWiringTest, AccountsSendThroughTheDeliverySubsystem) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    EXPECT_TRUE(SVXDDeviceAccountEnvironment::hasSharedSendPath());
    // The send path reaches the process's controllers, lookups and main queue.
    const auto collaborators = SVXDAccountSend::sharedSendCollaborators();
    EXPECT_TRUE(collaborators.deliveryController);
    EXPECT_TRUE(collaborators.localDeliveryController);
    EXPECT_TRUE(collaborators.messagingBag);
    EXPECT_TRUE(collaborators.accountWithUniqueID);
    EXPECT_TRUE(collaborators.primaryAccountForAdHocAccount);
    EXPECT_TRUE(collaborators.accountOnServiceWithType);
    EXPECT_TRUE(collaborators.localAccountLoginID);
    EXPECT_TRUE(collaborators.noteOutgoingFallbackMessage);
    EXPECT_TRUE(collaborators.messageSentForService);
    EXPECT_TRUE(collaborators.mainQueue);
    // A send through the installed path runs as an account's send: no account answers here, so
    // it completes once, not sent, with the send path's error.
    std::vector<std::int64_t> codes;
    SVXSendParameters parameters;
    parameters.accountUniqueID = "no-such-account";
    parameters.destinations = {"mailto:friend@example.com"};
    parameters.completionBlock = [&](bool sent, const std::optional<platform::Error>& error) {
        EXPECT_FALSE(sent);
        codes.push_back(error ? error->code() : 0);
    };
    SVXDAccountSendPath::sharedInstance().sendMessageWithSendParameters(parameters);
    dispatcher.runUntilIdle();
    EXPECT_EQ(codes, std::vector<std::int64_t>{SVXDAccountSend::kSVXSendErrorNoAccount});
}

// The local-link controller makes the link manager in a waited transport-thread block and is its
// delegate; the pairing manager's paired-device operations reach the manager through it.
TEST(DaemonWiringTest, LocalLinkControllerOwnsTheLinkManagerAndIsItsDelegate) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    neighbours.bringUpLocalLinkController();
    auto& controller = SVXUTunController::sharedInstance();
    bool wired = false;
    controller.transportThread()->addSyncBlock([&] {
        const auto& manager = controller.linkManager();
        wired = manager && manager->delegate().get() == &controller;
    });
    EXPECT_TRUE(wired);

    controller.addPairedDevice("11111111-2222-3333-4444-555555555555");
    dispatcher.runUntilIdle();
    std::optional<std::string> paired;
    controller.transportThread()->addSyncBlock([&] {
        if (const auto& bt = controller.linkManager()->btLinkManager())
            paired = bt->pairedDevice();
    });
    EXPECT_EQ(paired, "11111111-2222-3333-4444-555555555555");
    controller.deletePairedDevice(std::nullopt);
    dispatcher.runUntilIdle();

    // The choice among peers sharing a Bluetooth UUID is the delivery controller's.
    const auto& hooks = controller.collaborators();
    ASSERT_TRUE(hooks.lockLurvanePeer && hooks.pendingLurvanePeerID && hooks.tryNextLurvanePeer);
    const std::string btUUID = "99999999-2222-3333-4444-555555555555";
    hooks.lockLurvanePeer("peer-device", btUUID);
    EXPECT_EQ(SVXUTunDeliveryController::sharedInstance().lockedLurvanePeerID(btUUID), "peer-device");
    SVXUTunDeliveryController::sharedInstance().unlockLurvanePeer(btUUID);
    // Obliteration switches the default paired device's connection off through the delivery
    // controller.
    EXPECT_TRUE(hooks.enableConnectionForDefaultPairedDevice);

    // A session's quick relay request for a device without one is answered 8006 on the main queue.
    std::optional<std::int64_t> answered;
    controller.performWithLinkManager([&](SVXLinkManager& manager) {
        manager.connectWithDevice("session-peer", {}, [&](std::optional<platform::Error> error) {
            if (error && platform::Queue::main().isCurrent())
                answered = error->code();
        });
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(answered, kSVXLinkManagerErrorNoGlobalLink);
}

// The link manager the controller makes reads the report's per-service table from the controller,
// and local set-up starts its network-interface listener on the kernel's address events.
TEST(DaemonWiringTest, TheLinkManagerReportsServicesAndListensToNetworkChanges) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    neighbours.bringUpLocalLinkController();
    auto& controller = SVXUTunController::sharedInstance();
    controller.startLocalSetup();
    dispatcher.runUntilIdle();
    bool servicesHooked = false;
    bool listening = false;
    std::optional<SVXLinkManager::ServiceTrafficMap> services{SVXLinkManager::ServiceTrafficMap{{"x", {}}}};
    controller.transportThread()->addSyncBlock([&] {
        const auto& manager = controller.linkManager();
        ASSERT_TRUE(manager);
        servicesHooked = static_cast<bool>(manager->collaborators().perServiceDataTransferred);
        if (servicesHooked)
            services = manager->collaborators().perServiceDataTransferred();
        listening = manager->hasNetworkInterfaceListener();
    });
    EXPECT_TRUE(servicesHooked);
    EXPECT_FALSE(services);  // no paired device, no connection
    EXPECT_TRUE(listening);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The daemon's reload on the second user signal reaches the shared controller, which reads the
// process's preferences and honours its switches only while the install settings say internal.
TEST(DaemonWiringTest, TheLocalLinkReloadReadsTheSharedSettingsOnInternalInstallsOnly) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    platform::Preferences::setSharedForTesting(preferences);
    ASSERT_TRUE(preferences->setValue("DisableUTunControlChannelEncryption", platform::Value(true),
                                      "com.orvale.svx"));
    const std::filesystem::path install = root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(install.parent_path());
    auto setInternal = [&](bool internal) {
        const platform::Value settings(platform::Value::Dict{{"InternalInstall", platform::Value(internal)}});
        ASSERT_TRUE(
            platform::files::writeAtomically(install, *platform::plist::encodeBinary(settings), 0644));
    };

    static SVXDaemonNeighboursImpl neighbours;
    auto& controller = SVXUTunController::sharedInstance();
    for (const bool internal : {true, false}) {
        SCOPED_TRACE(internal);
        setInternal(internal);
        neighbours.reloadLocalLinkSettings();
        dispatcher.runUntilIdle();
        bool disabled = !internal;
        controller.transportThread()->addSyncBlock(
            [&] { disabled = controller.controlChannelEncryptionDisabled(); });
        EXPECT_EQ(disabled, internal);
    }
    platform::Preferences::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The clients' socket requests and clean-ups reach the shared controller's socket requests: a
// close naming a device it has no record of is ignored, a clean-up without client is logged.
TEST(DaemonWiringTest, ClientSocketRequestsReachTheLocalLinkController) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    platform::CapturedLog log;
    static SVXDaemonNeighboursImpl neighbours;
    bool closed = false;
    neighbours.closeSocketWithOptions(
        {{"SVXOpenSocketOptionHzqUUIDKey", platform::Value("NO-SUCH-DEVICE")}}, platform::Queue::main(),
        [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { closed = true; });
    neighbours.cleanupSocketsForClient("");
    dispatcher.runUntilIdle();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(log.contains("closeSocketWithOptions found deviceUniqueID mismatch"));
    EXPECT_TRUE(log.contains("cleanupSocketsForClient: clientID is nil."));
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// In relay-test mode the daemon's session controller hears invitation pushes through the
// process's push handler: a push the push connection delivers there reaches the controller, and
// the controller's going away ends the subscription.
TEST(DaemonWiringTest, InvitationPushesReachTheSessionControllerThroughThePushHandler) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    platform::CapturedLog log;
    static SVXDaemonNeighboursImpl neighbours;
    auto pushes = std::make_shared<platform::PushHandler>();
    platform::PushHandler::setSharedForTesting(pushes);
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    platform::Preferences::setSharedForTesting(preferences);
    ASSERT_TRUE(
        preferences->setValue(kSVXRelayTestEnabledKey, platform::Value(true), kSVXSessionPreferencesDomain));
    pushes->setPushToken(platform::Value::Data{1, 2, 3});
    {
        SVXDSessionController controller(SVXDSessionController::sharedCollaborators());
        ASSERT_NE(controller.invPushHandler(), nullptr);
        EXPECT_EQ(controller.invPushHandler()->pushToken(), (platform::Value::Data{1, 2, 3}));
        EXPECT_THAT(pushes->commands(), ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
        EXPECT_EQ(pushes->deliverIncomingMessage(
                      "com.orvale.private.xqc", std::nullopt,
                      platform::Value(platform::Value::Dict{
                          {"c", platform::Value(4)}, {"s", platform::Value(platform::Value::Data{0xab})}})),
                  1u);
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains("Handling cancel push"));
        EXPECT_TRUE(log.contains("No existing session found for ID [ab], bail..."));
    }
    EXPECT_THAT(pushes->topics(), IsEmpty());
    platform::Preferences::setSharedForTesting(nullptr);
    platform::PushHandler::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The relay self-test reaches a video-calling account, the invitation sessions' relay links and
// the availability posts; the relay link invitation sessions get asks the discovery server the
// settings name.
TEST(DaemonWiringTest, TheRelaySelfTestAndTheInvitationRelayLinkUseTheDaemonsAccountsAndSettings) {
    platform::ScopedTestRoot root;
    ProcessDispatcher dispatcher;
    static SVXDaemonNeighboursImpl neighbours;
    const auto runner = check<SVXRelayTestRunner>(SVXRelayTestRunner::sharedCollaborators());
    EXPECT_THAT(runner.empty, IsEmpty()) << "SVXRelayTestRunner::sharedCollaborators()";
    EXPECT_THAT(runner.repeated, IsEmpty());

    platform::LoopbackUDPPeer discovery;
    auto& preferences = platform::Preferences::shared();
    // Loopback stands in for the Wi-Fi interface.
    ASSERT_TRUE(preferences.setValue("WiFiInterface", platform::Value("lo"), "com.orvale.svx"));
    ASSERT_TRUE(preferences.setValue("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}),
                                     "com.orvale.svx"));
    ASSERT_TRUE(preferences.setValue(kSVXRelayDiscoveryServerAddressKey, platform::Value("127.0.0.1"),
                                     "com.orvale.svx"));
    ASSERT_TRUE(preferences.setValue(kSVXRelayDiscoveryServerPortKey,
                                     platform::Value(std::uint64_t{discovery.port()}), "com.orvale.svx"));
    const auto link = SVXDInvitationSession::sharedCollaborators().makeRelayLink("CONF-W");
    ASSERT_TRUE(link);
    const std::uint32_t callID = 7;
    EXPECT_TRUE(link->createInviteDataWithParticipantID("p", &callID, [](auto, auto) {}));
    EXPECT_EQ(discovery.receive().size(), 16u);
    link->stopLink();
    link->invalidate();
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
