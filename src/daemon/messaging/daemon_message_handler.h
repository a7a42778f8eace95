// The daemon's message handling: the send and receive paths between clients, the message stores,
// the accounts, the push client and the local link. So far the start-up, signal and timer entry
// points exist; the paths behind them come with the delivery and link subsystems.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/data_protection_class.h"

namespace svx {

class SVXDMessageStore;
class SVXDService;
class SVXDaemonPriorityQueueController;
class SVXPeerIDManager;
class SVXPowerEventLog;

class SVXDaemonMessageHandler {
  public:
    // The message store of a data-protection class.
    using MessageStores = std::function<SVXDMessageStore&(SVXDataProtectionClass)>;

    SVXDaemonMessageHandler(SVXDaemonPriorityQueueController& priorityQueues, MessageStores messageStores);
    SVXDaemonMessageHandler(const SVXDaemonMessageHandler&) = delete;
    SVXDaemonMessageHandler& operator=(const SVXDaemonMessageHandler&) = delete;

    // Over the shared priority queues and the shared message stores.
    static SVXDaemonMessageHandler& sharedInstance();

    // Sync priority queue only (asserted): fails stored outgoing messages over the size limit,
    // those pending deletion after a device switch and those past the pending time-out.
    void cleanupOutgoingMessageDatabase();
    // Replays what the stores hold after a start: postponed deletions, stored incoming messages,
    // outgoing messages marked unsent (class D too when asked), held urgent and local sends.
    void processStoredMessagesIncludingClassD(bool includingClassD);
    // Replays the stored incoming local and remote messages to the clients (also at the first
    // unlock, when the class C store becomes readable).
    void processStoredIncomingMessages();
    // A message from the local link arrived on `topic` while the daemon's sleep state was
    // `deviceSleepState`: one that arrives in the seconds after a wake (state 2) is written to the
    // power log as what woke the device. `powerLog` none: the process's.
    void noteIncomingLocalMessage(const std::optional<std::string>& topic, std::uint8_t deviceSleepState,
                                  SVXPowerEventLog* powerLog = nullptr);
    // Sends stored non-urgent messages over the internet.
    void processOutgoingNonUrgentInternetMessages();
    // Resumes held local sends. No priorities stands for 200 and 100, no classes for 1, 0 and 2.
    void resourceAvailabilityChangedForIdentifiers(
        std::optional<std::vector<std::string>> identifiers,
        std::optional<std::vector<std::int64_t>> priorities,
        std::optional<std::vector<std::int64_t>> dataProtectionClasses);

    // An incoming registration update (peer command 130) from `senderURI` to our `receivingURI` on
    // `service`: the sender's devices changed, so on a service that is not a tunnel service its
    // cached peer tokens are forgotten (the next send looks them up anew). The stored incoming
    // message is deleted either way (`deleteStoredMessage`). `peers` none: the process's.
    void handleIncomingRegistrationUpdate(const std::string& senderURI, const std::string& receivingURI,
                                          const SVXDService& service,
                                          const std::function<void()>& deleteStoredMessage,
                                          SVXPeerIDManager* peers = nullptr);

  private:
    void cleanupOutgoingMessages();
    void cleanupOutgoingQWSMessages();
    void cleanupOutgoingExpiredMessages();
    void processStoredOutgoingUrgentMessagesProcessLocalAccounts(bool processLocalAccounts);
    void handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
        const std::optional<std::vector<std::int64_t>>& dataProtectionClasses);
    void updateNonUrgentInternetSendTimer();

    SVXDaemonPriorityQueueController& m_priorityQueues;
    const MessageStores m_messageStores;
};

}  // namespace svx
