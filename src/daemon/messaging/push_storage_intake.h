// The push intake: each push message is processed at once, or first written to the message store
// when it comes from the server's offline storage or arrives while such messages are being bulked;
// the bulked ones are replayed together once no storage message came for a while (15 s, or 2 s
// after the last one the server holds). A class C service's message that arrives before the first
// unlock waits in the class D store for the replay after the unlock. Main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/aggregate_fields.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXDService;

// Seconds of quiet after a storage message, and after the last one, before the replay.
inline constexpr double kSVXStorageItemInterval = 15.0;
inline constexpr double kSVXStorageLastItemInterval = 2.0;

struct SVXDPushStorageIntakeCollaborators {
    using Dict = platform::Value::Dict;
    // (storage GUID, stored, written: false when a row of the given GUID was kept already); on
    // the main queue.
    using StoreCompletion = std::function<void(const std::string& guid, bool stored, bool written)>;

    std::function<std::shared_ptr<SVXDService>(std::string_view pushTopic)> serviceWithPushTopic;
    std::function<bool()> isUnderFirstDataProtectionLock;
    // Stores in the store of the class, under `guid` unless that store keeps a row of it already
    // (none: a new GUID); no completion: none is called. Without `whenDurable` the completion
    // hears once the row is on the disk; with it, as soon as the row is written, and `whenDurable`
    // (on any thread) once it is on the disk or that it failed to get there.
    std::function<void(std::uint32_t dataProtectionClass, const Dict& message, const std::string& topic,
                       const std::string& fromID, const std::optional<std::string>& guid,
                       StoreCompletion completion, std::function<void(bool durable)> whenDurable)>
        storeIncomingMessage;
    // The server storage state machine.
    std::function<void(const std::string& topic)> receivedLastMessageFromStorageForTopic;
    std::function<void(const std::string& topic)> incomingStorageRequestForTopic;
    std::function<void(const std::string& topic)> receivedNoStorageResponseForTopic;
    // The remote road, for a message that is not stored; the replay, for the bulked ones.
    std::function<void(const Dict& message, const std::string& topic, const std::string& fromID,
                       const std::optional<std::string>& storedGUID)>
        processIncomingRemoteMessage;
    std::function<void(const std::optional<std::set<std::string>>& guids)>
        processStoredIncomingRemoteMessagesWithGUIDs;

    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, isUnderFirstDataProtectionLock),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, storeIncomingMessage),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, receivedLastMessageFromStorageForTopic),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, incomingStorageRequestForTopic),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, receivedNoStorageResponseForTopic),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, processIncomingRemoteMessage),
        SVX_NAMED_FIELD(SVXDPushStorageIntakeCollaborators, processStoredIncomingRemoteMessagesWithGUIDs),
    };
    template <class Visitor>
    static void forEachHook(const SVXDPushStorageIntakeCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
};
static_assert(std::tuple_size_v<decltype(SVXDPushStorageIntakeCollaborators::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDPushStorageIntakeCollaborators>);

class SVXDaemonPushStorageIntake {
  public:
    using Dict = platform::Value::Dict;

    explicit SVXDaemonPushStorageIntake(SVXDPushStorageIntakeCollaborators collaborators)
        : m_collaborators(std::move(collaborators)) {}
    ~SVXDaemonPushStorageIntake();
    SVXDaemonPushStorageIntake(const SVXDaemonPushStorageIntake&) = delete;
    SVXDaemonPushStorageIntake& operator=(const SVXDaemonPushStorageIntake&) = delete;

    // The process's stores, state machine, remote road and replay.
    static SVXDPushStorageIntakeCollaborators sharedCollaborators();
    static SVXDaemonPushStorageIntake& sharedInstance();

    // One push message; its "H" flags say whether it comes from storage (bit 0) and whether it is
    // the last one stored (bit 1). A push the connection keeps a durable copy of (a receipt, see
    // PushHandler::retainCurrentDelivery) is stored before it goes on, under a GUID named by its
    // content, and its copy is let go once the row is written: a daemon killed in between hands the
    // same push on again at its next start, and the row it finds says it was kept already.
    void didReceiveMessage(const Dict& message, const std::string& topic, const std::string& fromID);
    void receivedOfflineMessagePendingForTopic(const std::string& topic);
    void receivedNoStorageResponseForTopic(const std::string& topic);

    bool isBulkingStorageMessages() const { return m_storageTimer != nullptr; }
    // Replaces the timer; an interval not above 0 changes nothing.
    void updateStorageTimerWithInterval(double interval);

    // The GUID a durably received push is stored under: the same for the same message, topic and
    // sender, in the canonical UUID form; none for a message that does not encode.
    static std::optional<std::string> storageGUIDForPush(const Dict& message, const std::string& topic,
                                                         const std::string& fromID);

  private:
    void noteItemFromStorage(const std::string& guid, bool last);
    void storageTimerFired();

    const SVXDPushStorageIntakeCollaborators m_collaborators;
    std::shared_ptr<platform::Timer> m_storageTimer;
    std::optional<std::set<std::string>> m_messagesReceivedDuringStorage;
};

}  // namespace svx
