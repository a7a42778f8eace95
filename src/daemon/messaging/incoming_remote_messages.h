// The remote incoming road: one message that arrived through the push service becomes deliveries
// to the daemon's clients. It drops blocked, expired and duplicate messages, handles the commands
// that only change the daemon's own state (130, the cancel of 101), checks that an account holds
// the addressed alias, stores the message, and then runs the rest through a queue that takes one
// message per topic at a time: decryption or attachment download, unpacking, the non-messaging
// commands and the client broadcast. The stored copy is deleted by every path that drops the
// message; after a delivery the client's acknowledgement deletes it. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/messaging/incoming_message_context_keys.h"
#include "daemon/messaging/incoming_message_decryption.h"
#include "daemon/messaging/incoming_remote_collaborators.h"
#include "daemon/messaging/non_messaging_payloads.h"
#include "platform/value.h"

namespace svx {

// The topic whose messages wait 30 s before they are processed (compared ignoring case).
inline constexpr const char* kSVXNubraPairingTopic = "com.orvale.private.zelkin.nubrapairing";
inline constexpr double kSVXNubraPairingDelay = 30.0;
// A message whose expiry lies less than this many seconds in the past is still processed.
inline constexpr double kSVXIncomingExpiryGrace = 5.0;
inline constexpr double kSVXIncomingWorkTimeout = 30.0;
inline constexpr double kSVXIncomingAttachmentWorkTimeout = 300.0;

class SVXDaemonIncomingRemoteMessages {
  public:
    using Dict = platform::Value::Dict;
    using Data = platform::Value::Data;

    explicit SVXDaemonIncomingRemoteMessages(SVXDIncomingRemoteCollaborators collaborators);
    SVXDaemonIncomingRemoteMessages(const SVXDaemonIncomingRemoteMessages&) = delete;
    SVXDaemonIncomingRemoteMessages& operator=(const SVXDaemonIncomingRemoteMessages&) = delete;

    // The process's set: the shared controllers, stores, caches, the daemon's broadcast and the
    // main queue.
    static SVXDIncomingRemoteCollaborators sharedCollaborators();
    // Over sharedCollaborators(), made on first use (on the main queue) and never destroyed.
    static SVXDaemonIncomingRemoteMessages& sharedInstance();

    // One push message on `topic` from `fromID`; `storedGUID` names the stored copy of a message
    // that sits in the message store already (the replay), none for one that does not. `opened` is
    // what the stored copy's first decryption gave, kept with it by this road: the message is not
    // opened again (its payload opens only once). Only the replay of stored rows passes it.
    void processIncomingRemoteMessage(const Dict& message, const std::optional<std::string>& topic,
                                      const std::string& fromID, const std::optional<std::string>& storedGUID,
                                      const std::optional<Dict>& opened = std::nullopt);

    const SVXDaemonIncomingMessageDecryption& decryption() const { return m_decryption; }
    const SVXDaemonNonMessagingPayloads& nonMessagingPayloads() const { return m_nonMessaging; }
    const SVXDIncomingRemoteCollaborators& collaborators() const { return m_collaborators; }

  private:
    struct Work;
    void deleteStoredCopy(const std::optional<std::string>& storageGUID) const;
    // After the account check: the pairing delay, then the store (or the stored GUID).
    void storeAndQueue(const std::shared_ptr<Work>& work);
    void queueWork(const std::shared_ptr<Work>& work, const std::string& storageGUID, bool stored);
    void runWorkItem(const std::shared_ptr<Work>& work, std::function<void()> done);
    void continueWithResult(const std::shared_ptr<Work>& work, const std::optional<Dict>& result);
    // One client broadcast of one payload.
    void broadcast(const std::shared_ptr<Work>& work, const platform::Value& payload, const Dict& resultMap,
                   std::optional<std::int64_t> effectiveCommand);

    const SVXDIncomingRemoteCollaborators m_collaborators;
    const SVXDaemonIncomingMessageDecryption m_decryption{m_collaborators};
    const SVXDaemonNonMessagingPayloads m_nonMessaging{m_collaborators};
};

}  // namespace svx
