#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/dictionary_encoding.h"
#include "platform/incoming_files.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Message = std::shared_ptr<SVXSocketPairMessage>;
using Local = std::shared_ptr<SVXLocalDeliveryMessage>;
using Data = platform::Value::Data;
using Dict = platform::Value::Dict;
using TransferMessage = SVXSocketPairResourceTransferMessage;

constexpr const char* kTopic = "com.example.files";
constexpr const char* kUUID = "5B0E5E7A-3C44-4F7C-9D51-0A1B2C3D4E5F";
constexpr std::uint32_t kMessageID = 7;
constexpr std::uint32_t kPiece = 4000;
// Six pieces, the last one short.
constexpr std::size_t kFileSize = 5 * kPiece + 123;
constexpr std::uint64_t kResume = SVXUTunConnection::kCapabilityResumeResourceTransfers;
constexpr std::uint64_t kDynamic = SVXUTunConnection::kCapabilityDynamicServices;
constexpr std::uint64_t kOptimized = SVXUTunConnection::kCapabilityDynamicServicesOptimization;

bool isPiece(const Message& m) {
    return m && m->command() == kSVXSocketPairCommandResourceTransfer && m->transferType() &&
           *m->transferType() <= TransferMessage::kTypeFirstPiece;
}
bool isControl(const Message& m, std::uint8_t type) {
    return m && m->command() == kSVXSocketPairCommandResourceTransfer && m->transferType() == type;
}

// The wire between the two connections: each has a socket pair whose far end the test reads and
// writes, so that it decides frame by frame what crosses, what is lost and when the link breaks.
class Wire {
  public:
    enum Way { kToB = 0, kToA = 1 };
    enum class Fate { kCross, kDrop, kBreak };
    // Judges each frame by the message it carries (a clear protection wrapper opened).
    using Filter = std::function<Fate(Way, const Message&)>;

    Wire(int aFar, int bFar) : m_fds{aFar, bFar} {
        for (const int fd : m_fds)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Wire() { cut(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Moves what can be read and written; false when nothing moved.
    bool move(const Filter& filter) {
        bool moved = false;
        for (const Way from : {kToB, kToA}) {
            if (m_cut)
                return moved;
            // Frames written by A's connection travel to B, and the other way round.
            const int fd = m_fds[from == kToB ? 0 : 1];
            std::array<std::uint8_t, 65536> buffer;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) {
                cut();  // one side closed its socket: the link is gone for both
                return true;
            }
            if (n > 0) {
                moved = true;
                m_in[from].insert(m_in[from].end(), buffer.begin(), buffer.begin() + n);
                frames(from, filter);
            }
        }
        for (const Way to : {kToB, kToA})
            moved = flush(to) || moved;
        return moved;
    }
    // Puts a message on the wire, bare, as if it came from the other connection.
    void inject(Way way, const SVXSocketPairMessage& message) {
        const Data bytes = message.underlyingData();
        m_out[way].insert(m_out[way].end(), bytes.begin(), bytes.end());
    }
    void cut() {
        if (m_cut)
            return;
        m_cut = true;
        for (const int fd : m_fds)
            ::close(fd);
    }
    bool isCut() const { return m_cut; }
    // The bytes written towards `way` that the wire has not read yet.
    std::size_t unread(Way way) const {
        int bytes = 0;
        return ::ioctl(m_fds[way == kToB ? 0 : 1], FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
    }
    // What crossed each way, wrappers opened.
    const std::vector<Message>& crossed(Way way) const { return m_crossed[way]; }

  private:
    void frames(Way way, const Filter& filter) {
        auto& in = m_in[way];
        const std::size_t header = SVXSocketPairMessage::headerDataSize();
        while (!m_cut && in.size() >= header) {
            const std::size_t length = (std::size_t{in[1]} << 24) | (std::size_t{in[2]} << 16) |
                                       (std::size_t{in[3]} << 8) | std::size_t{in[4]};
            if (in.size() < header + length)
                return;
            const Data frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(header + length));
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(header + length));
            Message inner = SVXSocketPairMessage::messageWithData(frame);
            if (inner &&
                (inner->command() == kSVXSocketPairCommandOTR ||
                 inner->command() == kSVXSocketPairCommandOTREncrypted) &&
                !inner->encrypted().value_or(true)) {
                if (auto opened = SVXSocketPairMessage::messageWithData(inner->data().value_or(Data{})))
                    inner = opened;
            }
            const Fate fate = filter ? filter(way, inner) : Fate::kCross;
            if (fate == Fate::kBreak) {
                // What crossed before the break still arrives.
                for (const Way to : {kToB, kToA})
                    while (flush(to)) {
                    }
                cut();
                return;
            }
            if (fate == Fate::kDrop)
                continue;
            m_crossed[way].push_back(inner);
            m_out[way].insert(m_out[way].end(), frame.begin(), frame.end());
        }
    }
    bool flush(Way to) {
        auto& out = m_out[to];
        if (m_cut || out.empty())
            return false;
        const int fd = m_fds[to == kToB ? 1 : 0];
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        out.erase(out.begin(), out.begin() + n);
        return true;
    }

    std::array<int, 2> m_fds;
    std::array<Data, 2> m_in, m_out;
    std::array<std::vector<Message>, 2> m_crossed;
    bool m_cut = false;
};

struct Peer : SVXUTunConnectionDelegate {
    void connectionMessageReceived(SVXUTunConnection&, const Data& data,
                                   const SVXUTunReceivedMessageInfo& info) override {
        messages.emplace_back(data, info);
    }
    std::vector<std::pair<Data, SVXUTunReceivedMessageInfo>> messages;
};

// One device's end: a connection to the other device (the default paired one, as each is the
// other's), with what it asked the local-link controller to open.
struct Side {
    std::shared_ptr<SVXUTunConnection> connection;
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::shared_ptr<SVXUTunPeerServiceMap> incomingMap = std::make_shared<SVXUTunPeerServiceMap>();
    std::shared_ptr<SVXUTunPeerServiceMap> outgoingMap = std::make_shared<SVXUTunPeerServiceMap>();
    std::vector<SVXUTunConnection::OpenSocketCompletion> pendingOpens;
    std::vector<std::shared_ptr<platform::Queue>> openQueues;
};

// What one test case runs on: the manual clock and queues, a root of its own and preferences.
struct Environment {
    Environment() { platform::Preferences::setSharedForTesting(preferences); }
    ~Environment() {
        transport->cancel();
        dispatcher.runUntilIdle();
        platform::Preferences::setSharedForTesting(nullptr);
    }
    platform::ScopedTestRoot root;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    SVXQldLogging metrics{nullptr, nullptr};
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
};

// Two devices, A (the watch) sending and B (the phone) receiving, each the other's default paired
// device, joined by a wire; a case of its own starts with an empty incoming files folder.
class TwoDevices {
  public:
    // `bFreeBytes`: what B's incoming files volume says it has free; its real free space when none.
    explicit TwoDevices(Environment& environment, std::optional<std::uint64_t> bFreeBytes = std::nullopt)
        : dispatcher(environment.dispatcher),
          log(environment.log),
          queues(environment.queues),
          metrics(environment.metrics),
          transport(environment.transport),
          root(environment.root.path()) {
        std::filesystem::remove_all(platform::incomingFilePath());
        log.clear();
        for (Side* side : {&a, &b}) {
            SVXUTunConnection::Collaborators collaborators;
            collaborators.priorityQueues = [this]() -> SVXDaemonPriorityQueueController& { return queues; };
            collaborators.transportThread = [this] { return transport; };
            collaborators.openSocketWithOptions = [side](const Dict&, std::shared_ptr<platform::Queue> queue,
                                                         SVXUTunConnection::OpenSocketCompletion completion) {
                side->openQueues.push_back(std::move(queue));
                side->pendingOpens.push_back(std::move(completion));
            };
            collaborators.closeSocketWithOptions = [](const Dict&) {};
            collaborators.suspendSocketWithOptions = [](const Dict&) {};
            collaborators.resumeSocketWithOptions = [](const Dict&) {};
            collaborators.enableOTR = [] { return false; };
            collaborators.qldLogging = [this]() -> SVXQldLogging& { return metrics; };
            collaborators.topicForStreamID = [](std::uint16_t streamID) -> std::optional<std::string> {
                if (streamID == SVXUTunDeliveryController::hashForString(kTopic))
                    return std::string(kTopic);
                return std::nullopt;
            };
            if (side == &b && bFreeBytes)
                collaborators.incomingFilesFreeBytes = [bFreeBytes](const std::filesystem::path&) {
                    return bFreeBytes;
                };
            side->connection = std::make_shared<SVXUTunConnection>(
                SVXUTunConnection::identifierForPeer(side == &a ? "Watch" : "Phone", 200), 200, std::nullopt,
                kSVXDefaultPairedDeviceID, side->incomingMap, side->outgoingMap, collaborators);
            side->connection->setDelegate(side->peer);
            onQueue([&] { side->connection->setEnabled(true); });
        }
        writeResource(kFileSize);
    }
    // The file A sends, of `size` bytes that differ from piece to piece.
    void writeResource(std::size_t size) {
        std::ofstream out(resourcePath(), std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>((i * 2654435761u) >> 13));
    }
    ~TwoDevices() {
        a.connection.reset();
        b.connection.reset();
        wire.reset();
        dispatcher.runUntilIdle();
    }
    TwoDevices(const TwoDevices&) = delete;
    TwoDevices& operator=(const TwoDevices&) = delete;

    void onQueue(const std::function<void()>& work) { queues.queueForPriority(200).sync(work); }
    std::filesystem::path resourcePath() const { return root / "resource.bin"; }

    // Answers both connections' pending opens with the two ends of a new wire, both announcing
    // the capabilities; then lets the handshakes, and what follows them, cross through `filter`.
    void join(std::uint64_t flags, const Wire::Filter& filter = {}) {
        ASSERT_EQ(a.pendingOpens.size(), 1u);
        ASSERT_EQ(b.pendingOpens.size(), 1u);
        int aPair[2], bPair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, aPair), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, bPair), 0);
        wire = std::make_unique<Wire>(aPair[1], bPair[1]);
        const std::array<std::uint8_t, 16> aInstance{0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const std::array<std::uint8_t, 16> bInstance{0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        for (auto [side, socket, instance] :
             {std::tuple{&a, aPair[0], &bInstance}, {&b, bPair[0], &aInstance}}) {
            auto completion = std::move(side->pendingOpens.front());
            const auto queue = side->openQueues.front();
            side->pendingOpens.clear();
            side->openQueues.clear();
            queue->sync(
                [&] { completion(std::string("1"), flags, instance->data(), 0, socket, std::nullopt); });
        }
        pump(filter);
    }
    // Runs both devices and the wire until nothing moves any more.
    void pump(const Wire::Filter& filter = {}) {
        for (int round = 0; round < 100000; ++round) {
            const std::size_t ran = dispatcher.runUntilIdle();
            const bool moved = wire && !wire->isCut() && wire->move(filter);
            if (ran == 0 && !moved)
                return;
        }
        FAIL() << "the two devices never settled";
    }
    // A filter that lets the first `count` pieces to B cross and then does `then` to the rest.
    static Wire::Filter afterPieces(std::size_t count, Wire::Fate then) {
        return [count, then, seen = std::size_t{0}](Wire::Way way, const Message& m) mutable {
            if (way != Wire::kToB || !isPiece(m))
                return Wire::Fate::kCross;
            return ++seen > count ? then : Wire::Fate::kCross;
        };
    }

    // A sends the file as a transfer.
    Local sendFile(const std::string& uuid = kUUID, bool nonWaking = false) {
        auto m = std::make_shared<SVXLocalDeliveryMessage>();
        m->setTopic(kTopic);
        m->setCommand(245);
        m->setPriority(200);
        m->setMessageID(kMessageID);
        m->setDomainHash(SVXUTunDeliveryController::hashForString(kTopic));
        m->setResourcePath(resourcePath().string());
        m->setResourceMetadata(Dict{{"kind", platform::Value("photo")}});
        m->setMessageUUID(uuid);
        m->setToDeviceID("device-1");
        m->setCompletionBlock([this](std::int64_t code, const std::string&) { completions.push_back(code); });
        m->setNonWaking(nonWaking);
        onQueue([&] { a.connection->sendMessage(m); });
        return m;
    }
    // B's daemon acknowledges what was handed up, as it does once it has taken the message.
    void acknowledgeHandedUp() {
        for (const auto& [payload, info] : b.peer->messages)
            onQueue([&] { b.connection->sendAckForMessageWithSequenceNumber(info.messageID); });
        pump();
    }

    static Data contentsOf(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::filesystem::path> incomingFiles() const {
        std::vector<std::filesystem::path> all;
        if (std::filesystem::exists(platform::incomingFilePath()))
            for (const auto& entry : std::filesystem::directory_iterator(platform::incomingFilePath()))
                all.push_back(entry.path());
        return all;
    }
    // B handed the file up once, as a finished dictionary naming a file of its own making in the
    // incoming files folder, byte for byte the one A sent.
    void expectHandedUpOnce(const std::string& uuid = kUUID) {
        ASSERT_EQ(b.peer->messages.size(), 1u);
        const auto& [payload, info] = b.peer->messages[0];
        EXPECT_EQ(info.command, 227);
        EXPECT_FALSE(info.isCompressed);
        EXPECT_EQ(info.messageID, kMessageID);
        EXPECT_EQ(info.messageUUID, uuid);
        EXPECT_EQ(info.topic, std::optional<std::string>(kTopic));
        const auto finished = platform::ZqwDecodeDictionary(payload);
        ASSERT_TRUE(finished);
        const auto url = finished->find(platform::SVXMessageResourceTransferURLKey);
        ASSERT_NE(url, finished->end());
        ASSERT_TRUE(url->second.asString());
        const std::filesystem::path path = *url->second.asString();
        EXPECT_EQ(path.parent_path(), platform::incomingFilePath());
        EXPECT_EQ(path.filename().string().rfind("transfer-", 0), 0u) << path;
        EXPECT_EQ(contentsOf(path), contentsOf(resourcePath()));
        EXPECT_EQ(finished->at(platform::SVXMessageResourceTransferMetadataKey),
                  platform::Value(Dict{{"kind", platform::Value("photo")}}));
        EXPECT_EQ(incomingFiles(), std::vector<std::filesystem::path>{path});
    }
    // After B's acknowledgement the transfer is A's no more: completed once with 0.
    void expectCompletedAfterTheAck() {
        EXPECT_TRUE(completions.empty()) << "completed before the receiving daemon acknowledged";
        acknowledgeHandedUp();
        EXPECT_EQ(completions, std::vector<std::int64_t>{0});
        onQueue([&] {
            EXPECT_EQ(a.connection->queue().count(), 0u);
            EXPECT_TRUE(a.connection->sendingMessages().empty());
        });
    }
    // The offsets of the pieces that crossed to B, in their order.
    std::vector<std::uint64_t> pieceOffsetsToB() const {
        std::vector<std::uint64_t> offsets;
        for (const auto& m : wire->crossed(Wire::kToB))
            if (isPiece(m))
                offsets.push_back(m->byteOffset().value_or(0));
        return offsets;
    }
    // A's sender of the transfer in flight and the pieces waiting at its socket; none when no
    // transfer is in flight.
    std::optional<std::pair<std::uint64_t, std::size_t>> sendingState() {
        std::optional<std::pair<std::uint64_t, std::size_t>> state;
        onQueue([&] {
            for (const auto& m : a.connection->sendingMessages())
                if (const auto sender = std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(m))
                    state.emplace(sender->nextByte(), 0);
            if (state && a.connection->socketConnection())
                for (const auto& waiting : a.connection->socketConnection()->inFlightMessages())
                    state->second += waiting->context() && waiting->context()->resourcePath() ? 1 : 0;
        });
        return state;
    }
    std::vector<Message> controlsToA(std::uint8_t type) const {
        std::vector<Message> all;
        for (const auto& m : wire->crossed(Wire::kToA))
            if (isControl(m, type))
                all.push_back(m);
        return all;
    }

    platform::ManualDispatcher& dispatcher;
    platform::CapturedLog& log;
    SVXDaemonPriorityQueueController& queues;
    SVXQldLogging& metrics;
    std::shared_ptr<platform::TransportThread> transport;
    std::filesystem::path root;
    Side a, b;
    std::unique_ptr<Wire> wire;
    std::vector<std::int64_t> completions;
};

class SVXUTunConnectionResourceTransferTest : public ::testing::Test {
  protected:
    Environment environment;
};

// Whatever the two sides announce, the file goes in 4000-byte pieces and comes up once, as the
// finished dictionary; the transfer completes only with the receiving daemon's acknowledgement.
TEST_F(SVXUTunConnectionResourceTransferTest, AFileCrossesWholeAndIsHandedUpOnce) {
    for (const std::uint64_t flags :
         {std::uint64_t{0}, kResume, kResume | kDynamic, kResume | kDynamic | kOptimized}) {
        SCOPED_TRACE(flags);
        TwoDevices devices(environment);
        devices.join(flags);
        devices.sendFile();
        devices.pump();
        std::vector<std::size_t> pieceSizes;
        for (const auto& m : devices.wire->crossed(Wire::kToB))
            if (isPiece(m))
                pieceSizes.push_back(m->data() ? m->data()->size() : 0);
        EXPECT_EQ(pieceSizes, (std::vector<std::size_t>{kPiece, kPiece, kPiece, kPiece, kPiece, 123}));
        EXPECT_TRUE(devices.controlsToA(TransferMessage::kTypeResume).empty());
        devices.expectHandedUpOnce();
        devices.expectCompletedAfterTheAck();
    }
}

// A piece that never arrives is asked for once: a later piece of a transfer B holds asks to go
// on at the received count, one of a transfer B does not know (its first piece was lost) asks to
// start again; further pieces before the answer ask nothing more. The request goes back under
// the piece's stream ID, or stream ID 1 with optimized dynamic services.
TEST_F(SVXUTunConnectionResourceTransferTest, APieceThatGoesMissingIsAskedForOnce) {
    const std::uint16_t topicStream = SVXUTunDeliveryController::hashForString(kTopic);
    struct Case {
        std::size_t lost;  // which piece of the first round
        std::uint64_t flags;
        std::uint64_t askedOffset;
        std::optional<std::uint16_t> streamID;  // none: the topic travels instead
    } cases[] = {
        {0, kResume, 0, topicStream},
        {1, kResume, kPiece, topicStream},
        {1, kResume | kDynamic | kOptimized, kPiece, 1},
        {0, kResume | kDynamic, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lost " << c.lost << " flags " << c.flags);
        TwoDevices devices(environment);
        devices.join(c.flags);
        devices.sendFile();
        std::size_t seen = 0;
        devices.pump([&](Wire::Way way, const Message& m) {
            return way == Wire::kToB && isPiece(m) && seen++ == c.lost ? Wire::Fate::kDrop
                                                                       : Wire::Fate::kCross;
        });
        const auto resumes = devices.controlsToA(TransferMessage::kTypeResume);
        ASSERT_EQ(resumes.size(), 1u);
        EXPECT_EQ(resumes[0]->byteOffset(), c.askedOffset);
        EXPECT_EQ(resumes[0]->sequenceNumber(), 0u);
        EXPECT_EQ(resumes[0]->messageUUID(), std::optional<std::string>(kUUID));
        if (c.streamID)
            EXPECT_EQ(resumes[0]->streamID(), c.streamID);
        else
            EXPECT_EQ(resumes[0]->topic(), std::optional<std::string>(kTopic));
        EXPECT_TRUE(
            devices.log.contains(c.askedOffset == 0 ? "asking sender to reset" : "@ incorrect offset"));
        devices.expectHandedUpOnce();
        devices.expectCompletedAfterTheAck();
    }
}

// A receiver that stops reading holds the sender to the window: no more than
// kResourceTransferWindow pieces wait at A's socket, beyond what the socket itself took no more
// of the file is read however long it stays so, and once B reads again the file crosses whole.
TEST_F(SVXUTunConnectionResourceTransferTest, AReceiverThatStopsReadingHoldsTheSenderToTheWindow) {
    constexpr std::size_t kWindow = SVXUTunConnection::kResourceTransferWindow;
    constexpr std::size_t kSize = 600 * kPiece + 17;  // more than a socket buffer holds
    TwoDevices devices(environment);
    devices.writeResource(kSize);
    devices.join(kResume);
    devices.sendFile();
    // A writes until its socket takes no more (the transport thread writes on its own): the
    // window is then full and A's queue has nothing left to run.
    std::optional<std::pair<std::uint64_t, std::size_t>> state;
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < giveUpAt; ++round) {
        devices.dispatcher.runUntilIdle();
        state = devices.sendingState();
        if (state && state->second == kWindow && devices.dispatcher.runUntilIdle() == 0)
            break;
        std::this_thread::yield();
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(state->second, kWindow);
    const std::uint64_t heldAt = state->first;
    const std::size_t inSocket = devices.wire->unread(Wire::kToB);
    EXPECT_LT(heldAt, kSize);
    // Every piece handed out is in the socket (whose frames carry more than their bytes) or waits
    // at it; one more is read ahead of the window.
    EXPECT_LE(heldAt, inSocket + (kWindow + 1) * kPiece);
    for (int round = 0; round < 100; ++round)
        devices.dispatcher.runUntilIdle();
    EXPECT_EQ(devices.sendingState(), state);

    devices.pump();
    const auto offsets = devices.pieceOffsetsToB();
    EXPECT_EQ(offsets.size(), (kSize + kPiece - 1) / kPiece);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_TRUE(devices.controlsToA(TransferMessage::kTypeResume).empty());
    devices.expectHandedUpOnce();
    devices.expectCompletedAfterTheAck();
}

// A piece lost while the later ones arrive is asked for and sent again alone: B keeps what came
// after it, A resends that one piece and goes on where it was. A piece that comes twice is not
// taken again: B asks A to go on at what it holds, and the file comes up exact, once.
TEST_F(SVXUTunConnectionResourceTransferTest, ALostPieceIsSentAgainAloneAndARepeatedOneIsRefused) {
    constexpr std::size_t kPieces = 12;
    constexpr std::uint64_t kLost = 3 * kPiece;
    {
        SCOPED_TRACE("lost");
        TwoDevices devices(environment);
        devices.writeResource(kPieces * kPiece - 500);
        devices.join(kResume);
        devices.sendFile();
        bool dropped = false;
        devices.pump([&](Wire::Way way, const Message& m) {
            if (way != Wire::kToB || !isPiece(m) || m->byteOffset() != kLost || dropped)
                return Wire::Fate::kCross;
            dropped = true;
            return Wire::Fate::kDrop;
        });
        ASSERT_TRUE(dropped);
        const auto resumes = devices.controlsToA(TransferMessage::kTypeResume);
        ASSERT_EQ(resumes.size(), 1u);
        EXPECT_EQ(resumes[0]->byteOffset(), kLost);
        // Every piece crossed once: the lost one only when it was sent again, after the rest.
        auto offsets = devices.pieceOffsetsToB();
        ASSERT_EQ(offsets.size(), kPieces);
        EXPECT_EQ(offsets.back(), kLost);
        std::sort(offsets.begin(), offsets.end());
        EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());
        EXPECT_TRUE(devices.log.contains("Resending the piece of"));
        devices.expectHandedUpOnce();
        devices.expectCompletedAfterTheAck();
    }
    {
        SCOPED_TRACE("repeated");
        TwoDevices devices(environment);
        devices.join(kResume);
        devices.sendFile();
        Message second;
        devices.pump([&](Wire::Way way, const Message& m) {
            if (way == Wire::kToB && isPiece(m) && m->byteOffset() == kPiece)
                second = m;
            else if (way == Wire::kToB && isPiece(m) && m->byteOffset() == 2 * kPiece && second)
                devices.wire->inject(Wire::kToB, *second);  // B has it already
            return Wire::Fate::kCross;
        });
        ASSERT_TRUE(second);
        const auto resumes = devices.controlsToA(TransferMessage::kTypeResume);
        ASSERT_EQ(resumes.size(), 1u);
        EXPECT_EQ(resumes[0]->byteOffset(), 2 * kPiece);
        devices.expectHandedUpOnce();
        devices.expectCompletedAfterTheAck();
    }
}

// A link that breaks midway: with resumption B keeps its part of the file and asks A to go on at
// the count it holds; without, the next link ends B's partial file and A starts the file again
// (the incoming files folder then holds only the finished one).
TEST_F(SVXUTunConnectionResourceTransferTest, ABrokenLinkResumesAtTheReceivedCountOrStartsAgain) {
    for (const std::uint64_t flags : {kResume, std::uint64_t{0}}) {
        SCOPED_TRACE(flags);
        TwoDevices devices(environment);
        devices.join(flags);
        devices.sendFile();
        devices.pump(TwoDevices::afterPieces(3, Wire::Fate::kBreak));
        EXPECT_TRUE(devices.b.peer->messages.empty());
        // The partial file waits for the next link, which keeps or drops it.
        EXPECT_EQ(devices.incomingFiles().size(), 1u);
        devices.join(flags);
        devices.pump();
        const auto resumes = devices.controlsToA(TransferMessage::kTypeResume);
        if (flags) {
            ASSERT_EQ(resumes.size(), 1u);
            EXPECT_EQ(resumes[0]->byteOffset(), 3 * kPiece);
        } else {
            EXPECT_TRUE(resumes.empty());
            const auto& toB = devices.wire->crossed(Wire::kToB);
            const auto first = std::find_if(toB.begin(), toB.end(), isPiece);
            ASSERT_NE(first, toB.end());
            EXPECT_EQ((*first)->transferType(), TransferMessage::kTypeFirstPiece);
        }
        devices.expectHandedUpOnce();
        devices.expectCompletedAfterTheAck();
    }
}

// A resume offset comes from the other device: one past the end of the file starts it again,
// so nothing is read or sent past the file.
TEST_F(SVXUTunConnectionResourceTransferTest, AResumePastTheEndOfTheFileStartsAgain) {
    TwoDevices devices(environment);
    devices.join(kResume);
    devices.sendFile();
    // After two pieces the resume goes to A, and the rest of A's first round is lost.
    std::size_t pieces = 0;
    std::size_t firstPiecesAfter = 0;
    devices.pump([&](Wire::Way way, const Message& m) {
        if (way != Wire::kToB || !isPiece(m))
            return Wire::Fate::kCross;
        if (pieces >= 2 && m->transferType() == TransferMessage::kTypeFirstPiece)
            ++firstPiecesAfter;
        if (++pieces == 2)
            devices.wire->inject(Wire::kToA, *TransferMessage::resumeMessageWithSequenceNumber(
                                                 0, SVXUTunDeliveryController::hashForString(kTopic), kUUID,
                                                 kFileSize + kPiece));
        return pieces > 2 && firstPiecesAfter == 0 ? Wire::Fate::kDrop : Wire::Fate::kCross;
    });
    EXPECT_TRUE(devices.log.contains("lies past the file's"));
    EXPECT_EQ(firstPiecesAfter, 1u);
    EXPECT_FALSE(devices.log.contains("cannot read message to deliver for resource transfer"));
    devices.expectHandedUpOnce();
    devices.expectCompletedAfterTheAck();
}

// With "ResourceTransferReceiverError" set, B makes no receiver: it cancels the transfer at A
// with "ResourceTransferErrorOverride" (4 by default) as the reason and ignores the pieces that
// follow; A ends the message with 16 for reason 4 and 2 for any other, and keeps nothing of it.
TEST_F(SVXUTunConnectionResourceTransferTest, TheReceiverErrorSettingCancelsTheTransfer) {
    struct Case {
        std::optional<std::int64_t> override;
        std::uint8_t reason;
        std::int64_t code;
    } cases[] = {{std::nullopt, 4, 16}, {9, 9, 2}, {4, 4, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        auto& preferences = *environment.preferences;
        ASSERT_TRUE(
            preferences.setValue("ResourceTransferReceiverError", platform::Value(true), "com.orvale.svx"));
        ASSERT_TRUE(preferences.setValue("ResourceTransferErrorOverride",
                                         c.override ? platform::Value(*c.override) : platform::Value(),
                                         "com.orvale.svx"));
        TwoDevices devices(environment);
        devices.join(kResume);
        devices.sendFile();
        devices.pump();
        const auto cancels = devices.controlsToA(TransferMessage::kTypeCancel);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0]->cancelReason(), c.reason);
        EXPECT_TRUE(devices.controlsToA(TransferMessage::kTypeResume).empty());
        EXPECT_EQ(devices.completions, std::vector<std::int64_t>{c.code});
        devices.onQueue([&] {
            EXPECT_EQ(devices.a.connection->queue().count(), 0u);
            EXPECT_TRUE(devices.a.connection->sendingMessages().empty());
        });
        EXPECT_TRUE(devices.b.peer->messages.empty());
        EXPECT_TRUE(devices.incomingFiles().empty());
    }
}

// A cancel for a transfer still waiting in A's queue ends it there: completed once with the
// cancel's code, and nothing of it goes out later.
TEST_F(SVXUTunConnectionResourceTransferTest, ACancelForAQueuedTransferTakesItOutOfTheQueue) {
    TwoDevices devices(environment);
    devices.join(kResume);
    devices.onQueue([&] { devices.a.connection->setIsPeerAwake(false); });
    devices.sendFile(kUUID, true);
    devices.pump();
    devices.onQueue([&] { ASSERT_EQ(devices.a.connection->queue().count(), 1u); });
    devices.wire->inject(Wire::kToA, *TransferMessage::cancelMessageWithSequenceNumber(
                                         0, SVXUTunDeliveryController::hashForString(kTopic), kUUID, 4));
    devices.pump();
    EXPECT_EQ(devices.completions, std::vector<std::int64_t>{16});
    devices.onQueue([&] {
        EXPECT_EQ(devices.a.connection->queue().count(), 0u);
        devices.a.connection->setIsPeerAwake(true);
    });
    devices.pump();
    for (const auto& m : devices.wire->crossed(Wire::kToB))
        EXPECT_FALSE(isPiece(m));
    EXPECT_EQ(devices.completions, std::vector<std::int64_t>{16});
}

// A cancel from the sending side ends B's receiver: the partial file goes, nothing comes up.
TEST_F(SVXUTunConnectionResourceTransferTest, ACancelFromTheSenderDropsThePartialFile) {
    TwoDevices devices(environment);
    devices.join(kResume);
    devices.sendFile();
    std::size_t pieces = 0;
    devices.pump([&](Wire::Way way, const Message& m) {
        if (way != Wire::kToB || !isPiece(m))
            return Wire::Fate::kCross;
        if (++pieces == 3)
            devices.wire->inject(Wire::kToB,
                                 *TransferMessage::cancelMessageWithSequenceNumber(
                                     0, SVXUTunDeliveryController::hashForString(kTopic), kUUID, 1));
        return pieces < 3 ? Wire::Fate::kCross : Wire::Fate::kDrop;
    });
    EXPECT_TRUE(devices.log.contains("Got cancel message for incoming file"));
    EXPECT_TRUE(devices.incomingFiles().empty());
    EXPECT_TRUE(devices.b.peer->messages.empty());
}

// A resume or cancel of a transfer A neither sends nor receives is only logged: the transfer in
// flight goes on, and completes once.
TEST_F(SVXUTunConnectionResourceTransferTest, ARequestForAnotherTransferLeavesThisOneAlone) {
    TwoDevices devices(environment);
    devices.join(kResume);
    devices.sendFile();
    const std::uint16_t stream = SVXUTunDeliveryController::hashForString(kTopic);
    bool injected = false;
    devices.pump([&](Wire::Way way, const Message& m) {
        if (way == Wire::kToB && isPiece(m) && !injected) {
            injected = true;
            devices.wire->inject(Wire::kToA,
                                 *TransferMessage::cancelMessageWithSequenceNumber(0, stream, "another", 4));
            devices.wire->inject(Wire::kToA,
                                 *TransferMessage::resumeMessageWithSequenceNumber(0, stream, "another", 0));
        }
        return Wire::Fate::kCross;
    });
    EXPECT_TRUE(devices.log.contains(
        "got cancel message for another cancelReason 4, but no sender or receiver found"));
    EXPECT_TRUE(devices.log.contains("got resume message for another @ 0 (sender not found)"));
    devices.expectHandedUpOnce();
    devices.expectCompletedAfterTheAck();
}

// Each incoming transfer holds a file open, so the other device gets a bounded number at once.
// Transfers it abandoned (its sender killed mid-file) give way oldest first: one more first piece
// gives up the oldest, whose sender hears a cancel (reason 2) where it can, and a new file after
// them all arrives whole.
TEST_F(SVXUTunConnectionResourceTransferTest, AbandonedTransfersGiveWayToANewFileOldestFirst) {
    for (const std::uint64_t flags : {kResume, std::uint64_t{0}}) {
        SCOPED_TRACE(flags);
        TwoDevices devices(environment);
        devices.join(flags);
        const std::size_t bound = SVXUTunConnection::kMaxIncomingResourceTransfers;
        for (std::size_t i = 0; i <= bound; ++i) {
            const auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
                devices.resourcePath().string(), std::nullopt, static_cast<std::uint32_t>(100 + i),
                SVXUTunDeliveryController::hashForString(kTopic), false, false, false, false, std::nullopt,
                "transfer-" + std::to_string(i));
            devices.wire->inject(Wire::kToB, *sender->nextMessage());
        }
        devices.pump();
        EXPECT_EQ(devices.incomingFiles().size(), bound);
        devices.sendFile();
        devices.pump();
        ASSERT_EQ(devices.b.peer->messages.size(), 1u);
        const auto& [payload, info] = devices.b.peer->messages[0];
        EXPECT_EQ(info.messageUUID, std::optional<std::string>(kUUID));
        const auto finished = platform::ZqwDecodeDictionary(payload);
        ASSERT_TRUE(finished);
        EXPECT_EQ(
            TwoDevices::contentsOf(*finished->at(platform::SVXMessageResourceTransferURLKey).asString()),
            TwoDevices::contentsOf(devices.resourcePath()));
        // The two oldest gave way; the rest and the new file are there.
        EXPECT_EQ(devices.incomingFiles().size(), bound);
        std::vector<std::optional<std::string>> cancelled;
        for (const auto& cancel : devices.controlsToA(TransferMessage::kTypeCancel)) {
            EXPECT_EQ(cancel->cancelReason(), SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile);
            cancelled.push_back(cancel->messageUUID());
        }
        if (flags)
            EXPECT_EQ(cancelled, (std::vector<std::optional<std::string>>{"transfer-0", "transfer-1"}));
        else
            EXPECT_TRUE(cancelled.empty());
        devices.expectCompletedAfterTheAck();
    }
}

// A sender killed in the middle of a file leaves its transfer unfinished, holding the space the
// rest of it was promised. While it is still moving it keeps that space and a file that needs it
// is refused; once no piece came for it in a while, a new file that needs the space takes it,
// the old transfer given up (its sender told, with resumption).
TEST_F(SVXUTunConnectionResourceTransferTest, AnAbandonedTransferGivesItsSpaceToANewFile) {
    constexpr std::uint64_t kFree =
        SVXSocketPairResourceTransferReceiver::kIncomingFilesReserve + kFileSize + 1000;
    struct Case {
        std::uint64_t flags;
        bool idle;
    } const cases[] = {{kResume, true}, {0, true}, {kResume, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " idle " << c.idle);
        TwoDevices devices(environment, kFree);
        devices.join(c.flags);
        const auto abandoned = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
            devices.resourcePath().string(), std::nullopt, 100,
            SVXUTunDeliveryController::hashForString(kTopic), false, false, false, false, std::nullopt,
            "abandoned");
        devices.wire->inject(Wire::kToB, *abandoned->nextMessage());
        devices.pump();
        ASSERT_EQ(devices.incomingFiles().size(), 1u);
        if (c.idle)
            devices.dispatcher.advance(SVXUTunConnection::kAbandonedIncomingResourceTransferSeconds);
        devices.sendFile();
        devices.pump();
        const auto cancels = devices.controlsToA(TransferMessage::kTypeCancel);
        if (!c.idle) {
            EXPECT_TRUE(devices.b.peer->messages.empty());
            EXPECT_EQ(devices.incomingFiles().size(), 1u);
            if (c.flags) {
                ASSERT_EQ(cancels.size(), 1u);
                EXPECT_EQ(cancels[0]->messageUUID(), std::optional<std::string>(kUUID));
                EXPECT_EQ(cancels[0]->cancelReason(),
                          SVXSocketPairResourceTransferReceiver::kErrorNotEnoughSpace);
            }
            continue;
        }
        devices.expectHandedUpOnce();
        EXPECT_TRUE(devices.log.contains(
            "Giving up incoming file abandoned at 4000 bytes, without a piece for 60 s"));
        if (c.flags) {
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0]->messageUUID(), std::optional<std::string>("abandoned"));
            EXPECT_EQ(cancels[0]->cancelReason(),
                      SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile);
        } else {
            EXPECT_TRUE(cancels.empty());
        }
        devices.expectCompletedAfterTheAck();
    }
}

// A sender that gives a transfer up tells the receiver, which frees the partial file: the
// transfer expired, or it was flushed; given up while the link was down, the receiver hears it
// on the next link.
TEST_F(SVXUTunConnectionResourceTransferTest, ATransferTheSenderGivesUpFreesTheReceiversFile) {
    struct Case {
        const char* name;
        bool linkDown;
        std::function<void(TwoDevices&)> giveUp;
        std::int64_t code;
    } const cases[] = {
        {"expired", false,
         [](TwoDevices& devices) { devices.dispatcher.advance(SVXUTunConnection::kDefaultExpiry + 1); },
         SVXUTunConnection::kResponseTimedOut},
        {"flushed", false,
         [](TwoDevices& devices) {
             devices.onQueue([&] { devices.a.connection->flushAllMessagesForReason(0); });
         },
         SVXUTunConnection::kResponseFlushed},
        {"expired while the link was down", true,
         [](TwoDevices& devices) { devices.dispatcher.advance(SVXUTunConnection::kDefaultExpiry + 1); },
         SVXUTunConnection::kResponseTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices devices(environment);
        devices.join(kResume);
        devices.sendFile();
        devices.pump(TwoDevices::afterPieces(2, c.linkDown ? Wire::Fate::kBreak : Wire::Fate::kDrop));
        ASSERT_EQ(devices.incomingFiles().size(), 1u);
        c.giveUp(devices);
        devices.pump();
        EXPECT_EQ(devices.completions, std::vector<std::int64_t>{c.code});
        if (c.linkDown) {
            EXPECT_EQ(devices.incomingFiles().size(), 1u);
            devices.join(kResume);
        }
        const auto& toB = devices.wire->crossed(Wire::kToB);
        EXPECT_TRUE(std::any_of(toB.begin(), toB.end(), [](const Message& m) {
            return isControl(m, TransferMessage::kTypeCancel) && m->messageUUID() == kUUID;
        }));
        EXPECT_TRUE(devices.incomingFiles().empty());
        EXPECT_TRUE(devices.b.peer->messages.empty());
    }
}

// The link breaks after B took the whole file and before A heard B's acknowledgement: A starts
// the file again, and B answers that round instead of taking the file twice. An acknowledgement
// that comes in the middle of that round (the file is larger than what the socket holds, so A is
// still reading it) completes the transfer; one that was lost before the break is given again
// when the first piece comes back.
TEST_F(SVXUTunConnectionResourceTransferTest, AFileTakenBeforeABrokenLinkIsNotTakenAgain) {
    struct Case {
        std::uint64_t flags;
        bool ackLostBeforeTheBreak;
    } const cases[] = {{kResume, false}, {0, false}, {kResume, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " ack lost " << c.ackLostBeforeTheBreak);
        TwoDevices devices(environment);
        std::ofstream(devices.resourcePath(), std::ios::binary) << std::string(512 * 1024, 'f');
        devices.join(c.flags);
        devices.sendFile();
        devices.pump();
        ASSERT_EQ(devices.b.peer->messages.size(), 1u);
        const auto acknowledge = [&] {
            devices.onQueue([&] { devices.b.connection->sendAckForMessageWithSequenceNumber(kMessageID); });
        };
        if (c.ackLostBeforeTheBreak) {
            acknowledge();
            devices.pump([](Wire::Way way, const Message& m) {
                return way == Wire::kToA && m->command() == kSVXSocketPairCommandAck ? Wire::Fate::kDrop
                                                                                     : Wire::Fate::kCross;
            });
        }
        devices.wire->cut();
        devices.pump();
        EXPECT_TRUE(devices.completions.empty());
        std::size_t resent = 0;
        devices.join(c.flags, [&](Wire::Way way, const Message& m) {
            if (way == Wire::kToB && isPiece(m) && ++resent == 1 && !c.ackLostBeforeTheBreak)
                acknowledge();  // late: A is in the middle of the round
            return Wire::Fate::kCross;
        });
        EXPECT_GE(resent, 1u);
        EXPECT_EQ(devices.completions, std::vector<std::int64_t>{0});
        EXPECT_EQ(devices.b.peer->messages.size(), 1u);
        EXPECT_EQ(devices.incomingFiles().size(), 1u);
        devices.onQueue([&] {
            EXPECT_EQ(devices.a.connection->queue().count(), 0u);
            EXPECT_TRUE(devices.a.connection->sendingMessages().empty());
        });
    }
}

// A declared size that B's incoming files volume cannot hold beside its reserve is refused before
// a byte is written: A hears it as a refusal (reason 4, completion 16) and keeps nothing of the
// transfer. A peer that does not resume transfers cannot hear a cancel; B only drops its pieces.
// A size that just fits arrives whole.
TEST_F(SVXUTunConnectionResourceTransferTest, ADeclaredSizeBeyondTheFreeSpaceIsRefused) {
    constexpr std::uint64_t kFits = SVXSocketPairResourceTransferReceiver::kIncomingFilesReserve + kFileSize;
    struct Case {
        std::uint64_t freeBytes;
        std::uint64_t flags;
        bool arrives;
    } cases[] = {{kFits, kResume, true}, {kFits - 1, kResume, false}, {kFits - 1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freeBytes << " free, flags " << c.flags);
        TwoDevices devices(environment, c.freeBytes);
        devices.join(c.flags);
        devices.sendFile();
        devices.pump();
        if (c.arrives) {
            devices.expectHandedUpOnce();
            devices.expectCompletedAfterTheAck();
            continue;
        }
        EXPECT_TRUE(devices.b.peer->messages.empty());
        EXPECT_TRUE(devices.incomingFiles().empty());
        if (!c.flags)
            continue;
        EXPECT_TRUE(devices.log.contains("not enough free space"));
        const auto cancels = devices.controlsToA(TransferMessage::kTypeCancel);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0]->cancelReason(), SVXSocketPairResourceTransferReceiver::kErrorNotEnoughSpace);
        EXPECT_EQ(devices.completions, std::vector<std::int64_t>{16});
        devices.onQueue([&] {
            EXPECT_EQ(devices.a.connection->queue().count(), 0u);
            EXPECT_TRUE(devices.a.connection->sendingMessages().empty());
        });
    }
}

// A sender that sends more than it declared is cut off at the first piece that runs past the
// size: its partial file goes, it hears the cancel (with resumption), and what it sends after is
// ignored, so nothing is handed up and nothing more is written.
TEST_F(SVXUTunConnectionResourceTransferTest, ASenderPastItsDeclaredSizeIsCutOff) {
    for (const std::uint64_t flags : {kResume, std::uint64_t{0}}) {
        SCOPED_TRACE(flags);
        TwoDevices devices(environment);
        devices.join(flags);
        const std::uint16_t stream = SVXUTunDeliveryController::hashForString(kTopic);
        // The first piece declares 5000 bytes; the pieces that follow are of a longer file.
        const auto pieceOf = [&](std::size_t fileSize, std::uint64_t offset) {
            const auto path = devices.root / ("file-" + std::to_string(fileSize));
            std::ofstream(path, std::ios::binary) << std::string(fileSize, 'x');
            const auto sender = SVXSocketPairResourceTransferSender::initWithResourceAtPath(
                path.string(), std::nullopt, kMessageID, stream, false, false, false, false, std::nullopt,
                kUUID);
            sender->setNextByte(offset);
            return sender->nextMessage();
        };
        devices.wire->inject(Wire::kToB, *pieceOf(5000, 0));
        devices.pump();
        ASSERT_EQ(devices.incomingFiles().size(), 1u);
        for (const std::uint64_t offset : {4000, 8000, 4000})
            devices.wire->inject(Wire::kToB, *pieceOf(13000, offset));
        devices.wire->inject(Wire::kToB, *pieceOf(5000, 4000));  // the declared file's own end
        devices.pump();
        EXPECT_TRUE(devices.incomingFiles().empty());
        EXPECT_TRUE(devices.b.peer->messages.empty());
        EXPECT_TRUE(devices.controlsToA(TransferMessage::kTypeResume).empty());
        const auto cancels = devices.controlsToA(TransferMessage::kTypeCancel);
        if (flags) {
            EXPECT_TRUE(devices.log.contains("Cutting off incoming file"));
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0]->messageUUID(), std::optional<std::string>(kUUID));
            EXPECT_EQ(cancels[0]->cancelReason(),
                      SVXSocketPairResourceTransferReceiver::kErrorCannotStoreFile);
        } else {
            EXPECT_TRUE(cancels.empty());
        }
    }
}

// The message UUID names the transfer on the wire only: whatever it holds, the file lands in the
// incoming files folder under a name B makes, and nothing is written beside or above it.
TEST_F(SVXUTunConnectionResourceTransferTest, AMessageUUIDNeverBecomesPartOfAPath) {
    for (const std::string uuid : {"../x", "../../outside", "sub/dir", "/etc/passwd"}) {
        SCOPED_TRACE(uuid);
        TwoDevices devices(environment);
        devices.join(kResume);
        devices.sendFile(uuid);
        devices.pump();
        devices.expectHandedUpOnce(uuid);
        const auto folder = platform::incomingFilePath();
        EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "x"));
        EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path() / "outside"));
        devices.expectCompletedAfterTheAck();
    }
}

// Without resumption a piece that does not fit ends B's partial file, and a first piece that
// comes again starts the file over with a receiver of its own.
TEST_F(SVXUTunConnectionResourceTransferTest, WithoutResumptionAFirstPieceAgainStartsOver) {
    TwoDevices devices(environment);
    devices.join(0);
    devices.sendFile();
    bool repeated = false;
    devices.pump([&](Wire::Way way, const Message& m) {
        if (way == Wire::kToB && isPiece(m) && !repeated) {
            repeated = true;
            devices.wire->inject(Wire::kToB, *m);  // B sees the first piece, then the same again
        }
        return Wire::Fate::kCross;
    });
    ASSERT_TRUE(repeated);
    devices.expectHandedUpOnce();
    devices.expectCompletedAfterTheAck();
}

}  // namespace
}  // namespace svx
