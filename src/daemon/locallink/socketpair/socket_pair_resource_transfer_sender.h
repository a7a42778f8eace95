// The sending side of a resource transfer: a file (with its metadata) handed out as a series of
// command-22 pieces. The first piece (type 1) carries the metadata and the file's size; later
// pieces (type 0) their byte offset. A piece is read from the file when it is asked for (or just
// before, while the one before it is in flight), so a resume or restart is only a new next byte;
// the file stays open from the first piece read to the last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/locallink/socketpair/socket_pair_message.h"
#include "platform/qlm_unique_fd.h"

namespace svx {

class SVXSocketPairResourceTransferSender final : public SVXSocketPairMessage {
  public:
    static constexpr std::uint32_t kDefaultMaxChunkSize = 4000;

    SVXSocketPairResourceTransferSender() : SVXSocketPairMessage(kSVXSocketPairCommandResourceTransfer) {}
    static std::shared_ptr<SVXSocketPairResourceTransferSender> initWithResourceAtPath(
        std::string resourcePath, std::optional<platform::Value::Dict> metadata, std::uint32_t sequenceNumber,
        std::uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck, bool compressPayload,
        bool compressed, std::optional<std::string> peerResponseIdentifier,
        std::optional<std::string> messageUUID);

    const std::string& resourcePath() const { return m_resourcePath; }
    bool compressPayload() const { return m_compressPayload; }
    void setMaxChunkSize(std::uint32_t maxChunkSize) {
        m_maxChunkSize = maxChunkSize == 0 ? 1 : maxChunkSize;
    }
    void setResumeResourceTransfers(bool resume) { m_resumeResourceTransfers = resume; }
    bool resumeResourceTransfers() const { return m_resumeResourceTransfers; }

    // The next piece from the next byte on (which it then passes); none when the file cannot be
    // read there or everything has been handed out.
    std::shared_ptr<SVXSocketPairResourceTransferMessage> nextMessage();
    // Reads the piece after the one last handed out while that one is in flight, so that the
    // acknowledgement finds it ready; `nextMessage` takes it only if it still starts at the next
    // byte and the file still holds that many bytes there.
    void prepareNextPiece();
    // Every byte of the file has been handed out.
    bool isDone() const { return m_done; }
    std::uint64_t nextByte() const { return m_nextByte; }
    void setNextByte(std::uint64_t nextByte);
    // Start the file again.
    void reset() { setNextByte(0); }
    // The piece at `offset` once more, then on from the next byte as it is now; false (nothing
    // changed) unless that piece and every one after it went out on the current link, whose
    // stream delivers them in order: only then may the receiver be taken to hold the later ones.
    bool resendPieceAlone(std::uint64_t offset);
    // The pieces from here on go out on a new link.
    void noteNewLink() { m_linkStartByte = m_nextByte; }
    std::uint64_t linkStartByte() const { return m_linkStartByte; }
    void setLinkStartByte(std::uint64_t byte) { m_linkStartByte = byte; }

  private:
    // The next piece's length in a file of that size (the next byte within it).
    std::size_t pieceSize(std::uint64_t fileSize) const;

    std::string m_resourcePath;
    bool m_compressPayload = false;
    std::uint32_t m_maxChunkSize = kDefaultMaxChunkSize;
    bool m_resumeResourceTransfers = false;
    std::uint64_t m_nextByte = 0;
    // The first byte handed out on the current link, and where to go on after a piece resent alone.
    std::uint64_t m_linkStartByte = 0;
    std::optional<std::uint64_t> m_afterResend;
    bool m_done = false;
    platform::qlm::UniqueFd m_file;  // open while pieces are being read
    std::optional<std::uint64_t> m_preparedOffset;
    Data m_prepared;
};

}  // namespace svx
