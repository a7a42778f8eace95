// The pieces of a file come from the other device in any order, size and number: the receiver
// keeps each where it belongs. Held against a model of the bytes taken: a piece is taken only if
// it lies within the declared size, holds no byte taken before (one at the received count may
// reach into what is kept ahead: its bytes up to there are taken) and, when it lies ahead, while
// the stretches kept stay within their bound; nothing past the declared size is ever written, and
// a file whose every byte came holds the sender's bytes.
//
// Input: two bytes of declared size (up to 4 KiB), a byte whose low bit turns resumption on, then
// records of two bytes of offset and one of length (a length of 0 is an empty piece).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/locallink/socketpair/socket_pair_resource_transfer_receiver.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"

namespace {

using svx::SVXSocketPairMessage;
using svx::SVXSocketPairResourceTransferReceiver;
using svx::SVXSocketPairResourceTransferSender;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "resource_transfer_receiver_fuzz: %s\n", what);
        std::abort();
    }
}

const std::filesystem::path& root() {
    static const std::filesystem::path path = [] {
        auto made = std::filesystem::temp_directory_path() /
                    ("resource_transfer_receiver_fuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(made);
        ::setenv("SORVEX_ROOT", made.c_str(), 1);
        return made;
    }();
    return path;
}

// The sender's file: `size` bytes, and as many again past its end, so that a piece may run past
// the declared size.
std::filesystem::path writeSource(std::size_t size) {
    const auto path = root() / "source.bin";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < 2 * size + 256; ++i)
        out.put(static_cast<char>((i * 2654435761u) >> 13));
    return path;
}

// A piece of `length` bytes at `offset` of the file, as it reads off the wire.
std::shared_ptr<SVXSocketPairMessage> pieceAt(const std::filesystem::path& source, std::uint32_t length,
                                              std::uint64_t offset) {
    auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        source.string(), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "uuid-fuzz");
    sender->setMaxChunkSize(length);
    sender->setNextByte(offset);
    auto piece = sender->nextMessage();
    return piece ? SVXSocketPairMessage::messageWithData(piece->underlyingData()) : nullptr;
}

// The separate stretches of taken bytes past the received count.
std::size_t stretchesAhead(const std::vector<bool>& taken, std::size_t received) {
    std::size_t count = 0;
    for (std::size_t i = received; i < taken.size(); ++i)
        if (taken[i] && (i == 0 || !taken[i - 1]))
            ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::size_t declared = ((std::size_t{data[0]} << 8) | data[1]) % 4097;
    const bool resume = (data[2] & 1) != 0;
    const auto source = writeSource(declared);
    std::ifstream in(source, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});

    // The first piece: up to 64 bytes of the file, declaring the whole of it.
    auto firstSender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        source.string(), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "uuid-fuzz");
    std::filesystem::resize_file(source, declared);
    firstSender->setMaxChunkSize(64);
    const auto firstPiece = firstSender->nextMessage();
    check(firstPiece != nullptr, "no first piece");
    auto first = SVXSocketPairMessage::messageWithData(firstPiece->underlyingData());
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(
        *first, resume, nullptr,
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(UINT64_MAX / 2); });
    check(receiver != nullptr, "the first piece opened nothing");

    std::vector<bool> taken(declared, false);
    const std::size_t firstLength = std::min<std::size_t>(64, declared);
    for (std::size_t i = 0; i < firstLength; ++i)
        taken[i] = true;
    const auto received = [&] {
        std::size_t count = 0;
        while (count < declared && taken[count])
            ++count;
        return count;
    };
    bool ended = false;
    for (std::size_t at = 3; at + 3 <= size && !ended; at += 3) {
        const std::uint64_t offset = ((std::uint64_t{data[at]} << 8) | data[at + 1]) % (declared + 300);
        const std::uint32_t length = std::uint32_t{data[at + 2]} + 1;
        auto piece = pieceAt(source, length, offset);
        if (!piece)
            continue;
        const std::uint64_t pieceLength = piece->data() ? piece->data()->size() : 0;
        const std::size_t before = received();
        std::uint8_t error = 99;
        const bool accepted = receiver->appendMessage(*piece, &error);
        // The model's verdict. A piece at offset 0 is a first piece, never a further one.
        if (offset == 0) {
            check(!accepted, "a first piece was taken as a further one");
            continue;
        }
        const bool past = offset > declared || pieceLength > declared - offset;
        if (past) {
            check(!accepted && error == SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile,
                  "a piece past the declared size was not refused as such");
            ended = true;
            continue;
        }
        check(error == SVXSocketPairResourceTransferReceiver::kErrorNone,
              "an error for a piece within the size");
        std::uint64_t end = offset + pieceLength;
        bool overlaps = false;
        for (std::uint64_t i = offset; i < end; ++i)
            overlaps = overlaps || taken[i];
        if (offset == before) {
            // Up to what is kept ahead.
            std::uint64_t stop = offset;
            while (stop < end && !taken[stop])
                ++stop;
            check(accepted, "the piece at the received count was refused");
            end = stop;
        } else if (accepted) {
            check(resume, "a piece ahead was taken without resumption");
            check(pieceLength > 0 && offset > before, "an empty piece or one behind was taken");
            check(!overlaps, "a byte was taken twice");
        } else {
            // Refused with room for it: only the bound on what is kept ahead may say so.
            const bool joins = (offset > 0 && taken[offset - 1]) || (end < declared && taken[end]);
            if (resume && pieceLength > 0 && offset > before && !overlaps && !joins)
                check(stretchesAhead(taken, before) >= SVXSocketPairResourceTransferReceiver::kMaxPiecesAhead,
                      "a piece ahead was refused within the bound");
            continue;
        }
        for (std::uint64_t i = offset; i < end; ++i)
            taken[i] = true;
        check(receiver->totalBytesReceived() == received(), "the received count is not the model's");
        check(receiver->isMissingBytes() ==
                  (std::find(taken.begin() + static_cast<std::ptrdiff_t>(received()), taken.end(), true) !=
                   taken.end()),
              "missing bytes not as the model has them");
    }
    if (!ended) {
        std::error_code error;
        check(std::filesystem::file_size(receiver->path(), error) <= declared,
              "written past the declared size");
        if (receiver->totalBytesReceived() == declared) {
            const auto finished = receiver->finalizedMessageDictionaryIfDone();
            check(finished.has_value(), "a whole file did not finish");
            std::ifstream got(receiver->path(), std::ios::binary);
            const std::vector<char> gotBytes(std::istreambuf_iterator<char>(got), {});
            check(gotBytes.size() == declared && std::equal(gotBytes.begin(), gotBytes.end(), bytes.begin()),
                  "the file is not the sender's");
            std::filesystem::remove(receiver->path(), error);
        }
    }
    return 0;
}
