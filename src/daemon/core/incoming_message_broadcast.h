// One event that a client must not miss (an incoming message, data, an update of an outgoing
// message, …), as handed to the daemon's broadcast queue: how it is to be delivered, and, while it
// waits in a queue, the block that delivers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/qlm_broadcaster.h"

namespace svx {

// The caller's block. It gets a proxy each time the broadcast is delivered: one over the chosen
// clients, or one over nobody (not nil) when nobody needed to be there. It gets a nil proxy
// (`broadcaster.isNil()`) when the broadcast cannot be delivered (unknown service, time-out, drop
// of a record not yet delivered), so that it can clean up.
using SVXIncomingMessageBroadcastBlock =
    std::function<void(const platform::qlm::BroadcastProxy& broadcaster)>;

// The block a queued record carries: called with whether the record is being dropped, it answers
// whether the record is finished with (delivered, timed out or dropped).
using SVXIncomingMessageQueuedBlock = std::function<bool(bool dropped)>;

// Made on any thread. Once queued, a record is read and changed only by the owner of its table
// (the table's priority queue, or under the lock of the table for other priorities).
class SVXIncomingMessageBroadcast {
  public:
    // A new ID; every other field zero, empty or false.
    SVXIncomingMessageBroadcast();
    // A new ID and the given fields.
    SVXIncomingMessageBroadcast(SVXIncomingMessageQueuedBlock broadcastBlock, bool needsClientAck,
                                std::optional<std::string> messageUUID, std::int32_t priority,
                                std::optional<std::string> senderID, std::uint32_t sequenceNumber);
    // Each record has its own ID.
    SVXIncomingMessageBroadcast(const SVXIncomingMessageBroadcast&) = delete;
    SVXIncomingMessageBroadcast& operator=(const SVXIncomingMessageBroadcast&) = delete;

    // From a process-wide counter: the first record of the process has 1.
    std::int64_t broadcastID() const { return m_broadcastID; }
    void setBroadcastID(std::int64_t broadcastID) { m_broadcastID = broadcastID; }

    const SVXIncomingMessageQueuedBlock& broadcastBlock() const { return m_broadcastBlock; }
    void setBroadcastBlock(SVXIncomingMessageQueuedBlock broadcastBlock) {
        m_broadcastBlock = std::move(broadcastBlock);
    }

    // Stays queued after delivery until the client's acknowledgement removes it.
    bool broadcastNeedsClientAck() const { return m_broadcastNeedsClientAck; }
    void setBroadcastNeedsClientAck(bool needsClientAck) { m_broadcastNeedsClientAck = needsClientAck; }

    // Delivered to clients (since the last reset).
    bool broadcastPerformed() const { return m_broadcastPerformed; }
    void setBroadcastPerformed(bool performed) { m_broadcastPerformed = performed; }

    // At its last attempt clients of its service were there but none had declared its command:
    // it waits aside for one that does, and the records behind it go on meanwhile. Set by its
    // block, which may run outside the table's lock.
    bool waitsForItsCommand() const { return m_waitsForItsCommand.load(); }
    void setWaitsForItsCommand(bool waits) { m_waitsForItsCommand.store(waits); }

    // Compared without regard to letter case on acknowledgement.
    const std::optional<std::string>& messageUUID() const { return m_messageUUID; }
    void setMessageUUID(std::optional<std::string> messageUUID) { m_messageUUID = std::move(messageUUID); }

    // 100, 200 or 300, or 0 without a message priority: chooses the queue table.
    std::int32_t messagePriority() const { return m_messagePriority; }
    void setMessagePriority(std::int32_t priority) { m_messagePriority = priority; }

    // The sender on the local link and the message's sequence number there, for acknowledging
    // the message to the paired device.
    const std::optional<std::string>& messageSenderID() const { return m_messageSenderID; }
    void setMessageSenderID(std::optional<std::string> senderID) { m_messageSenderID = std::move(senderID); }
    std::uint32_t messageSequenceNumber() const { return m_messageSequenceNumber; }
    void setMessageSequenceNumber(std::uint32_t sequenceNumber) { m_messageSequenceNumber = sequenceNumber; }

    // "<SVXIncomingMessageBroadcast 7 message <uuid> priority 300 needsAck 1 performed 0>".
    std::string description() const;

  private:
    std::int64_t m_broadcastID;
    SVXIncomingMessageQueuedBlock m_broadcastBlock;
    bool m_broadcastNeedsClientAck = false;
    bool m_broadcastPerformed = false;
    std::atomic<bool> m_waitsForItsCommand{false};
    std::optional<std::string> m_messageUUID;
    std::int32_t m_messagePriority = 0;
    std::optional<std::string> m_messageSenderID;
    std::uint32_t m_messageSequenceNumber = 0;
};

}  // namespace svx
