// The receiving side of a resource transfer: the pieces of one file, each written at its offset
// into a file of its own in the incoming files folder, and the finished message once every byte
// has come. With resumption a piece may come after one that went missing: it is kept, so that
// only the missing one need be sent again; a byte is never taken twice.
// The file's name is made here, never taken from the other device. A transfer that ends unfinished
// (aborted, or the receiver dropped) leaves no file behind.
//
// The size a first piece declares comes from the other device: a transfer is taken only when the
// incoming files volume can hold it beside what the open transfers of the process are still owed,
// with a reserve left over, and nothing past that size is ever written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
    // The file cannot be written, or a piece runs past the declared size.
    static constexpr std::uint8_t kErrorCannotStoreFile = 2;
    // The declared size does not fit the free space: the reason a sender hears as a refusal.
    static constexpr std::uint8_t kErrorNotEnoughSpace = 4;

    // What stays free on the incoming files volume whatever the other device declares.
    static constexpr std::uint64_t kIncomingFilesReserve = 64ull * 1024 * 1024;

    // The bytes that may still be written on the volume of the incoming files folder; none when
    // that cannot be told. An empty one is volumeFreeBytes.
    using FreeBytes = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    // What the volume holding `folder` says it has free for this process.
    static std::optional<std::uint64_t> volumeFreeBytes(const std::filesystem::path& folder);

    // A receiver for the transfer the first piece opens, that piece written; none (with the reason
    // in `receiverError` when given) when the piece opens nothing, its declared size does not fit
    // or its file cannot be written.
    static std::unique_ptr<SVXSocketPairResourceTransferReceiver> initWithMessage(
        const SVXSocketPairMessage& message, bool resumeResourceTransfers,
        std::uint8_t* receiverError = nullptr, const FreeBytes& freeBytes = {});
    ~SVXSocketPairResourceTransferReceiver();
    SVXSocketPairResourceTransferReceiver(const SVXSocketPairResourceTransferReceiver&) = delete;
    SVXSocketPairResourceTransferReceiver& operator=(const SVXSocketPairResourceTransferReceiver&) = delete;

    // Takes a further piece of this transfer that starts where the received bytes end and stays
    // within the announced size; with resumption also one further on that holds none of the bytes
    // already taken (at most kMaxPiecesAhead stretches of them); of a piece at the received count
    // that reaches into what is kept ahead, the bytes before it. Anything else is not taken. A
    // piece of this transfer that runs past the announced size, or one that cannot be written,
    // sets kErrorCannotStoreFile: the transfer cannot go on.
    bool appendMessage(const SVXSocketPairMessage& message, std::uint8_t* receiverError = nullptr);
    // The bytes from the start on that have all come: where the sender is asked to go on.
    std::uint64_t totalBytesReceived() const { return m_received; }
    // Bytes came further on than the received count: some before them went missing.
    bool isMissingBytes() const { return !m_ahead.empty(); }
    // How many separate stretches past the received count are kept at most.
    static constexpr std::size_t kMaxPiecesAhead = 64;
    std::uint64_t totalSize() const { return m_totalSize; }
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
    // The piece's bytes (its first `length` when given) at `offset`; false when they cannot all
    // be written.
    bool write(const SVXSocketPairMessage& message, std::uint64_t offset,
               std::optional<std::size_t> length = std::nullopt);
    // Whether [offset, offset + size) holds a byte already taken.
    bool overlapsTaken(std::uint64_t offset, std::uint64_t size) const;
    // Notes [offset, end) as taken, moving the received count on over what then joins it.
    void noteTaken(std::uint64_t offset, std::uint64_t end);
    void releasePromise(std::uint64_t bytes);
    void closeFile();

    std::string m_messageUUID;
    std::filesystem::path m_path;
    std::optional<platform::Value::Dict> m_metadata;
    std::uint64_t m_totalSize = 0;
    std::uint64_t m_received = 0;
    // Stretches taken past the received count (start to end), none touching another or it.
    std::map<std::uint64_t, std::uint64_t> m_ahead;
    // The bytes of the declared size not written yet, counted against the volume's free space.
    std::uint64_t m_promised = 0;
    bool m_resumeResourceTransfers = false;
    int m_fd = -1;
    bool m_finalized = false;
};

}  // namespace svx
