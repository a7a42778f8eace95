#include "daemon/locallink/socketpair/socket_pair_resource_transfer_receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/file_util.h"
#include "platform/incoming_files.h"
#include "platform/message_constants.h"

namespace svx {

namespace {

bool isPiece(const SVXSocketPairMessage& message, std::uint8_t type) {
    return message.command() == kSVXSocketPairCommandResourceTransfer && message.transferType() == type &&
           message.messageUUID() && !message.messageUUID()->empty();
}

// The bytes the open receivers of the process may still write. Each connection receives on a
// queue of its own, so transfers that fit one by one could otherwise fill the volume together.
std::mutex g_promisedMutex;
std::uint64_t g_promised = 0;

// Counts `bytes` against the free space when they fit beside the reserve and the bytes promised.
bool promise(std::uint64_t bytes, std::uint64_t freeBytes) {
    const std::lock_guard lock(g_promisedMutex);
    std::uint64_t room =
        freeBytes - std::min(freeBytes, SVXSocketPairResourceTransferReceiver::kIncomingFilesReserve);
    room -= std::min(room, g_promised);
    if (bytes > room)
        return false;
    g_promised += bytes;
    return true;
}

}  // namespace

std::optional<std::uint64_t> SVXSocketPairResourceTransferReceiver::volumeFreeBytes(
    const std::filesystem::path& folder) {
    const auto available = platform::files::availableBytes(folder);
    if (!available)
        return std::nullopt;
    return *available;
}

std::unique_ptr<SVXSocketPairResourceTransferReceiver> SVXSocketPairResourceTransferReceiver::initWithMessage(
    const SVXSocketPairMessage& message, bool resumeResourceTransfers, std::uint8_t* receiverError,
    const FreeBytes& freeBytes) {
    const auto fail = [receiverError](std::uint8_t error) {
        if (receiverError)
            *receiverError = error;
        return nullptr;
    };
    if (!isPiece(message, SVXSocketPairResourceTransferMessage::kTypeFirstPiece) || !message.totalSize() ||
        message.byteOffset() != 0)
        return fail(kErrorNotAFirstPiece);

    std::unique_ptr<SVXSocketPairResourceTransferReceiver> receiver(
        new SVXSocketPairResourceTransferReceiver());
    receiver->m_messageUUID = *message.messageUUID();
    receiver->m_metadata = message.metadata();
    receiver->m_totalSize = *message.totalSize();
    receiver->m_resumeResourceTransfers = resumeResourceTransfers;

    const std::filesystem::path folder = platform::incomingFilePath();
    if (!platform::Roots::makeDirectory(folder, platform::Roots::kPrivateDirectoryMode))
        return fail(kErrorCannotStoreFile);
    const auto free = freeBytes ? freeBytes(folder) : volumeFreeBytes(folder);
    if (!free || !promise(receiver->m_totalSize, *free))
        return fail(kErrorNotEnoughSpace);
    receiver->m_promised = receiver->m_totalSize;  // the destructor gives back what is not written
    receiver->m_path = folder / ("transfer-" + platform::UUID::random().string());
    receiver->m_fd = ::open(receiver->m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (receiver->m_fd < 0) {
        receiver->m_path.clear();  // not ours: nothing to remove
        return fail(kErrorCannotStoreFile);
    }
    if (!receiver->write(message, 0))
        return fail(kErrorCannotStoreFile);  // the destructor removes the file
    if (receiverError)
        *receiverError = kErrorNone;
    return receiver;
}

SVXSocketPairResourceTransferReceiver::~SVXSocketPairResourceTransferReceiver() {
    if (!m_finalized)
        abortTransfer();
}

bool SVXSocketPairResourceTransferReceiver::write(const SVXSocketPairMessage& message, std::uint64_t offset,
                                                  std::optional<std::size_t> length) {
    static const SVXSocketPairMessage::Data kNothing;
    const auto& data = message.data() ? *message.data() : kNothing;
    const std::size_t size = std::min(length.value_or(data.size()), data.size());
    if (m_fd < 0 || offset > m_totalSize || size > m_totalSize - offset)
        return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n =
            ::pwrite(m_fd, data.data() + written, size - written, static_cast<off_t>(offset + written));
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    noteTaken(offset, offset + size);
    releasePromise(size);  // on the volume now, so counted by its free space
    return true;
}

bool SVXSocketPairResourceTransferReceiver::overlapsTaken(std::uint64_t offset, std::uint64_t size) const {
    if (offset < m_received)
        return true;
    // The stretch starting last before the piece's end is the only one that can reach into it.
    auto after = m_ahead.lower_bound(offset + size);
    if (after == m_ahead.begin())
        return false;
    --after;
    return after->second > offset;
}

void SVXSocketPairResourceTransferReceiver::noteTaken(std::uint64_t offset, std::uint64_t end) {
    if (offset == end)
        return;
    auto next = m_ahead.lower_bound(offset);
    if (next != m_ahead.end() && next->first == end) {
        end = next->second;
        next = m_ahead.erase(next);
    }
    if (offset == m_received) {
        m_received = end;
        return;
    }
    if (next != m_ahead.begin()) {
        const auto before = std::prev(next);
        if (before->second == offset) {
            before->second = end;
            return;
        }
    }
    m_ahead.emplace(offset, end);
}

void SVXSocketPairResourceTransferReceiver::releasePromise(std::uint64_t bytes) {
    bytes = std::min(bytes, m_promised);
    m_promised -= bytes;
    const std::lock_guard lock(g_promisedMutex);
    g_promised -= std::min(bytes, g_promised);
}

bool SVXSocketPairResourceTransferReceiver::appendMessage(const SVXSocketPairMessage& message,
                                                          std::uint8_t* receiverError) {
    if (receiverError)
        *receiverError = kErrorNone;
    if (!isPiece(message, SVXSocketPairResourceTransferMessage::kTypePiece) ||
        *message.messageUUID() != m_messageUUID || !message.byteOffset())
        return false;
    const std::uint64_t offset = *message.byteOffset();
    const std::uint64_t size = message.data() ? message.data()->size() : 0;
    // Past the declared size wherever it starts: the sender is sending more than it declared.
    const bool pastDeclaredSize = offset > m_totalSize || size > m_totalSize - offset;
    // A piece at the received count is new; of one reaching into a stretch kept ahead (pieces
    // cut elsewhere than before) only the bytes up to it are taken.
    std::optional<std::size_t> length;
    if (!pastDeclaredSize && offset == m_received && !m_ahead.empty() &&
        m_ahead.begin()->first < offset + size)
        length = static_cast<std::size_t>(m_ahead.begin()->first - offset);
    if (!pastDeclaredSize) {
        if (offset != m_received) {
            // Further on only with resumption (which asks for what is missing), never a byte
            // twice, never an empty piece, and only while the stretches kept stay few.
            if (!m_resumeResourceTransfers || size == 0 || overlapsTaken(offset, size))
                return false;
            const auto next = m_ahead.lower_bound(offset);
            const bool joinsOne = (next != m_ahead.end() && next->first == offset + size) ||
                                  (next != m_ahead.begin() && std::prev(next)->second == offset);
            if (m_ahead.size() >= kMaxPiecesAhead && !joinsOne)
                return false;
        }
    }
    if (pastDeclaredSize || !write(message, offset, length)) {
        if (receiverError)
            *receiverError = kErrorCannotStoreFile;
        return false;
    }
    return true;
}

std::optional<platform::Value::Dict>
SVXSocketPairResourceTransferReceiver::finalizedMessageDictionaryIfDone() {
    if (m_received != m_totalSize || (m_fd < 0 && !m_finalized))
        return std::nullopt;
    if (!m_finalized) {
        m_finalized = ::fsync(m_fd) == 0;
        closeFile();
        if (!m_finalized) {
            abortTransfer();
            return std::nullopt;
        }
    }
    platform::Value::Dict finished{
        {platform::SVXMessageResourceTransferURLKey, platform::Value(m_path.string())}};
    if (m_metadata)
        finished[platform::SVXMessageResourceTransferMetadataKey] = platform::Value(*m_metadata);
    return finished;
}

void SVXSocketPairResourceTransferReceiver::closeFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void SVXSocketPairResourceTransferReceiver::abortTransfer() {
    closeFile();
    releasePromise(m_promised);
    if (!m_finalized && !m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        m_path.clear();
    }
}

}  // namespace svx
