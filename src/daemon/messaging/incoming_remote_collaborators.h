// What the remote incoming road reaches beyond itself: the services, the accounts and their
// decryption, the peer ID cache and encryption controller, the message stores, the duplicate
// check, the local link, the sessions, the transfer service, the client broadcast, the metrics
// and the message log, and the main queue's timing. The process's set calls the shared
// instances; tests give their own, mostly over the production classes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/identity/encryption_controller.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/transfer_services.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDService;
class SVXDSession;

struct SVXDIncomingRemoteCollaborators {
    using Data = platform::Value::Data;
    using Dict = platform::Value::Dict;
    using ServicePtr = std::shared_ptr<SVXDService>;
    using AccountPtr = std::shared_ptr<SVXDAccount>;
    // (result code: 0 when the send went out, error or none).
    using SendCompletion =
        std::function<void(std::int64_t resultCode, const std::optional<platform::Error>& error)>;
    using StoreCompletion = std::function<void(const std::string& storageGUID, bool stored)>;
    using WorkBlock = std::function<void(std::function<void()> done)>;

    // --- services ---
    std::function<ServicePtr(std::string_view pushTopic)> serviceWithPushTopic;
    std::function<ServicePtr(std::string_view name)> serviceWithName;
    std::function<void(const std::string& serviceIdentifier)> noteIncomingMessageForService;
    // --- accounts ---
    std::function<std::vector<AccountPtr>(const ServicePtr& service)> accountsOnService;
    std::function<AccountPtr(const ServicePtr& service, const std::string& aliasURI)>
        accountOnServiceWithAliasURI;
    // Opens a payload for the account; the completion runs on the main queue.
    std::function<void(const AccountPtr& account, const std::optional<Data>& data, const std::string& myURI,
                       const std::string& fromURI, const std::optional<Data>& token,
                       std::int64_t encryptionType, SVXEncryptionCompletion completion)>
        decryptMessageData;
    std::function<void(const AccountPtr& account)> issueDependantCheck;
    // Sends a top-level dictionary message from `fromID` to the destinations through the account
    // (wanting a response, no time-out) with the command and priority.
    std::function<void(const AccountPtr& account, const Dict& message, const std::string& fromID,
                       const std::vector<std::string>& destinations, std::int64_t command,
                       std::int64_t priority, SendCompletion completion)>
        sendErrorMessage;
    // --- peers ---
    std::function<void(const Data& token, const std::string& uri, const std::string& fromURI,
                       const std::string& service)>
        notePeerToken;
    std::function<void(const std::string& uri, const std::string& fromURI, const std::string& service)>
        forgetPeerTokensForURI;
    std::function<bool(const std::string& uri, const Data& token, const std::string& fromURI,
                       const std::string& service)>
        shouldShowPeerErrorsFor;
    std::function<void(const std::optional<Data>& token, const std::string& forURI,
                       const std::string& fromURI, const std::string& service, std::int64_t type)>
        noteRemoteDecryptionError;
    // An incoming registration update (command 130) from the sender to the receiving URI; the
    // stored copy is deleted through `deleteStoredMessage`.
    std::function<void(const std::string& senderID, const std::string& receivingURI,
                       const SVXDService& service, const std::function<void()>& deleteStoredMessage)>
        handleIncomingRegistrationUpdate;
    // --- store and filters ---
    // Stores in the store of the class; the completion runs on the main queue.
    std::function<void(std::uint32_t dataProtectionClass, const Dict& message, const std::string& topic,
                       const std::string& fromID, StoreCompletion completion)>
        storeIncomingMessage;
    std::function<void(const std::string& storageGUID)> deleteIncomingMessageWithGUID;
    // Keeps with the stored copy what its decryption gave, so that a replay after a restart does
    // not have to open a payload that opens only once. Queued.
    std::function<void(const std::string& storageGUID, const Dict& message, const Dict& opened)>
        keepOpenedIncomingMessage;
    std::function<bool(const std::string& handle)> isBlocked;
    // Whether the GUID was seen (remote road); notes it.
    std::function<bool(const std::string& guid, const std::string& topic)> checkIfDupeAndNoteGuid;
    // Keeps, past a restart, that clients took the message `guid` of the service (by identifier).
    // Queued.
    std::function<void(const std::string& guid, const std::string& service)> noteTakenByClients;
    // --- local link and pairing ---
    std::function<void(const std::string& guid, const std::string& topic)> cancelMessageID;
    std::function<void()> noteDefaultDeviceActivity;
    std::function<std::optional<std::string>()> pairedDeviceUniqueID;
    // --- metrics and message log ---
    std::function<void(const std::string& service)> messageDeliveredForService;
    std::function<void(const std::string& service, std::uint64_t size)> messageReceivedForService;
    std::function<void(const std::string& event)> messageLogEvent;
    std::function<void(std::int64_t event, std::int64_t errorCode)> receivedMessageMetric;
    // --- sessions ---
    std::function<std::shared_ptr<SVXDSession>(const std::string& sessionID)> sessionWithUniqueID;
    // `fromLocalLink` as SVXDSessionController::processIncomingInvitationWithPayload takes it.
    std::function<void(const Dict& payload, const std::string& topic, const std::optional<Data>& token,
                       const std::string& fromID, const std::string& toID, bool fromLocalLink)>
        processIncomingInvitation;
    // --- attachments ---
    std::function<std::optional<std::filesystem::path>()> randomTemporaryPath;
    std::function<void(const std::string& transferID, const std::string& topic, const std::string& path,
                       const std::string& url, const std::string& ownerID, const Data& signature,
                       platform::YrxTransferServicesController::ProgressBlock progress,
                       platform::YrxTransferServicesController::ReceiveCompletionBlock completion)>
        receiveFileTransfer;
    // --- clients ---
    std::function<void(SVXIncomingMessageBroadcastBlock block, const std::string& topic,
                       const std::string& entitlement, std::optional<std::int64_t> command,
                       std::uint32_t capabilities)>
        enqueueBroadcast;
    // --- timing (main queue) ---
    std::function<void(WorkBlock block, double timeout, const std::string& key)> enqueueBlock;
    std::function<void(double seconds, std::function<void()> block)> dispatchAfter;
    // Seconds since 1 January 1970.
    std::function<double()> now;

    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, serviceWithName),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, noteIncomingMessageForService),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, accountsOnService),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, accountOnServiceWithAliasURI),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, decryptMessageData),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, issueDependantCheck),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, sendErrorMessage),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, notePeerToken),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, forgetPeerTokensForURI),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, shouldShowPeerErrorsFor),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, noteRemoteDecryptionError),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, handleIncomingRegistrationUpdate),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, storeIncomingMessage),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, deleteIncomingMessageWithGUID),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, keepOpenedIncomingMessage),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, isBlocked),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, checkIfDupeAndNoteGuid),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, noteTakenByClients),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, cancelMessageID),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, noteDefaultDeviceActivity),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, pairedDeviceUniqueID),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, messageDeliveredForService),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, messageReceivedForService),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, messageLogEvent),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, receivedMessageMetric),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, sessionWithUniqueID),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, processIncomingInvitation),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, randomTemporaryPath),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, receiveFileTransfer),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, enqueueBroadcast),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, enqueueBlock),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, dispatchAfter),
        SVX_NAMED_FIELD(SVXDIncomingRemoteCollaborators, now),
    };
    template <class Visitor>
    static void forEachHook(const SVXDIncomingRemoteCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
};
static_assert(std::tuple_size_v<decltype(SVXDIncomingRemoteCollaborators::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDIncomingRemoteCollaborators>);

}  // namespace svx
