#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "daemon/locallink/socketpair/socket_pair_resource_transfer_receiver.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/incoming_files.h"
#include "platform/message_constants.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Data = SVXSocketPairMessage::Data;
using platform::Value;

class SVXSocketPairResourceTransferSenderTest : public ::testing::Test {
  protected:
    std::string writeFile(std::size_t size) {
        const std::string path = (m_root.path() / "resource.bin").string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i % 251));
        return path;
    }
    platform::ScopedTestRoot m_root;
};

TEST_F(SVXSocketPairResourceTransferSenderTest, HandsOutTheFileInPiecesAndResumes) {
    const std::string path = writeFile(9000);
    auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        path, Value::Dict{{"name", Value("resource.bin")}}, 31, 4, true, false, true, false, std::nullopt,
        "uuid-rt");
    EXPECT_EQ(sender->command(), kSVXSocketPairCommandResourceTransfer);
    EXPECT_EQ(sender->sequenceNumber(), 31u);

    std::vector<std::shared_ptr<SVXSocketPairResourceTransferMessage>> pieces;
    while (auto piece = sender->nextMessage())
        pieces.push_back(piece);
    EXPECT_TRUE(sender->isDone());
    EXPECT_EQ(sender->nextByte(), 9000u);
    ASSERT_EQ(pieces.size(), 3u);  // 4000, 4000, 1000
    const std::uint8_t types[] = {1, 0, 0};
    Data file;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        auto parsed = SVXSocketPairMessage::messageWithData(pieces[i]->underlyingData());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->transferType(), types[i]);
        EXPECT_EQ(parsed->byteOffset(), file.size());
        EXPECT_EQ(parsed->messageUUID(), "uuid-rt");
        EXPECT_EQ(parsed->sequenceNumber(), 31u);
        EXPECT_EQ(parsed->totalSize().has_value(), i == 0);
        EXPECT_EQ(parsed->metadata().has_value(), i == 0);
        file.insert(file.end(), parsed->data()->begin(), parsed->data()->end());
    }
    EXPECT_EQ(pieces[0]->totalSize(), 9000u);
    EXPECT_EQ(file.size(), 9000u);
    EXPECT_EQ(file[8999], 8999 % 251);

    sender->setNextByte(8000);
    EXPECT_FALSE(sender->isDone());
    auto resumed = sender->nextMessage();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->byteOffset(), 8000u);
    EXPECT_EQ(resumed->data()->size(), 1000u);

    sender->reset();
    sender->setMaxChunkSize(10000);
    auto again = sender->nextMessage();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->transferType(), SVXSocketPairResourceTransferMessage::kTypeFirstPiece);
    EXPECT_TRUE(sender->isDone());
}

// A piece asked for again goes alone, and the sending goes on where it was, only when that piece
// and the ones after it went out on the current link; one from before the link, or not reached
// yet, has the sender go on from there.
TEST_F(SVXSocketPairResourceTransferSenderTest, APieceGoesAgainAloneOnlyIfTheLinkCarriedTheOnesAfter) {
    constexpr std::uint64_t kPiece = SVXSocketPairResourceTransferSender::kDefaultMaxChunkSize;
    const std::string path = writeFile(10 * kPiece);
    struct Case {
        const char* what;
        std::uint64_t linkStart;      // the pieces before it went out on an older link
        std::vector<std::uint64_t> asked;  // resends asked for, in order, before the next piece
        bool alone;
        std::vector<std::uint64_t> next;  // the offsets then handed out
    } cases[] = {
        {"a piece of this link", 0, {2 * kPiece}, true, {2 * kPiece, 6 * kPiece, 7 * kPiece}},
        {"two asked before either went", 0, {2 * kPiece, 4 * kPiece}, true, {4 * kPiece, 6 * kPiece}},
        {"a piece of an older link", 3 * kPiece, {2 * kPiece}, false, {2 * kPiece, 3 * kPiece}},
        {"the next piece", 0, {6 * kPiece}, false, {6 * kPiece, 7 * kPiece}},
        {"past the next piece", 0, {8 * kPiece}, false, {8 * kPiece, 9 * kPiece}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
            path, std::nullopt, 1, 1, false, false, false, false, std::nullopt, "uuid-rt");
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(sender->nextMessage());
        if (c.linkStart) {
            sender->setNextByte(c.linkStart);
            sender->noteNewLink();
            sender->setNextByte(6 * kPiece);
        }
        bool alone = true;
        for (const std::uint64_t offset : c.asked)
            if (!sender->resendPieceAlone(offset)) {
                alone = false;
                sender->setNextByte(offset);
            }
        EXPECT_EQ(alone, c.alone);
        std::vector<std::uint64_t> next;
        for (std::size_t i = 0; i < c.next.size(); ++i)
            next.push_back(sender->nextMessage()->byteOffset().value_or(0));
        EXPECT_EQ(next, c.next);
    }
    // The last piece resent alone leaves the sender done, as it was.
    auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        path, std::nullopt, 1, 1, false, false, false, false, std::nullopt, "uuid-rt");
    while (sender->nextMessage()) {
    }
    ASSERT_TRUE(sender->resendPieceAlone(kPiece));
    EXPECT_FALSE(sender->isDone());
    ASSERT_TRUE(sender->nextMessage());
    EXPECT_TRUE(sender->isDone());
    EXPECT_EQ(sender->nextMessage(), nullptr);
}

TEST_F(SVXSocketPairResourceTransferSenderTest, AFileThatCannotBeReadGivesNoPiece) {
    auto missing = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        (m_root.path() / "absent").string(), std::nullopt, 1, 1, false, false, false, false, std::nullopt,
        "u");
    EXPECT_EQ(missing->nextMessage(), nullptr);
    EXPECT_FALSE(missing->isDone());

    // A link where the file should be is not followed, whatever it points to.
    const std::filesystem::path link = m_root.path() / "link.bin";
    std::filesystem::create_symlink(writeFile(10), link);
    auto linked = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        link.string(), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "u");
    EXPECT_EQ(linked->nextMessage(), nullptr);

    auto shrunk = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        writeFile(10), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "u");
    shrunk->setNextByte(11);
    EXPECT_EQ(shrunk->nextMessage(), nullptr);

    auto empty = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        writeFile(0), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "u");
    auto only = empty->nextMessage();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->totalSize(), 0u);
    EXPECT_TRUE(empty->isDone());
    EXPECT_EQ(empty->nextMessage(), nullptr);
}

// A piece read ahead while the one before it is in flight is used only if it is still the very
// bytes asked for: after a resume elsewhere or a file cut short, the file is read again.
TEST_F(SVXSocketPairResourceTransferSenderTest, APiecePreparedAheadServesOnlyIfStillWhatIsAskedFor) {
    struct Case {
        const char* name;
        std::optional<std::uintmax_t> cutTo;  // the file's new size once the piece is prepared
        std::optional<std::uint64_t> resumeAt;
        std::optional<std::size_t> nextSize;  // none: no piece
        std::uint64_t nextOffset;
    } cases[] = {
        {"nothing changed", std::nullopt, std::nullopt, 4000, 4000},
        {"resumed from the start", std::nullopt, 0, 4000, 0},
        {"resumed further on", std::nullopt, 8000, 1000, 8000},
        {"cut short inside the piece", 5000, std::nullopt, 1000, 4000},
        {"cut short before it", 3000, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(9000);
        auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
            path, std::nullopt, 1, 1, false, false, false, false, std::nullopt, "u");
        ASSERT_TRUE(sender->nextMessage());
        sender->prepareNextPiece();
        if (c.cutTo)
            std::filesystem::resize_file(path, *c.cutTo);
        if (c.resumeAt)
            sender->setNextByte(*c.resumeAt);
        const auto piece = sender->nextMessage();
        ASSERT_EQ(piece != nullptr, c.nextSize.has_value());
        if (!piece)
            continue;
        auto parsed = SVXSocketPairMessage::messageWithData(piece->underlyingData());
        ASSERT_TRUE(parsed && parsed->data());
        EXPECT_EQ(parsed->byteOffset(), c.nextOffset);
        ASSERT_EQ(parsed->data()->size(), *c.nextSize);
        for (std::size_t i = 0; i < parsed->data()->size(); ++i)
            ASSERT_EQ((*parsed->data())[i], static_cast<std::uint8_t>((c.nextOffset + i) % 251)) << i;
    }
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// A transfer holds one descriptor of its file from its first piece to its last, and none after,
// also when it was resumed part-way.
TEST_F(SVXSocketPairResourceTransferSenderTest, HoldsTheFileOpenOnlyWhileHandingOutPieces) {
    auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
        writeFile(9000), std::nullopt, 1, 1, false, false, false, false, std::nullopt, "u");
    const std::size_t before = openDescriptors();
    for (int piece = 0; piece < 2; ++piece) {
        ASSERT_TRUE(sender->nextMessage());
        EXPECT_EQ(openDescriptors(), before + 1);
    }
    ASSERT_TRUE(sender->nextMessage());
    EXPECT_TRUE(sender->isDone());
    EXPECT_EQ(openDescriptors(), before);

    sender->setNextByte(4000);
    ASSERT_TRUE(sender->nextMessage());
    EXPECT_EQ(openDescriptors(), before + 1);
    sender.reset();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SVXSocketPairResourceTransferMessageTest, ControlMessagesCarryTheirTypeAndValue) {
    auto resume = SVXSocketPairMessage::messageWithData(
        SVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumber(0, 3, "u", 4096)
            ->underlyingData());
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->transferType(), SVXSocketPairResourceTransferMessage::kTypeResume);
    EXPECT_EQ(resume->byteOffset(), 4096u);
    auto cancel = SVXSocketPairMessage::messageWithData(
        SVXSocketPairResourceTransferMessage::cancelMessageWithSequenceNumber(0, 3, "u", 4)
            ->underlyingData());
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->transferType(), SVXSocketPairResourceTransferMessage::kTypeCancel);
    EXPECT_EQ(cancel->cancelReason(), 4u);
    EXPECT_NE(dynamic_cast<SVXSocketPairResourceTransferMessage*>(cancel.get()), nullptr);
}

Data contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pieces of a file as the other device reads them off the wire.
std::vector<std::shared_ptr<SVXSocketPairMessage>> piecesOf(SVXSocketPairResourceTransferSender& sender) {
    std::vector<std::shared_ptr<SVXSocketPairMessage>> pieces;
    while (auto piece = sender.nextMessage())
        pieces.push_back(SVXSocketPairMessage::messageWithData(piece->underlyingData()));
    return pieces;
}

class SVXSocketPairResourceTransferReceiverTest : public SVXSocketPairResourceTransferSenderTest {
  protected:
    std::shared_ptr<SVXSocketPairResourceTransferSender> sender(std::size_t size,
                                                                const std::string& uuid = "uuid-rt") {
        return SVXSocketPairResourceTransferSender::initWithResourceAtPath(
            writeFile(size), Value::Dict{{"kind", Value("photo")}}, 8, 2, false, true, false, false,
            std::nullopt, uuid);
    }
    std::size_t incomingFileCount() const {
        const auto folder = platform::incomingFilePath();
        if (!std::filesystem::exists(folder))
            return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                      std::filesystem::directory_iterator()));
    }
};

TEST_F(SVXSocketPairResourceTransferReceiverTest, AFileArrivesWholeInTheIncomingFilesFolder) {
    auto pieces = piecesOf(*sender(9000));
    ASSERT_EQ(pieces.size(), 3u);
    std::uint8_t error = 99;
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true, &error);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(error, SVXSocketPairResourceTransferReceiver::kErrorNone);
    EXPECT_EQ(receiver->totalBytesReceived(), 4000u);
    EXPECT_EQ(receiver->finalizedMessageDictionaryIfDone(), std::nullopt);

    // With resumption a piece after a missing one is kept at its offset; the received count
    // waits for the missing one, and no piece is taken twice.
    EXPECT_TRUE(receiver->appendMessage(*pieces[2]));
    EXPECT_TRUE(receiver->isMissingBytes());
    EXPECT_EQ(receiver->totalBytesReceived(), 4000u);
    EXPECT_FALSE(receiver->appendMessage(*pieces[2]));  // twice
    EXPECT_EQ(receiver->finalizedMessageDictionaryIfDone(), std::nullopt);
    EXPECT_TRUE(receiver->appendMessage(*pieces[1]));
    EXPECT_FALSE(receiver->isMissingBytes());
    EXPECT_FALSE(receiver->appendMessage(*pieces[1]));  // twice
    EXPECT_EQ(receiver->totalBytesReceived(), 9000u);

    auto finished = receiver->finalizedMessageDictionaryIfDone();
    ASSERT_TRUE(finished);
    const std::filesystem::path path = *finished->at(platform::SVXMessageResourceTransferURLKey).asString();
    EXPECT_EQ(path.parent_path(), platform::incomingFilePath());
    EXPECT_EQ(contentsOf(path), contentsOf(m_root.path() / "resource.bin"));
    EXPECT_EQ(finished->at(platform::SVXMessageResourceTransferMetadataKey),
              Value(Value::Dict{{"kind", Value("photo")}}));
    EXPECT_EQ(receiver->finalizedMessageDictionaryIfDone(), finished);

    receiver.reset();
    EXPECT_TRUE(std::filesystem::exists(path));  // the finished file is the message's now
}

TEST_F(SVXSocketPairResourceTransferReceiverTest, OnlyAFirstPieceOpensATransfer) {
    auto pieces = piecesOf(*sender(5000));
    ASSERT_EQ(pieces.size(), 2u);
    auto data = SVXSocketPairDataMessage::initWithSequenceNumber(1, 1, false, false, false, std::nullopt,
                                                                 "uuid-rt", Data{1}, std::nullopt);
    auto resume = SVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumber(0, 1, "uuid-rt", 0);
    auto withoutUUID = piecesOf(*sender(10, ""));
    struct Case {
        const char* what;
        const SVXSocketPairMessage& message;
    };
    const Case cases[] = {{"a further piece", *pieces[1]},
                          {"a resume request", *resume},
                          {"a data message", *data},
                          {"a first piece without a UUID", *withoutUUID.at(0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t error = 0;
        EXPECT_EQ(SVXSocketPairResourceTransferReceiver::initWithMessage(c.message, true, &error), nullptr);
        EXPECT_EQ(error, SVXSocketPairResourceTransferReceiver::kErrorNotAFirstPiece);
    }
    EXPECT_EQ(incomingFileCount(), 0u);
}

TEST_F(SVXSocketPairResourceTransferReceiverTest, PiecesOfAnotherTransferOrPastTheSizeAreNotTaken) {
    auto pieces = piecesOf(*sender(5000));
    auto other = piecesOf(*sender(5000, "uuid-other"));
    auto longer = piecesOf(*sender(9000));  // the same UUID, but a longer file
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], false);
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(receiver->appendMessage(*other[1]));
    EXPECT_FALSE(receiver->appendMessage(*pieces[0]));  // a first piece again
    EXPECT_FALSE(receiver->appendMessage(*longer[1]));  // 4000 more bytes where 1000 are left
    EXPECT_EQ(receiver->totalBytesReceived(), 4000u);
    EXPECT_TRUE(receiver->appendMessage(*pieces[1]));
    EXPECT_TRUE(receiver->finalizedMessageDictionaryIfDone());
}

// A piece of this transfer running past the declared size, wherever it starts, says the transfer
// cannot go on, and nothing of it is written; one that merely starts elsewhere within the size
// only is not taken (the connection asks for a resume).
TEST_F(SVXSocketPairResourceTransferReceiverTest, APiecePastTheDeclaredSizeEndsTheTransfer) {
    auto pieces = piecesOf(*sender(5000));
    // Pieces of the same UUID: of a longer file, and of the declared one in 1000-byte pieces. A
    // sender reads its file when asked for a piece, and each writes the same file.
    const auto pieceAt = [this](std::size_t fileSize, std::uint32_t chunk, std::uint64_t offset) {
        auto from = sender(fileSize);
        from->setMaxChunkSize(chunk);
        from->setNextByte(offset);
        return SVXSocketPairMessage::messageWithData(from->nextMessage()->underlyingData());
    };
    struct Case {
        const char* what;
        std::shared_ptr<SVXSocketPairMessage> piece;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"4000 bytes where 1000 are left", pieceAt(13000, 4000, 4000),
         SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile},
        {"a piece past the end", pieceAt(13000, 4000, 8000),
         SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile},
        {"a piece within the size, not where the bytes end", pieceAt(5000, 1000, 1000),
         SVXSocketPairResourceTransferReceiver::kErrorNone},
    };
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true);
    ASSERT_TRUE(receiver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t error = 99;
        EXPECT_FALSE(receiver->appendMessage(*c.piece, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(std::filesystem::file_size(receiver->path()), 4000u);
    }
    EXPECT_EQ(receiver->totalBytesReceived(), 4000u);
}

// Pieces after a missing one are kept where they belong, and the file comes out whole whatever
// the order; a piece holding any byte already taken is refused however it lines up (but one at
// the received count has its new bytes taken, up to what is kept ahead), as is one
// running past the declared size (which ends the transfer). Without resumption only the piece at
// the received count is taken.
TEST_F(SVXSocketPairResourceTransferReceiverTest, PiecesLandAtTheirOffsetButNeverTwiceOrPastTheSize) {
    constexpr std::size_t kSize = 10000;
    // Pieces of the declared file at any offset and length: each sender reads the same file.
    const auto pieceAt = [this](std::size_t fileSize, std::uint32_t length, std::uint64_t offset) {
        auto from = sender(fileSize);
        from->setMaxChunkSize(length);
        from->setNextByte(offset);
        return SVXSocketPairMessage::messageWithData(from->nextMessage()->underlyingData());
    };
    auto first = pieceAt(kSize, 1000, 0);  // [0, 1000)
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(*first, true);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->appendMessage(*pieceAt(kSize, 1000, 3000)));  // [3000, 4000), ahead
    ASSERT_TRUE(receiver->appendMessage(*pieceAt(kSize, 1000, 6000)));  // [6000, 7000), ahead
    struct Case {
        const char* what;
        std::size_t fileSize;
        std::uint32_t length;
        std::uint64_t offset;
        bool taken;
        std::uint8_t error;
    } cases[] = {
        {"the first bytes again", kSize, 1000, 0, false, 0},
        {"reaching back into the received bytes", kSize, 1000, 500, false, 0},
        {"a stretch ahead again", kSize, 1000, 3000, false, 0},
        {"running into a stretch ahead", kSize, 1000, 2500, false, 0},
        {"starting inside a stretch ahead", kSize, 1000, 3500, false, 0},
        {"covering a stretch ahead", kSize, 3000, 2000, false, 0},
        {"past the declared size", kSize + 4000, 4000, 9000, false,
         SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile},
        {"between two stretches, touching both", kSize, 2000, 4000, true, 0},
        {"at the received count, reaching into a stretch ahead", kSize, 3000, 1000, true, 0},
        {"the rest", kSize, 3000, 7000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t error = 99;
        EXPECT_EQ(receiver->appendMessage(*pieceAt(c.fileSize, c.length, c.offset), &error), c.taken);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(receiver->totalBytesReceived(), kSize);
    EXPECT_FALSE(receiver->isMissingBytes());
    const auto finished = receiver->finalizedMessageDictionaryIfDone();
    ASSERT_TRUE(finished);
    EXPECT_EQ(contentsOf(*finished->at(platform::SVXMessageResourceTransferURLKey).asString()),
              contentsOf(m_root.path() / "resource.bin"));

    auto inOrder = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieceAt(kSize, 1000, 0), false);
    ASSERT_TRUE(inOrder);
    EXPECT_FALSE(inOrder->appendMessage(*pieceAt(kSize, 1000, 2000)));
    EXPECT_TRUE(inOrder->appendMessage(*pieceAt(kSize, 1000, 1000)));
    EXPECT_EQ(inOrder->totalBytesReceived(), 2000u);
}

// What is kept ahead of the received count is bounded: past kMaxPiecesAhead separate stretches a
// piece standing alone is refused, one that joins a stretch is still taken.
TEST_F(SVXSocketPairResourceTransferReceiverTest, TheStretchesKeptAheadAreBounded) {
    constexpr std::size_t kMax = SVXSocketPairResourceTransferReceiver::kMaxPiecesAhead;
    constexpr std::uint32_t kLength = 10;
    const std::size_t size = (2 * kMax + 4) * kLength;
    auto from = sender(size);
    from->setMaxChunkSize(kLength);
    std::vector<std::shared_ptr<SVXSocketPairMessage>> pieces = piecesOf(*from);
    ASSERT_EQ(pieces.size(), 2 * kMax + 4);
    auto receiver = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true);
    ASSERT_TRUE(receiver);
    // Every other piece from the third on: kMax stretches with a gap before each.
    for (std::size_t i = 0; i < kMax; ++i)
        ASSERT_TRUE(receiver->appendMessage(*pieces[2 + 2 * i])) << i;
    EXPECT_FALSE(receiver->appendMessage(*pieces[2 * kMax + 3]));  // alone, past the bound
    EXPECT_TRUE(receiver->appendMessage(*pieces[3]));             // joins the first two stretches
    EXPECT_TRUE(receiver->appendMessage(*pieces[2 * kMax + 3]));  // room again
    EXPECT_EQ(receiver->totalBytesReceived(), kLength);
}

// The declared size must fit the volume's free space less the reserve and less what the open
// transfers are still owed; a volume that cannot tell its free space takes nothing. A refused
// transfer leaves no file.
TEST_F(SVXSocketPairResourceTransferReceiverTest, AFirstPieceIsTakenOnlyWhenItsDeclaredSizeFits) {
    constexpr std::uint64_t kReserve = SVXSocketPairResourceTransferReceiver::kIncomingFilesReserve;
    constexpr std::uint64_t kSize = 9000;
    auto pieces = piecesOf(*sender(kSize));
    struct Case {
        const char* what;
        std::optional<std::uint64_t> freeBytes;
        std::uint64_t heldByAnother;  // declared by a transfer still open, nothing of it written
        bool taken;
    } cases[] = {
        {"exactly enough", kReserve + kSize, 0, true},
        {"one byte short", kReserve + kSize - 1, 0, false},
        {"less than the reserve", kReserve / 2, 0, false},
        {"free space unknown", std::nullopt, 0, false},
        {"room held by another transfer", kReserve + kSize + 100, 101, false},
        {"room beside another transfer", kReserve + kSize + 100, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto freeBytes = [&c](const std::filesystem::path& folder) {
            EXPECT_EQ(folder, platform::incomingFilePath());
            return c.freeBytes;
        };
        std::unique_ptr<SVXSocketPairResourceTransferReceiver> other;
        if (c.heldByAnother) {
            // Its first piece carries one byte: the rest is still owed.
            auto declaring = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
                writeFile(c.heldByAnother + 1), std::nullopt, 1, 1, false, false, false, false, std::nullopt,
                "uuid-other");
            declaring->setMaxChunkSize(1);
            other = SVXSocketPairResourceTransferReceiver::initWithMessage(
                *SVXSocketPairMessage::messageWithData(declaring->nextMessage()->underlyingData()), true,
                nullptr,
                [](const std::filesystem::path&) { return std::optional<std::uint64_t>(UINT64_MAX); });
            ASSERT_TRUE(other);
        }
        std::uint8_t error = 99;
        auto receiver =
            SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true, &error, freeBytes);
        EXPECT_EQ(receiver != nullptr, c.taken);
        EXPECT_EQ(error, c.taken ? SVXSocketPairResourceTransferReceiver::kErrorNone
                                 : SVXSocketPairResourceTransferReceiver::kErrorNotEnoughSpace);
        EXPECT_EQ(incomingFileCount(), (c.taken ? 1u : 0u) + (other ? 1u : 0u));
    }
}

TEST_F(SVXSocketPairResourceTransferReceiverTest, AnUnfinishedTransferLeavesNoFile) {
    auto pieces = piecesOf(*sender(5000));
    auto aborted = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(incomingFileCount(), 1u);
    aborted->abortTransfer();
    EXPECT_EQ(incomingFileCount(), 0u);
    EXPECT_FALSE(aborted->appendMessage(*pieces[1]));
    EXPECT_EQ(aborted->finalizedMessageDictionaryIfDone(), std::nullopt);

    auto dropped = SVXSocketPairResourceTransferReceiver::initWithMessage(*pieces[0], true);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(incomingFileCount(), 1u);
    dropped.reset();
    EXPECT_EQ(incomingFileCount(), 0u);

    // An empty file is finished by its first piece.
    auto empty = SVXSocketPairResourceTransferReceiver::initWithMessage(*piecesOf(*sender(0)).at(0), true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->finalizedMessageDictionaryIfDone());
}

}  // namespace
}  // namespace svx
