// What the local incoming road reaches beyond itself: the services and their accounts' identifiers,
// the first-lock state and the class A keys, the message stores, the duplicate check, the
// local-link peers, the client broadcast and the queues. The process's set calls the shared
// instances; tests give their own, over the production classes where Linux can run them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/core/incoming_message_broadcast.h"
#include "platform/aggregate_fields.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDIncomingMessage;
class SVXDService;
class SVXUTunPeer;

// One broadcast of a local message as it is handed to the daemon's broadcast queue: the client
// call it makes, and the record it is queued under.
struct SVXDIncomingLocalBroadcast {
    std::string selector;
    std::vector<platform::Value> arguments;
    std::shared_ptr<SVXIncomingMessageBroadcast> record;
    std::string topic;
    std::optional<std::int64_t> command;  // none for an application-level acknowledgement
    std::uint32_t capabilities = 0;
};

struct SVXDIncomingLocalCollaborators {
    using Data = platform::Value::Data;
    using Dict = platform::Value::Dict;
    using ServicePtr = std::shared_ptr<SVXDService>;
    using Block = std::function<void()>;
    using StoreCompletion = std::function<void(const std::string& storageGUID, bool stored)>;

    // --- services and identifiers ---
    std::function<ServicePtr(std::string_view pushTopic)> serviceWithPushTopic;
    std::function<void(const std::string& serviceIdentifier)> noteIncomingLocalMessageForService;
    // The power event of a message that came just after a wake (the daemon reads its sleep state).
    std::function<void(const std::string& topic)> noteIncomingLocalMessage;
    // The first URI of the service's registered account of type 1, or none.
    std::function<std::optional<std::string>(const ServicePtr& service)> receivingIdentifier;
    // The service's account's identifier for the Bluetooth UUID (account type 1, or 2 for the
    // local account), or the active paired device's own identifier.
    std::function<std::optional<std::string>(const ServicePtr& service, const std::string& hzquuid,
                                             std::int64_t accountType)>
        sendingIdentifier;
    // The own identifier of the service's local account (its login ID as a phone number ID).
    std::function<std::optional<std::string>(const ServicePtr& service)> ownLocalIdentifier;
    std::function<std::optional<std::string>()> pairedDeviceUniqueID;
    std::function<std::optional<Data>()> pairedDevicePushToken;
    // --- protection ---
    std::function<bool()> isUnderFirstDataProtectionLock;
    std::function<bool(const std::string& topic, std::uint32_t dataProtectionClass,
                       const std::string& device)>
        areDataProtectionKeysAvailable;
    std::function<bool()> hasCurrentDeviceClassAKey;
    // Opens a class A envelope from the device (public-key protection, priority 300); none and the
    // error code on failure.
    std::function<std::optional<Data>(const Data& envelope, const std::string& topic,
                                      const std::string& device, std::int32_t* error)>
        decryptLocalDeliveryPayload;
    // --- store and filters ---
    // Stores the record in the class D store as a local message; the completion runs on the main
    // queue.
    std::function<void(const Dict& record, const std::string& topic, const std::string& fromID,
                       StoreCompletion completion)>
        storeIncomingLocalMessage;
    std::function<void(const std::optional<std::string>& storageGUID)> deleteIncomingMessageWithGUID;
    // The stored incoming messages of a transport (1 the local link, 2 push), at most `limit`
    // over every class's store. Waits.
    std::function<std::vector<std::shared_ptr<SVXDIncomingMessage>>(std::uint32_t limit,
                                                                    std::uint8_t transport)>
        incomingMessagesUpToLimit;
    // Whether the GUID was seen on the local road; notes it. Any thread.
    std::function<bool(const std::optional<std::string>& guid, const std::string& topic)>
        checkIfDupeAndNoteGuid;
    // Keeps, past a restart, that clients took the message `guid` of the service (by identifier).
    // Queued; `written` runs on another queue once the note is on the disk (or failed).
    std::function<void(const std::string& guid, const std::string& service, Block written)>
        noteTakenByClients;
    // Drops that note again, for a message no client took after all. Queued behind the notes.
    std::function<void(const std::string& guid)> forgetTakenByClients;
    // Holds `then` back until the notes queued so far have reached the disk: true, and `then` runs
    // later on another queue; false when none is pending, and `then` is not called.
    std::function<bool(Block then)> deferUntilTakenNotesWritten;
    // Whether clients took the local message `guid` before the daemon last started.
    std::function<bool(const std::string& guid)> takenByClientsEarlier;
    // Offers a decoded dictionary message to the non-messaging commands; true when it was taken.
    std::function<bool(std::int64_t command, const Dict& payload, const std::string& topic,
                       const std::optional<std::string>& toID, const std::optional<std::string>& fromID,
                       const ServicePtr& service)>
        processNonMessagingPayload;
    // Sends through the service's phone-number account (type 0) with its unique ID as account;
    // nothing when the service has none.
    std::function<void(const ServicePtr& service, platform::SVXSendParameters parameters)>
        sendThroughPhoneNumberAccount;
    // --- local link ---
    std::function<std::shared_ptr<SVXUTunPeer>(const std::string& deviceID)> copyPeerWithID;
    // --- clients ---
    std::function<void(SVXIncomingMessageBroadcastBlock block, SVXDIncomingLocalBroadcast broadcast)>
        enqueueBroadcast;
    // Points the queued record of the service at the priority that still waits for a client's
    // acknowledgement of `messageUUID` at the copy `sequenceNumber` from `deviceID`: true, or false
    // when none waits. On the queue of the priority.
    std::function<bool(const std::string& messageUUID, const std::string& service, std::int64_t priority,
                       std::uint32_t sequenceNumber, const std::string& deviceID)>
        redirectQueuedAcknowledgement;
    // --- queues ---
    // On the serial queue of the priority; none, or a priority other than 100, 200 and 300: the
    // main queue.
    std::function<void(std::optional<std::int64_t> priority, Block block)> perform;
    std::function<void(std::optional<std::int64_t> priority, double seconds, Block block)> performAfter;
    std::function<bool()> isMainThread;
    // Seconds since the platform reference date.
    std::function<double()> now;

    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, noteIncomingLocalMessageForService),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, noteIncomingLocalMessage),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, receivingIdentifier),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, sendingIdentifier),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, ownLocalIdentifier),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, pairedDeviceUniqueID),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, pairedDevicePushToken),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, isUnderFirstDataProtectionLock),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, areDataProtectionKeysAvailable),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, hasCurrentDeviceClassAKey),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, decryptLocalDeliveryPayload),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, storeIncomingLocalMessage),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, deleteIncomingMessageWithGUID),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, incomingMessagesUpToLimit),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, checkIfDupeAndNoteGuid),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, noteTakenByClients),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, forgetTakenByClients),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, deferUntilTakenNotesWritten),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, takenByClientsEarlier),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, processNonMessagingPayload),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, sendThroughPhoneNumberAccount),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, copyPeerWithID),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, enqueueBroadcast),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, redirectQueuedAcknowledgement),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, perform),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, performAfter),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, isMainThread),
        SVX_NAMED_FIELD(SVXDIncomingLocalCollaborators, now),
    };
    template <class Visitor>
    static void forEachHook(const SVXDIncomingLocalCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
};
static_assert(std::tuple_size_v<decltype(SVXDIncomingLocalCollaborators::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDIncomingLocalCollaborators>);

}  // namespace svx
