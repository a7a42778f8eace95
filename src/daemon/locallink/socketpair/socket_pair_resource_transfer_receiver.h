// The receiving side of a resource transfer: the pieces of one file, written in order into a file
// of its own in the incoming files folder, and the finished message once every byte has come.
// The file's name is made here, never taken from the other device. A transfer that ends unfinished
// (aborted, or the receiver dropped) leaves no file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/locallink/socketpair/socket_pair_message.h"
#include "platform/value.h"

namespace svx {

class SVXSocketPairResourceTransferReceiver {
  public:
    // Why no receiver could be made for a first piece.
    static constexpr std::uint8_t kErrorNone = 0;
    static constexpr std::uint8_t kErrorNotAFirstPiece =
        1;  // wrong command or type, no UUID or size, bad offset
    static constexpr std::uint8_t kErrorCannotStoreFile = 2;

    // A receiver for the transfer the first piece opens, that piece written; none (with the reason
    // in `receiverError` when given) when the piece opens nothing or its file cannot be written.
    static std::unique_ptr<SVXSocketPairResourceTransferReceiver> initWithMessage(
        const SVXSocketPairMessage& message, bool resumeResourceTransfers,
        std::uint8_t* receiverError = nullptr);
    ~SVXSocketPairResourceTransferReceiver();
    SVXSocketPairResourceTransferReceiver(const SVXSocketPairResourceTransferReceiver&) = delete;
    SVXSocketPairResourceTransferReceiver& operator=(const SVXSocketPairResourceTransferReceiver&) = delete;

    // Takes a further piece of this transfer that starts where the received bytes end and stays
    // within the announced size; anything else is not taken.
    bool appendMessage(const SVXSocketPairMessage& message, std::uint8_t* receiverError = nullptr);
    std::uint64_t totalBytesReceived() const { return m_received; }
    // The finished message (the file under SVXMessageResourceTransferURLKey, the metadata under
    // SVXMessageResourceTransferMetadataKey) once the whole file has come; the file is then the
    // message's. None before.
    std::optional<platform::Value::Dict> finalizedMessageDictionaryIfDone();
    // Gives the transfer up: the partial file goes.
    void abortTransfer();

    const std::string& messageUUID() const { return m_messageUUID; }
    const std::filesystem::path& path() const { return m_path; }
    bool resumeResourceTransfers() const { return m_resumeResourceTransfers; }

  private:
    SVXSocketPairResourceTransferReceiver() = default;
    bool write(const SVXSocketPairMessage& message);
    void closeFile();

    std::string m_messageUUID;
    std::filesystem::path m_path;
    std::optional<platform::Value::Dict> m_metadata;
    std::uint64_t m_totalSize = 0;
    std::uint64_t m_received = 0;
    bool m_resumeResourceTransfers = false;
    int m_fd = -1;
    bool m_finalized = false;
};

}  // namespace svx
