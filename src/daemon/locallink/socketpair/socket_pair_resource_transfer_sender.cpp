#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace svx {

std::shared_ptr<SVXSocketPairResourceTransferSender>
SVXSocketPairResourceTransferSender::initWithResourceAtPath(
    std::string resourcePath, std::optional<platform::Value::Dict> metadata, std::uint32_t sequenceNumber,
    std::uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck, bool compressPayload, bool compressed,
    std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID) {
    auto sender = std::make_shared<SVXSocketPairResourceTransferSender>();
    sender->m_resourcePath = std::move(resourcePath);
    sender->m_metadata = std::move(metadata);
    sender->setAddressing(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                          std::move(peerResponseIdentifier), std::move(messageUUID));
    sender->m_compressPayload = compressPayload;
    return sender;
}

void SVXSocketPairResourceTransferSender::setNextByte(std::uint64_t nextByte) {
    m_nextByte = nextByte;
    m_linkStartByte = std::min(m_linkStartByte, nextByte);  // sent again on this link from there
    m_afterResend.reset();
    m_done = false;
    // A resume or restart finds the file by its path again, as its first piece did.
    m_file.reset();
    m_preparedOffset.reset();
    m_prepared.clear();
}

bool SVXSocketPairResourceTransferSender::resendPieceAlone(std::uint64_t offset) {
    // Where the sending was, also when a piece asked for before has not gone yet.
    const std::uint64_t after = m_afterResend.value_or(m_nextByte);
    if (offset < m_linkStartByte || offset >= after)
        return false;
    const std::uint64_t linkStart = m_linkStartByte;
    setNextByte(offset);
    m_linkStartByte = linkStart;
    m_afterResend = after;
    return true;
}

namespace {

// `size` bytes of the file from `offset` on, whole or not at all.
bool readFully(int fd, SVXSocketPairMessage::Data& into, std::size_t size, std::uint64_t offset) {
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The open file's size, taken anew each time so that a file cut short is noticed; none when it
// is no longer a regular file.
std::optional<std::uint64_t> regularFileSize(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

std::size_t SVXSocketPairResourceTransferSender::pieceSize(std::uint64_t fileSize) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(m_maxChunkSize, fileSize - m_nextByte));
}

void SVXSocketPairResourceTransferSender::prepareNextPiece() {
    if (m_done || !m_file || m_preparedOffset == m_nextByte)
        return;
    const auto fileSize = regularFileSize(m_file.get());
    if (!fileSize || m_nextByte >= *fileSize)
        return;
    if (readFully(m_file.get(), m_prepared, pieceSize(*fileSize), m_nextByte)) {
        m_preparedOffset = m_nextByte;
    } else {
        m_preparedOffset.reset();
        m_prepared.clear();
    }
}

std::shared_ptr<SVXSocketPairResourceTransferMessage> SVXSocketPairResourceTransferSender::nextMessage() {
    if (m_done)
        return nullptr;
    // One descriptor serves the whole transfer, not an open and a close for every piece.
    // O_NOFOLLOW: a link put where the moved file was must not have us send what it points to.
    if (!m_file)
        m_file.reset(::open(m_resourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!m_file)
        return nullptr;
    Data chunk;
    const auto fileSize = regularFileSize(m_file.get());
    bool readable = fileSize && m_nextByte <= *fileSize;
    const std::uint64_t size = readable ? *fileSize : 0;
    if (readable) {
        const std::size_t wanted = pieceSize(size);
        // A piece read ahead serves only if it is the very bytes asked for now.
        if (m_preparedOffset == m_nextByte && m_prepared.size() == wanted) {
            chunk = std::move(m_prepared);
        } else {
            readable = readFully(m_file.get(), chunk, wanted, m_nextByte);
        }
    }
    m_preparedOffset.reset();
    m_prepared.clear();
    if (!readable) {
        m_file.reset();
        return nullptr;
    }

    const bool first = m_nextByte == 0;
    auto piece = SVXSocketPairResourceTransferMessage::controlMessage(
        first ? SVXSocketPairResourceTransferMessage::kTypeFirstPiece
              : SVXSocketPairResourceTransferMessage::kTypePiece,
        m_sequenceNumber, m_streamID, m_messageUUID.value_or(std::string()));
    piece->m_messageUUID = m_messageUUID;
    piece->m_flags = m_flags;
    piece->m_peerResponseIdentifier = m_peerResponseIdentifier;
    piece->m_byteOffset = m_nextByte;
    if (first) {
        piece->m_totalSize = size;
        piece->m_metadata = m_metadata;
    }
    piece->setTopic(topic());
    piece->setUseDynamicServiceName(useDynamicServiceName());
    piece->setContext(context());
    m_nextByte += chunk.size();
    piece->m_data = std::move(chunk);
    // A piece resent alone: on from where the sending was.
    if (m_afterResend) {
        m_nextByte = std::min(std::max(m_nextByte, *m_afterResend), size);
        m_afterResend.reset();
    }
    m_done = m_nextByte >= size;
    // Handed out whole: the pieces wait for their acknowledgements without holding the file open.
    if (m_done)
        m_file.reset();
    return piece;
}

}  // namespace svx
