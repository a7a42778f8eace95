#include "daemon/locallink/socketpair/socket_pair_resource_transfer_receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "platform/incoming_files.h"
#include "platform/message_constants.h"

namespace svx {

namespace {

bool isPiece(const SVXSocketPairMessage& message, std::uint8_t type) {
    return message.command() == kSVXSocketPairCommandResourceTransfer && message.transferType() == type &&
           message.messageUUID() && !message.messageUUID()->empty();
}

}  // namespace

std::unique_ptr<SVXSocketPairResourceTransferReceiver> SVXSocketPairResourceTransferReceiver::initWithMessage(
    const SVXSocketPairMessage& message, bool resumeResourceTransfers, std::uint8_t* receiverError) {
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
    receiver->m_path = folder / ("transfer-" + platform::UUID::random().string());
    receiver->m_fd = ::open(receiver->m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (receiver->m_fd < 0) {
        receiver->m_path.clear();  // not ours: nothing to remove
        return fail(kErrorCannotStoreFile);
    }
    if (!receiver->write(message))
        return fail(kErrorCannotStoreFile);  // the destructor removes the file
    if (receiverError)
        *receiverError = kErrorNone;
    return receiver;
}

SVXSocketPairResourceTransferReceiver::~SVXSocketPairResourceTransferReceiver() {
    if (!m_finalized)
        abortTransfer();
}

bool SVXSocketPairResourceTransferReceiver::write(const SVXSocketPairMessage& message) {
    static const SVXSocketPairMessage::Data kNothing;
    const auto& data = message.data() ? *message.data() : kNothing;
    if (m_fd < 0 || data.size() > m_totalSize - m_received)
        return false;
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(m_fd, data.data() + written, data.size() - written,
                                   static_cast<off_t>(m_received + written));
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    m_received += data.size();
    return true;
}

bool SVXSocketPairResourceTransferReceiver::appendMessage(const SVXSocketPairMessage& message,
                                                          std::uint8_t* receiverError) {
    const bool taken = isPiece(message, SVXSocketPairResourceTransferMessage::kTypePiece) &&
                       *message.messageUUID() == m_messageUUID && message.byteOffset() == m_received &&
                       write(message);
    if (receiverError)
        *receiverError = kErrorNone;
    return taken;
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
    if (!m_finalized && !m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        m_path.clear();
    }
}

}  // namespace svx
