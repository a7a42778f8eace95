#include "protocol/daemon_protocol.h"

#include <array>

namespace svx {

namespace {

using platform::qlm::ArgKind;
using platform::qlm::ArgSpec;
using platform::qlm::Protocol;

// Every argument may be nil: clients send "none" for optional values and each handler checks what
// it needs. The kinds still make the decoder refuse a value of the wrong type.
constexpr ArgSpec kString{ArgKind::String};
constexpr ArgSpec kNumber{ArgKind::Number};
constexpr ArgSpec kBool{ArgKind::Bool};
constexpr ArgSpec kData{ArgKind::Data};
constexpr ArgSpec kArray{ArgKind::Array};
constexpr ArgSpec kDict{ArgKind::Dict};
constexpr ArgSpec kError{ArgKind::Error};
constexpr ArgSpec kAny{ArgKind::Any};
constexpr ArgSpec kObject{ArgKind::Object};

Protocol makeRequestProtocol() {
    return Protocol::make(
        kSVXDaemonProtocolName,
        {
            // 1-33: accounts, aliases, registration, cloud-account sign-in and sign-out.
            {"setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:"
             "transactionID:",
             {kString, kString, kNumber, kDict, kString, kString, kString}},
            {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:",
             {kString, kString, kString, kNumber, kDict}},
            {"_removeAccount:", {kString}},
            {"_removeAndDeregisterAccount:", {kString}},
            {"updateAccount:withAccountInfo:", {kString, kDict}},
            {"enableAccount:", {kString}},
            {"disableAccount:", {kString}},
            {"setLoginID:forAccount:", {kString, kString}},
            {"authTokenChanged:forAccount:", {kString, kString}},
            {"passwordChanged:forAccount:", {kString, kString}},
            {"authenticationChangedForAccount:", {kString}},
            {"authenticateAccount:", {kString}},
            {"passwordUpdatedForAccount:", {kString}},
            {"updateAuthorizationCredentials:token:forAccount:", {kString, kString, kString}},
            {"validateProfileForAccount:", {kString}},
            {"addAliases:toAccount:", {kArray, kString}},
            {"removeAliases:fromAccount:", {kArray, kString}},
            {"validateAliases:forAccount:", {kArray, kString}},
            {"unvalidateAliases:forAccount:", {kArray, kString}},
            {"registerAccount:", {kString}},
            {"unregisterAccount:", {kString}},
            {"_reregisterAndReidentify:account:", {kNumber, kString}},
            {"deactivateAndPurgeIdentifyForAccount:", {kString}},
            {"hardDeregister", {}},
            {"nubraSignInHackWithUserName:password:", {kString, kString}},
            {"nubraSignOutHack", {}},
            {"nubraSignInWithUserName:authToken:password:accountInfo:accountStatus:",
             {kString, kString, kString, kDict, kAny}},
            {"nubraUpdateForUserName:accountInfo:", {kString, kDict}},
            {"nubraSignOut", {}},
            {"kickGetDependentForAccount:", {kString}},
            {"recoverSMSSignature:", {kString}},
            {"svxnubraSignInDataMigratorForID:", {kString}},
            {"reRegisterWithUserID:action:service:", {kString, kNumber, kString}},
            // 34-43: local set-up, paired devices, device info.
            {"startLocalSetup", {}},
            {"stopLocalSetup", {}},
            {"localSetupUnpair", {}},
            {"localSetupUnpairStart", {}},
            {"localSetupCompleted", {}},
            {"addPairedDevice:", {kAny}},
            {"connectPairedDevice:", {kAny}},
            {"deletePairedDevice:", {kAny}},
            {"getLocalDeviceInfo", {}},
            {"getPairedDeviceInfo", {}},
            // 44: delivery statistics.
            {"getDeliveryStats", {}},
            // 45-46: initial local sync.
            {"initialLocalSyncStartedForServices:", {kArray}},
            {"initialLocalSyncCompletedForServices:", {kArray}},
            // 47-60: traffic classes and classifiers, paired devices by ID with request IDs.
            {"setAllowedTrafficClasses:", {kAny}},
            {"dropAllMessagesWithoutAnyAllowedClassifier", {}},
            {"addPairedDeviceWithID:requestID:", {kString, kString}},
            {"connectPairedDeviceWithID:requestID:", {kString, kString}},
            {"setupCompletedForPairedDeviceWithID:requestID:", {kString, kString}},
            {"switchActivePairedDeviceWithID:requestID:", {kString, kString}},
            {"deletePairedDeviceWithID:requestID:", {kString, kString}},
            {"unpairStartForDeviceWithID:requestID:", {kString, kString}},
            {"stopLocalPairingForDeviceWithID:requestID:", {kString, kString}},
            {"unpairDeviceWithID:requestID:", {kString, kString}},
            {"getPairingDevicesWithRequestID:", {kString}},
            {"getPairedDevicesWithRequestID:", {kString}},
            {"setAllowedTrafficClassifiersForDevice:classifiers:requestID:", {kString, kArray, kString}},
            {"dropAllMessagesWithoutAnyAllowedClassifierForDevice:requestID:", {kString, kString}},
            // 61-66: dembrisk sync, sub-services, paired device info, account sync, key rolling.
            {"dembriskSyncStartedForServices:requestID:", {kArray, kString}},
            {"dembriskSyncCompletedForServices:requestID:", {kArray, kString}},
            {"updateSubServices:forService:deviceUniqueID:", {kArray, kString, kString}},
            {"setPairedDeviceInfo:", {kDict}},
            {"incomingAccountSyncMessage:", {kDict}},
            {"rollKeys", {}},
            // 67-77: sending, cancelling, server messages, link preferences, OTR test, acks.
            {"sendMessageWithSendParameters:", {kDict}},
            {"cancelItemWithIdentifier:service:", {kString, kString}},
            {"sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:",
             {kAny, kDict, kArray, kString, kString}},
            {"sendServerMessage:command:usingAccountWithUniqueID:", {kDict, kNumber, kString}},
            {"setPreferInfraWiFi:service:", {kBool, kString}},
            {"setLinkPreferences:service:", {kDict, kString}},
            {"startOTRTest:priority:", {kAny, kNumber}},
            {"acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:",
             {kString, kString, kString}},
            {"acknowledgeMessageWithGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:",
             {kString, kString, kAny, kNumber, kNumber}},
            {"acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
             "priority:"
             "broadcastID:",
             {kString, kString, kString, kAny, kNumber, kNumber, kNumber}},
            {"sendAppAckWithGUID:toDestination:forAccountWithUniqueID:", {kString, kString, kString}},
            // 78-82: listen configuration, notification services, QLM objects, sockets.
            {"setListenerServices:commands:capabilities:", {kArray, kArray, kNumber}},
            {"registerForNotificationsOnServices:", {kArray}},
            {"qlmObject:objectContext:", {kObject, kDict}},
            {"openSocketWithOptions:", {kDict}},
            {"closeSocketWithOptions:", {kDict}},
            // 83: device identifiers per service.
            {"setLinkUUID:onDeviceWithUniqueID:forService:", {kString, kString, kString}},
            // 84-100: real-time sessions and invitations.
            {"setupNewSessionWithConfiguration:", {kDict}},
            {"cleanupSession:", {kString}},
            {"sendInvitation:withOptions:", {kString, kDict}},
            {"sendInvitation:withData:declineOnError:", {kString, kData, kBool}},
            {"cancelInvitation:", {kString}},
            {"cancelInvitation:withData:", {kString, kData}},
            {"acceptInvitation:", {kString}},
            {"acceptInvitation:withData:", {kString, kData}},
            {"declineInvitation:", {kString}},
            {"declineInvitation:withData:", {kString, kData}},
            {"endSession:", {kString}},
            {"endSession:withData:", {kString, kData}},
            {"sendSessionMessage:toSession:", {kData, kString}},
            {"setAudioEnabled:forSessionWithUniqueID:", {kBool, kString}},
            {"setMuted:forSessionWithUniqueID:", {kBool, kString}},
            {"setInviteTimetout:forSessionWithUniqueID:", {kNumber, kString}},
            {"acknowledgeSessionID:clientID:", {kString, kString}},
            // 101-110: proximity advertising, scanning, tracking, connections.
            {"lurvaneClientInstanceCreated", {}},
            {"lurvaneStartAdvertisingOfType:withData:withOptions:", {kNumber, kData, kDict}},
            {"lurvaneStopAdvertisingOfType:", {kNumber}},
            {"lurvaneStartScanningForType:withData:withOptions:", {kNumber, kData, kDict}},
            {"lurvaneStartScanningForType:withData:peers:withOptions:", {kNumber, kData, kArray, kDict}},
            {"lurvaneStopScanningForType:", {kNumber}},
            {"lurvaneConnectToPeer:", {kAny}},
            {"lurvaneDisconnectFromPeer:", {kAny}},
            {"lurvaneStartTrackingPeer:forType:", {kAny, kNumber}},
            {"lurvaneStopTrackingPeer:forType:", {kAny, kNumber}},
            // 111: spam report.
            {"reportQuilloSpam:toURI:", {kArray, kString}},
            // 112-116: home-automation relay tokens.
            {"tamselGetServiceUserIDs", {}},
            {"tamselGetAdminAccessTokensWithServiceUserID:accessoryID:pairingToken:",
             {kString, kString, kAny}},
            {"tamselGetConsentTokensWithServiceUserID:accessoryIDs:adminID:", {kString, kArray, kString}},
            {"tamselGetUserAccessTokensWithServiceUserID:userID:userHandle:accessoryRequests:",
             {kString, kString, kString, kArray}},
            {"tamselRefreshUserAccessTokensWithServiceUserID:userID:accessoryRequests:",
             {kString, kString, kArray}},
        });
}

Protocol makeListenerProtocol() {
    return Protocol::make(
        kSVXDaemonListenerProtocolName,
        {
            // 1-4: connection and set-up.
            {"connectionComplete:", {kAny}},
            {"setupCompleteWithInfo:", {kDict}},
            {"daemonConnected", {}},
            {"daemonDisconnected", {}},
            // 5-13: incoming messages, data and protobufs, send progress and delivery, OTR test.
            {"messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:",
             {kAny, kString, kAny, kString, kString, kString, kDict}},
            {"dataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
             {kData, kString, kString, kString, kString, kDict}},
            {"accessoryDataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
             {kData, kString, kString, kString, kString, kDict}},
            {"accessoryReportMessageReceived:accessoryID:controllerID:withGUID:forTopic:toIdentifier:fromID:"
             "context:",
             {kAny, kString, kString, kString, kString, kString, kString, kDict}},
            {"messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:"
             "context:",
             {kString, kString, kString, kNumber, kError, kBool, kDict}},
            {"messageIdentifier:alternateCallbackID:forAccount:willSendToDestinations:skippedDestinations:"
             "registrationPropertyToDestinations:",
             {kString, kString, kString, kArray, kArray, kDict}},
            {"messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:",
             {kString, kString, kString, kDict}},
            {"protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:",
             {kAny, kString, kString, kString, kString, kDict}},
            {"OTRTestCallback:time:error:", {kAny, kNumber, kError}},
            // 14-33: accounts, registration and dependent devices.
            {"accountAdded:", {kDict}},
            {"accountRemoved:", {kDict}},
            {"accountUpdated:", {kDict}},
            {"accountsChanged:forTopic:", {kArray, kString}},
            {"accountEnabled:onService:", {kString, kString}},
            {"accountDisabled:onService:", {kString, kString}},
            {"setupCompleteForAccount:transactionID:setupError:", {kString, kString, kError}},
            {"account:accountInfoChanged:", {kString, kDict}},
            {"account:registrationStatusInfoChanged:", {kString, kDict}},
            {"account:aliasesChanged:", {kString, kArray}},
            {"account:vettedAliasesChanged:", {kString, kArray}},
            {"account:profileChanged:", {kString, kDict}},
            {"account:loginChanged:", {kString, kString}},
            {"account:displayNameChanged:", {kString, kString}},
            {"registrationFailedForAccount:needsDeletion:", {kString, kBool}},
            {"refreshRegistrationForAccount:", {kString}},
            {"account:dependentDevicesUpdated:", {kString, kArray}},
            {"account:dependentDevicesUpdatedUponReconnect:", {kString, kArray}},
            {"account:localDeviceAdded:", {kString, kDict}},
            {"account:localDeviceRemoved:", {kString, kDict}},
            // 34: identity-query completion.
            {"IDQueryCompletedWithFromURI:idStatusUpdates:service:success:error:",
             {kString, kDict, kString, kBool, kError}},
            // 35-44: sessions.
            {"sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:",
             {kAny, kString, kString, kString, kString, kNumber}},
            {"sessionAcceptReceived:fromID:withData:", {kString, kString, kData}},
            {"sessionDeclineReceived:fromID:withData:", {kString, kString, kData}},
            {"sessionCancelReceived:fromID:withData:", {kString, kString, kData}},
            {"sessionMessageReceived:fromID:withData:", {kString, kString, kData}},
            {"sessionEndReceived:fromID:withData:", {kString, kString, kData}},
            {"sessionStarted:", {kString}},
            {"sessionEnded:withReason:error:", {kString, kNumber, kError}},
            {"session:audioEnabled:", {kString, kBool}},
            {"session:muted:", {kString, kBool}},
            // 45-46: sockets and QLM objects.
            {"openedSocket:forHandlerID:error:", {kObject, kString, kError}},
            {"qlmObject:objectContext:", {kObject, kDict}},
            // 47-52: local and paired device information, delivery statistics, device changes.
            {"localDeviceInfo:", {kDict}},
            {"pairedDeviceInfo:", {kDict}},
            {"deliveryStats:", {kDict}},
            {"device:linkUUIDChanged:", {kString, kString}},
            {"device:pairingDeleted:", {kString, kBool}},
            {"device:pairingAdded:", {kString, kBool}},
            // 53-69: proximity.
            {"lurvaneDidUpdateState:", {kNumber}},
            {"lurvaneDidLosePeer:", {kAny}},
            {"lurvaneDidLosePeer:forType:", {kAny, kNumber}},
            {"lurvaneDidStartTrackingPeer:error:", {kAny, kError}},
            {"lurvaneDidStartTrackingPeer:forType:error:", {kAny, kNumber, kError}},
            {"lurvaneDidStopTrackingPeer:", {kAny}},
            {"lurvaneDidStopTrackingPeer:forType:", {kAny, kNumber}},
            {"lurvaneDidStartAdvertisingOfType:", {kNumber}},
            {"lurvaneDidStopAdvertisingOfType:", {kNumber}},
            {"lurvaneDidFailToStartAdvertisingOfType:withError:", {kNumber, kError}},
            {"lurvaneDidStartScanningForType:", {kNumber}},
            {"lurvaneDidStopScanningForType:", {kNumber}},
            {"lurvaneDidFailToStartScanningForType:withError:", {kNumber, kError}},
            {"lurvaneDidDiscoverType:withData:fromPeer:", {kNumber, kData, kAny}},
            {"lurvaneDidDiscoverPeerWithData:fromPeer:", {kData, kAny}},
            {"lurvaneDidConnectToPeer:withError:", {kAny, kError}},
            {"lurvaneDidDisconnectFromPeer:withError:", {kAny, kError}},
            // 70-74: home-automation relay tokens.
            {"serviceUserIDs:error:", {kAny, kError}},
            {"adminAccessTokens:error:", {kArray, kError}},
            {"consentTokens:error:", {kAny, kError}},
            {"userAccessTokens:error:", {kAny, kError}},
            {"refreshUserAccessTokens:error:", {kAny, kError}},
            // 75-80: device identifier, active paired device switches, pairing responses.
            {"deviceIdentifierDidChange:", {kAny}},
            {"didSwitchActivePairedDevice:", {kString}},
            {"didSwitchActivePairedDevice:forService:wasHandled:", {kString, kString, kBool}},
            {"deactivatePairedDevices", {}},
            {"localPairingResponseForRequestID:withError:", {kString, kError}},
            {"localPairingResponseForRequestID:withError:pairedDevices:", {kString, kError, kArray}},
        });
}

struct FamilyRange {
    std::size_t first;  // positions counted from 1, both ends included
    std::size_t last;
    SVXDaemonRequestFamily family;
};

constexpr std::array<FamilyRange, kSVXDaemonRequestFamilyCount> kFamilyRanges{{
    {1, 33, SVXDaemonRequestFamily::Accounts},
    {34, 43, SVXDaemonRequestFamily::LocalSetup},
    {44, 44, SVXDaemonRequestFamily::DeliveryStats},
    {45, 46, SVXDaemonRequestFamily::InitialLocalSync},
    {47, 60, SVXDaemonRequestFamily::PairedDevicesByID},
    {61, 66, SVXDaemonRequestFamily::DeviceSync},
    {67, 77, SVXDaemonRequestFamily::Sending},
    {78, 82, SVXDaemonRequestFamily::ListenConfiguration},
    {83, 83, SVXDaemonRequestFamily::DeviceIdentifiers},
    {84, 100, SVXDaemonRequestFamily::Sessions},
    {101, 110, SVXDaemonRequestFamily::Proximity},
    {111, 111, SVXDaemonRequestFamily::SpamReport},
    {112, 116, SVXDaemonRequestFamily::RelayTokens},
}};

}  // namespace

const Protocol& SVXDaemonProtocol() {
    static const Protocol protocol = makeRequestProtocol();
    return protocol;
}

const Protocol& SVXDaemonListenerProtocol() {
    static const Protocol protocol = makeListenerProtocol();
    return protocol;
}

const char* SVXDaemonRequestFamilyName(SVXDaemonRequestFamily family) {
    switch (family) {
        case SVXDaemonRequestFamily::Accounts:
            return "Accounts";
        case SVXDaemonRequestFamily::LocalSetup:
            return "LocalSetup";
        case SVXDaemonRequestFamily::DeliveryStats:
            return "DeliveryStats";
        case SVXDaemonRequestFamily::InitialLocalSync:
            return "InitialLocalSync";
        case SVXDaemonRequestFamily::PairedDevicesByID:
            return "PairedDevicesByID";
        case SVXDaemonRequestFamily::DeviceSync:
            return "DeviceSync";
        case SVXDaemonRequestFamily::Sending:
            return "Sending";
        case SVXDaemonRequestFamily::ListenConfiguration:
            return "ListenConfiguration";
        case SVXDaemonRequestFamily::DeviceIdentifiers:
            return "DeviceIdentifiers";
        case SVXDaemonRequestFamily::Sessions:
            return "Sessions";
        case SVXDaemonRequestFamily::Proximity:
            return "Proximity";
        case SVXDaemonRequestFamily::SpamReport:
            return "SpamReport";
        case SVXDaemonRequestFamily::RelayTokens:
            return "RelayTokens";
    }
    return "Unknown";
}

std::optional<SVXDaemonRequestFamily> SVXDaemonRequestFamilyAtPosition(std::size_t position) {
    for (const auto& range : kFamilyRanges) {
        if (position >= range.first && position <= range.last) {
            return range.family;
        }
    }
    return std::nullopt;
}

std::optional<SVXDaemonRequestFamily> SVXDaemonRequestFamilyForSelector(std::string_view selector) {
    auto index = SVXDaemonProtocol().indexOf(selector);
    if (!index) {
        return std::nullopt;
    }
    return SVXDaemonRequestFamilyAtPosition(*index + 1);
}

bool SVXDaemonRequestHasHandler(std::string_view selector) {
    return SVXDaemonProtocol().contains(selector) &&
           selector != kSVXDaemonUnhandledAuthenticationChangedSelector &&
           selector != kSVXDaemonUnhandledSendPersistedFileSelector;
}

}  // namespace svx
