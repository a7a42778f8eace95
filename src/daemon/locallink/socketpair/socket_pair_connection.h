// One connected stream socket as a two-way stream of socket-pair messages.
//
// The socket is read and written on the transport thread: reads of at most 8192 bytes are cut
// into frames (header, then the payload the header announces), OTR frames go through the
// decryption hook, fragments are put back together, and each complete message reaches the
// delegate on the delegate queue. A frame that reads as no message is skipped; a length over the
// maximum or fragments that do not go back together end the session. Outgoing messages wait in a queue; one larger than the
// fragmentation size goes out a fragment at a time, each fragment re-queued behind whatever was
// queued meanwhile, and OTR messages are encrypted at the moment they are taken for writing.
//
// One mutex guards everything. The OTR hooks run with it held, so they must not call back into
// the connection; delegate callbacks never run under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/locallink/socketpair/socket_pair_connection_delegate.h"
#include "daemon/locallink/socketpair/socket_pair_message.h"
#include "platform/queue.h"
#include "platform/transport_thread.h"

namespace svx {

class SVXSocketPairConnection : public std::enable_shared_from_this<SVXSocketPairConnection> {
  public:
    using Data = SVXSocketPairMessage::Data;
    // Plaintext and OTR token in, ciphertext out; none when it cannot be encrypted.
    using EncryptionBlock = std::function<std::optional<Data>(const Data& data, const std::string& token)>;
    // The received OTR message in, a serialized socket-pair message out; none when it cannot or
    // must not be delivered now.
    using DecryptionBlock = std::function<std::optional<Data>(const SVXSocketPairMessage& message)>;
    // The topic of a stream ID, for the log line of a received OTR frame; may be absent.
    using TopicForStreamIDBlock = std::function<std::optional<std::string>(std::uint16_t streamID)>;

    static constexpr std::size_t kReadChunkSize = 8192;
    static constexpr std::uint32_t kNoMessageSizeLimit = 0xFFFFFFFF;

    // None without a transport thread or with a negative descriptor. The socket becomes the
    // connection's (it is switched to non-blocking and closed when the session ends).
    static std::shared_ptr<SVXSocketPairConnection> initWithSocket(
        int socket, std::shared_ptr<platform::Queue> queue,
        std::weak_ptr<SVXSocketPairConnectionDelegate> delegate, std::int32_t priority,
        std::shared_ptr<platform::TransportThread> transportThread);
    ~SVXSocketPairConnection();
    SVXSocketPairConnection(const SVXSocketPairConnection&) = delete;
    SVXSocketPairConnection& operator=(const SVXSocketPairConnection&) = delete;

    // Registers the socket's read and write handlers on the transport thread.
    void start();
    // Removes and closes the socket (once) and reports the close; waits for the transport thread.
    // The log line names the caller (filled in by the compiler).
    void endSession(const char* callerFunction = __builtin_FUNCTION(),
                    const char* callerFile = __builtin_FILE(), int callerLine = __builtin_LINE());

    bool sendDataMessage(std::shared_ptr<SVXSocketPairMessage> message) {
        return sendDataMessage(std::move(message), false);
    }
    bool sendDataMessage(std::shared_ptr<SVXSocketPairMessage> message, bool canFragment);

    bool isConnected() const;
    bool isEmpty() const;
    // Entries of the outgoing queue: a fragmented message counts once.
    std::uint32_t inFlightMessageCount() const;
    std::vector<std::shared_ptr<SVXSocketPairMessage>> inFlightMessages() const;

    std::uint32_t fragmentationSize() const;
    void setFragmentationSize(std::uint32_t size);
    std::uint32_t inFlightMessageCountLowWaterMark() const;
    void setInFlightMessageCountLowWaterMark(std::uint32_t mark);
    // Set once before start; read by the reader without the lock.
    std::uint32_t maxAllowedMessageSize() const { return m_maxAllowedMessageSize; }
    void setMaxAllowedMessageSize(std::uint32_t size) { m_maxAllowedMessageSize = size; }
    void setNotifyWhenConnectionReceivesBytes(bool notify);
    void setOTREncryptionBlock(EncryptionBlock encryptionBlock, DecryptionBlock decryptionBlock);
    void setTopicForStreamIDBlock(TopicForStreamIDBlock block);

    // Drops queued OTR messages of that data-protection class (0 C, 1 A, 2 D) that are still to
    // be encrypted; the bytes being written now are left alone.
    void removePendingMessagesForProtectionClass(std::uint32_t protectionClass);
    // Runs a message held back by the message protection through incoming processing again.
    void processStoredIncomingMessage(std::shared_ptr<SVXSocketPairMessage> message);

    std::string description() const;

  private:
    struct FragmentedEntry {
        std::shared_ptr<SVXSocketPairMessage> originalMessage;
        std::deque<std::shared_ptr<SVXSocketPairFragmentedMessage>> remainingFragments;
        std::uint32_t totalFragmentCount = 0;
        std::uint32_t fragmentedMessageID = 0;
    };
    using OutgoingEntry =
        std::variant<std::shared_ptr<SVXSocketPairMessage>, std::shared_ptr<FragmentedEntry>>;

    SVXSocketPairConnection(int socket, std::shared_ptr<platform::Queue> queue,
                            std::weak_ptr<SVXSocketPairConnectionDelegate> delegate, std::int32_t priority,
                            std::shared_ptr<platform::TransportThread> transportThread);

    // All below run with m_lock held.
    void processBytesAvailable();
    bool processIncomingMessage(std::shared_ptr<SVXSocketPairMessage> message);
    bool queueNextOutgoingData();
    void sendToConnectedSocket();
    void sendAtOnceLocked();
    void endSessionLocked();
    void notifyLowWaterMarkIfReached();
    void sampleThroughput();
    // Counts a frame that was dropped unread and logs it, at most once per interval.
    void noteSkippedFrame();
    void callDelegateWithBlock(
        std::function<void(SVXSocketPairConnectionDelegate&, SVXSocketPairConnection&)> block);

    static const std::shared_ptr<SVXSocketPairMessage>& entryMessage(const OutgoingEntry& entry);

    mutable std::mutex m_lock;
    const std::weak_ptr<SVXSocketPairConnectionDelegate> m_delegate;
    const std::shared_ptr<platform::Queue> m_delegateQueue;
    const std::shared_ptr<platform::TransportThread> m_transportThread;
    const std::int32_t m_priority;

    Data m_headerData;
    std::optional<Data> m_currentMessageData;
    std::uint32_t m_currentDataLength = 0;
    std::map<std::uint32_t, std::vector<std::shared_ptr<SVXSocketPairMessage>>> m_incomingDataFragments;

    std::optional<Data> m_outgoingData;
    std::uint32_t m_currentOutgoingDataIndex = 0;
    std::deque<OutgoingEntry> m_outgoingMessageArray;
    std::uint32_t m_currentOutgoingFragmentedMessageID = 0;
    std::uint32_t m_inFlightMessageCountLowWaterMark = 0;
    std::uint32_t m_fragmentationSize = 0;  // 0: never fragment

    bool m_isConnected = false;
    std::int32_t m_bytesReceived = 0;
    double m_prevBPS = 0;
    double m_lastDateCheck = 0;
    int m_connectedSocket = -1;
    bool m_writeSocketIsResumed = true;
    // A message left from the sender's thread and the transport thread has not written since:
    // the messages behind it wait for that thread, untaken, as they did behind any message.
    bool m_sentAtOnce = false;
    bool m_notifyWhenConnectionReceivesBytes = false;
    EncryptionBlock m_encryptionBlock;
    DecryptionBlock m_decryptionBlock;
    TopicForStreamIDBlock m_topicForStreamIDBlock;
    std::atomic<std::uint32_t> m_maxAllowedMessageSize{kNoMessageSizeLimit};
    static constexpr double kSkippedFrameReportInterval = 60;
    std::uint32_t m_skippedFrames = 0;
    std::optional<double> m_lastSkippedFrameReport;
};

}  // namespace svx
