/*
 * Drives real connections over local socket pairs: the connection runs one end, and the test reads
 * and writes raw bytes at the other. Transport and delegate work advances when a fixture runs the
 * shared manual dispatcher, so a test can look at the state between queueing a message and its
 * being written. Fixture feeds bytes in and cuts what comes out into frames, while Recorder keeps
 * what the delegate was told. Expectations on Recorder therefore need a dispatcher run before
 * them. Two tests also feed the frames one connection wrote into a second connection, so that
 * sending and receiving are checked against each other.
 */
#include "daemon/locallink/socketpair/socket_pair_connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using Data = SVXSocketPairMessage::Data;
using Message = std::shared_ptr<SVXSocketPairMessage>;

// Makes a payload whose bytes show where they belong: filled(3, 5) is 5, 12, 19. The pattern wraps
// at 256 and repeats after 256 bytes, so pieces lost or swapped at offsets such as 1000 or 8192
// minus a header show up in a comparison.
Data filled(std::size_t size, std::uint8_t seed = 0) {
    Data data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
}

// Sequence number and payload are all that varies, so the tests tell messages apart by these two.
Message dataMessage(std::uint32_t sequenceNumber, Data payload) {
    return SVXSocketPairDataMessage::initWithSequenceNumber(
        sequenceNumber, 7, false, false, false, std::nullopt, std::nullopt, std::move(payload), std::nullopt);
}

// The connection holds its delegate weakly, so whoever creates a Recorder must keep it alive for
// as long as callbacks are expected.
struct Recorder : SVXSocketPairConnectionDelegate {
    void connectionDidReceiveData(SVXSocketPairConnection&, const Data& data,
                                  std::uint32_t identifier) override {
        // Keeps the size and not the bytes; tests that compare content take it from messages
        // instead.
        dataCalls.emplace_back(identifier, data.size());
    }
    void connectionDidReceiveDataMessage(SVXSocketPairConnection&, const Message& message) override {
        messages.push_back(message);
    }
    void connectionDidReachInFlightMessageLowWaterMark(SVXSocketPairConnection&) override { ++lowWater; }
    void connectionDidClose(SVXSocketPairConnection&) override { ++closed; }
    void connectionBecameEmpty(SVXSocketPairConnection&) override { ++empty; }
    void connectionDidReceiveBytes(SVXSocketPairConnection&) override { ++bytesNoticed; }

    std::vector<std::pair<std::uint32_t, std::size_t>> dataCalls;
    std::vector<Message> messages;
    int lowWater = 0, closed = 0, empty = 0, bytesNoticed = 0;
};

// Every fixture alive at once shares the one manual dispatcher.
std::shared_ptr<platform::ManualDispatcher> sharedDispatcher() {
    // Weak, so the dispatcher dies with the last fixture and the next test starts with no leftover
    // work or advanced clock, while fixtures alive together get the same one.
    static std::weak_ptr<platform::ManualDispatcher> current;
    auto dispatcher = current.lock();
    // The local shared pointer must take the new object too: with the weak one alone it would be
    // destroyed before the return.
    if (!dispatcher)
        current = dispatcher = std::make_shared<platform::ManualDispatcher>();
    return dispatcher;
}

// One end of a socket pair run by a connection; the other end is the test's, raw.
struct Fixture {
    // Pass false to change settings that must be in place before start, such as the maximum
    // message size.
    explicit Fixture(bool startNow = true) {
        // Both ends are non-blocking. For the test's end this is what lets readFrames stop once
        // the socket is drained, where a blocking read would hang.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        // The members used here are already built, because their default initializers run before
        // the constructor body. From here on fds[0] belongs to the connection.
        connection = SVXSocketPairConnection::initWithSocket(fds[0], queue, recorder, 200, transport);
        if (startNow)
            connection->start();
        // Lets the handlers be registered and the first events pass, so a test begins with an idle
        // connection. The delegate may already have been called by then.
        dispatcher.runUntilIdle();
    }
    // The connection goes first, while the transport thread can still do its work, and the
    // dispatcher runs after each step to finish what that step queued. fds[0] is not closed here:
    // it is the connection's, and a second close could hit a reused descriptor number.
    ~Fixture() {
        connection.reset();
        dispatcher.runUntilIdle();
        transport->cancel();
        dispatcher.runUntilIdle();
        close(fds[1]);
    }
    // Expects the socket to take all bytes in one go, so the data must fit its buffer. A failed
    // ASSERT leaves this helper but not the calling test. The dispatcher run means the bytes are
    // handled before the next write.
    void write(const Data& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        dispatcher.runUntilIdle();
    }
    // Whatever the connection wrote, cut into frames as the other side reads them.
    std::vector<Message> readFrames() {
        dispatcher.runUntilIdle();
        std::uint8_t chunk[4096];
        // Ends at -1 when nothing is waiting and at 0 when the connection has closed its end.
        for (ssize_t n; (n = read(fds[1], chunk, sizeof chunk)) > 0;) {
            pending.insert(pending.end(), chunk, chunk + n);
            dispatcher.runUntilIdle();  // the writer may have more once there is room
        }
        std::vector<Message> frames;
        const std::size_t header = SVXSocketPairMessage::headerDataSize();
        // Cuts by the length in the header. For the bytes 0xEE 0 0 0 3 x y z the header is 5 bytes
        // and announces 3, so the frame takes 8.
        while (pending.size() >= header) {
            const auto length = *SVXSocketPairMessage::dataLengthFromHeaderData({pending.data(), header});
            // An incomplete frame stays in pending, and a later call completes it.
            if (pending.size() < header + length)
                break;
            frames.push_back(SVXSocketPairMessage::messageWithData({pending.data(), header + length}));
            pending.erase(pending.begin(), pending.begin() + header + length);
        }
        return frames;
    }

    // Must stay the first member: the reference below binds to it, and since members are destroyed
    // in reverse order it outlives the transport thread and the queue.
    std::shared_ptr<platform::ManualDispatcher> dispatcherHolder = sharedDispatcher();
    platform::ManualDispatcher& dispatcher = *dispatcherHolder;
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("test.priority.200");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<SVXSocketPairConnection> connection;
    // Bytes read from the connection but not yet cut into frames; kept between calls of
    // readFrames.
    Data pending;
    int fds[2] = {-1, -1};
};

// Joins raw bytes, including frames no message class would produce, so that they arrive as one
// write.
Data concat(std::initializer_list<Data> parts) {
    Data all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The frames one after another, as one write.
Data wireOf(const std::vector<Message>& frames) {
    Data all;
    for (const auto& frame : frames) {
        // Held in a local so that begin and end come from the same vector.
        const Data bytes = frame->underlyingData();
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
}

// Frame limits and read limits are independent. With reads of at most 8192 bytes, the 20000-byte
// payload needs at least three, so the half-read header and payload must survive from one read to
// the next.
TEST(SocketPairConnection, CutsTheByteStreamIntoFramesHoweverTheReadsFall) {
    const Data a = dataMessage(1, filled(10))->underlyingData();
    const Data b = dataMessage(2, filled(20000, 3))->underlyingData();  // longer than one read
    const Data empty = {kSVXSocketPairCommandEncrypted, 0, 0, 0, 0};    // payload length 0
    struct Case {
        const char* name;
        std::vector<Data> writes;  // each write is read before the next is made
        std::vector<std::uint32_t> expectedSequenceNumbers;
        std::size_t expectedMessages;
    };
    // The first case cuts inside the 5-byte header. In the second, the first write ends inside the
    // payload, and the middle one of 8900 bytes is itself more than one read. An empty frame is
    // complete with its header and must be delivered without waiting for another byte.
    const Case cases[] = {
        {"header split across two reads",
         {Data(a.begin(), a.begin() + 3), Data(a.begin() + 3, a.end())},
         {1},
         1},
        {"payload split across many reads",
         {Data(b.begin(), b.begin() + 100), Data(b.begin() + 100, b.begin() + 9000),
          Data(b.begin() + 9000, b.end())},
         {2},
         1},
        {"several frames in one read", {concat({a, empty, b})}, {1, 2}, 3},
        {"an empty frame alone", {empty}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so no partly read frame carries over.
        Fixture f;
        for (const auto& bytes : c.writes)
            f.write(bytes);
        std::vector<std::uint32_t> sequenceNumbers;
        for (const auto& [identifier, size] : f.recorder->dataCalls)
            sequenceNumbers.push_back(identifier);
        // The empty frame is not a data message: it counts in messages but has no entry in
        // dataCalls, hence two numbers but three messages in the third case.
        EXPECT_EQ(sequenceNumbers, c.expectedSequenceNumbers);
        ASSERT_EQ(f.recorder->messages.size(), c.expectedMessages);
        for (const auto& message : f.recorder->messages) {
            if (message->command() == kSVXSocketPairCommandData) {
                EXPECT_EQ(*message->data(), message->sequenceNumber() == 1u ? filled(10) : filled(20000, 3));
            }
        }
        EXPECT_EQ(f.recorder->closed, 0);
    }
}

// The limit applies to the length the header announces, before the payload has arrived, and a
// length equal to it still passes.
TEST(SocketPairConnection, RefusesAnAnnouncedLengthAboveTheLimitAndGarbage) {
    const Data atLimit = dataMessage(1, filled(100))->underlyingData();
    // The header is not part of the announced length, so it is taken off. One more payload byte
    // then announces exactly limit + 1.
    const std::uint32_t limit =
        static_cast<std::uint32_t>(atLimit.size() - SVXSocketPairMessage::headerDataSize());
    const Data aboveLimit = dataMessage(1, filled(101))->underlyingData();
    // The announced length equals kNoMessageSizeLimit and so is not above it: without a limit the
    // connection stays open and waits for the payload.
    const Data huge = {0, 0xFF, 0xFF, 0xFF, 0xFF};  // 4 GB announced, nothing behind it
    struct Case {
        const char* name;
        std::uint32_t limit;
        Data bytes;
        bool closes;
        const char* log;
    } const cases[] = {
        {"length equal to the limit", limit, atLimit, false, nullptr},
        {"length one above the limit", limit, aboveLimit, true, "maximum allowed size"},
        {"no limit set", SVXSocketPairConnection::kNoMessageSizeLimit, huge, false, nullptr},
        {"a limit and a huge length", 16000, huge, true,
         "Received message size: 4294967295, maximum allowed size: 16000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        // Not started yet, because the reader uses the limit without the lock and it has to be set
        // before start.
        Fixture f(false);
        f.connection->setMaxAllowedMessageSize(c.limit);
        f.connection->start();
        f.write(c.bytes);
        EXPECT_EQ(f.recorder->closed, c.closes ? 1 : 0);
        // The huge frame with no limit gives no message either, since its payload never comes.
        EXPECT_EQ(f.recorder->messages.size(), (!c.closes && c.bytes == atLimit) ? 1u : 0u);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        // The socket is closed: the other side reads the end of the stream.
        char byte;
        // On a session still open the non-blocking read gives -1, so 0 stands for a closed socket
        // alone.
        EXPECT_EQ(read(f.fds[1], &byte, 1) == 0, c.closes);
    }
}

// A frame this side cannot read still has its length, so the stream stays in step: it is dropped
// without a callback, once logged, and the frames around it arrive in order on an open session.
TEST(SocketPairConnection, AnUnreadableFrameMidStreamIsSkipped) {
    // The length in each of these frames is right, 3 or 0, which is what lets the reader find the
    // next header.
    struct Case {
        const char* name;
        Data frame;
    } const cases[] = {
        {"an unknown command", {0xEE, 0, 0, 0, 3, 'x', 'y', 'z'}},
        {"the command without a class", {2, 0, 0, 0, 0}},
        {"a body the parser refuses", {kSVXSocketPairCommandAck, 0, 0, 0, 3, 'x', 'y', 'z'}},
    };
    const Data before = dataMessage(1, filled(10))->underlyingData();
    const Data after = dataMessage(2, filled(30, 5))->underlyingData();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        Fixture f;
        // All three frames go in one write, so the skip also has to leave the rest of the same
        // read intact.
        f.write(concat({before, c.frame, after}));
        EXPECT_EQ(f.recorder->closed, 0);
        ASSERT_EQ(f.recorder->messages.size(), 2u);
        EXPECT_EQ(f.recorder->messages[0]->sequenceNumber(), 1u);
        EXPECT_EQ(*f.recorder->messages[1]->data(), filled(30, 5));
        EXPECT_EQ(log.count("Skipping unreadable socket-pair frame"), 1u);
    }
    // A stranger can send them without end: the log line comes again only after a while.
    platform::CapturedLog log;
    Fixture f;
    const Data unknown = cases[0].frame;
    // The first of the five is logged at once; the other four fall within the report interval and
    // are just counted.
    for (int i = 0; i < 5; ++i)
        f.write(unknown);
    // 61 is just past the interval of 60. The sixth frame is then logged together with the four
    // silent ones, which gives the 5 in the line, and two lines in all.
    f.dispatcher.advance(61);
    f.write(concat({unknown, after}));
    EXPECT_EQ(log.count("Skipping unreadable socket-pair frame"), 2u);
    EXPECT_TRUE(log.contains("5 skipped since the last report"));
    EXPECT_EQ(f.recorder->messages.size(), 1u);
    EXPECT_EQ(f.recorder->closed, 0);
}

TEST(SocketPairConnection, LargeMessagesGoOutAsFragmentsInterleavedWithTheQueue) {
    Fixture f;
    f.connection->setFragmentationSize(8000);
    // Higher than the number of entries queued here, so finishing any message is reported and the
    // callback count shows how many were finished.
    f.connection->setInFlightMessageCountLowWaterMark(10);
    // A data message whose serialized form has exactly that length.
    auto ofLength = [](std::uint32_t sequenceNumber, std::size_t underlying) {
        // The serialized length of an empty message is the overhead, so the payload is what is
        // left of the wanted length. The check below confirms that the overhead does not change
        // with the payload.
        const std::size_t overhead = dataMessage(sequenceNumber, {})->underlyingDataLength();
        auto message = dataMessage(sequenceNumber, filled(underlying - overhead));
        EXPECT_EQ(message->underlyingDataLength(), underlying);
        return message;
    };

    // Exactly the fragmentation size goes whole; one byte more goes in two fragments.
    f.connection->sendDataMessage(ofLength(1, 8000), true);
    f.connection->sendDataMessage(ofLength(2, 8001), true);
    auto frames = f.readFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->command(), kSVXSocketPairCommandData);
    EXPECT_EQ(frames[1]->command(), kSVXSocketPairCommandFragmentedMessage);
    EXPECT_EQ(frames[2]->command(), kSVXSocketPairCommandFragmentedMessage);
    // The two messages above have already been reported.
    f.recorder->lowWater = 0;

    // While X is being written, a three-fragment M, then A and B are queued: M's fragments take
    // turns with what is queued behind them, and M counts once.
    f.connection->sendDataMessage(dataMessage(10, filled(100)), true);       // X, taken at once
    f.connection->sendDataMessage(dataMessage(11, filled(20000, 9)), true);  // M
    f.connection->sendDataMessage(dataMessage(12, filled(10)), true);        // A
    f.connection->sendDataMessage(dataMessage(13, filled(10)), true);        // B
    // X has left the queue, so M, A and B remain, and M is one entry despite its three fragments.
    EXPECT_EQ(f.connection->inFlightMessageCount(), 3u);
    frames = f.readFrames();
    std::vector<std::string> order;
    for (const auto& frame : frames)
        order.push_back(frame->command() == kSVXSocketPairCommandFragmentedMessage
                            ? "M" + std::to_string(*frame->fragmentIndex())
                            : std::to_string(*frame->sequenceNumber()));
    // After X the queue is M, A, B. M0 is taken and M goes behind B, so A and B follow; then M is
    // alone and sends M1 and M2.
    EXPECT_EQ(order, (std::vector<std::string>{"10", "M0", "12", "13", "M1", "M2"}));
    EXPECT_EQ(f.recorder->lowWater, 4);  // X, A, B and M's last fragment
    EXPECT_TRUE(f.connection->isEmpty());
    EXPECT_GE(f.recorder->empty, 1);

    // The receiving side puts M together again and delivers it once.
    Fixture receiver;
    receiver.write(wireOf(frames));
    ASSERT_EQ(receiver.recorder->messages.size(), 4u);
    // M is delivered after 10, 12 and 13, because its last fragment arrived last.
    EXPECT_EQ(*receiver.recorder->messages[3]->sequenceNumber(), 11u);
    EXPECT_EQ(*receiver.recorder->messages[3]->data(), filled(20000, 9));
}

// Fragments are kept by message until the last is there, and an unfinished set blocks neither the
// stream nor other messages.
TEST(SocketPairConnection, MissingFragmentsHoldTheMessageBack) {
    auto fragments = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(
        *dataMessage(5, filled(3000)), 4, 1000);
    ASSERT_GE(fragments.size(), 3u);
    Fixture f;
    // Stops one short to hold back the last fragment. Written as i + 1 < size(), it cannot wrap
    // around as size() - 1 would on an empty list.
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i)
        f.write(fragments[i]->underlyingData());
    EXPECT_TRUE(f.recorder->messages.empty());
    f.write(dataMessage(6, filled(5))->underlyingData());  // other traffic still flows
    ASSERT_EQ(f.recorder->messages.size(), 1u);
    f.write(fragments.back()->underlyingData());
    ASSERT_EQ(f.recorder->messages.size(), 2u);
    EXPECT_EQ(*f.recorder->messages[1]->data(), filled(3000));
    EXPECT_EQ(f.recorder->closed, 0);
}

// A send that the socket takes in part must go on from the byte where it stopped, with the next
// message still behind it.
TEST(SocketPairConnection, PartialWritesAndAFullSendBufferResumeOnTheNextWriteEvent) {
    Fixture f;
    const int small = 4096;
    // The kernel may adjust these sizes; the test needs no more than that 300000 bytes are far
    // beyond what the buffers hold.
    ASSERT_EQ(setsockopt(f.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(f.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    platform::CapturedLog log;
    const Data big = filled(300000, 1);
    f.connection->sendDataMessage(dataMessage(1, big));
    f.connection->sendDataMessage(dataMessage(2, filled(3)));
    f.dispatcher.runUntilIdle();
    // Nobody reads yet: the buffer is full, the connection waits for the next write event
    // (readiness or a would-block send) instead of giving up.
    EXPECT_EQ(f.recorder->closed, 0);
    EXPECT_FALSE(f.connection->isEmpty());
    // Reading makes room and each dispatcher run lets the connection fill it again, until both
    // messages are through.
    auto frames = f.readFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(*frames[0]->data(), big);
    EXPECT_EQ(*frames[1]->sequenceNumber(), 2u);
    // Two messages sent whole would give two such lines, so more than two proves that a write was
    // split.
    EXPECT_GT(log.count("Sent "), 2u);  // went out in pieces
    EXPECT_TRUE(f.connection->isEmpty());
}

// Bytes that can be read without waiting. The -1 on failure makes a comparison with an expected
// size fail as well.
int bytesWaiting(int fd) {
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

TEST(SocketPairConnection, WhileTheSocketHasTakenEverythingAMessageLeavesBeforeTheCallReturns) {
    Fixture f;
    // The second round matters: after a message sent from the calling thread, later ones wait
    // until the transport thread has run. The run inside readFrames must lift that, or message 2
    // would not leave at once.
    for (std::uint32_t sequenceNumber : {1u, 2u}) {
        // Taken as a baseline, since an idle connection may already have reported itself empty.
        const int empty = f.recorder->empty;
        f.connection->sendDataMessage(dataMessage(sequenceNumber, filled(100)));
        // Nothing ran on the transport thread yet.
        EXPECT_GT(bytesWaiting(f.fds[1]), 100) << sequenceNumber;
        const auto frames = f.readFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(*frames[0]->sequenceNumber(), sequenceNumber);
        // The transport thread still tells that all is written.
        EXPECT_EQ(f.recorder->empty, empty + 1);
        EXPECT_TRUE(f.connection->isEmpty());
    }
}

// A stand-in cipher for the hooks: reversible, and visibly not the plaintext.
Data flip(Data bytes) {
    // The same XOR twice gives the byte back: 0x41 becomes 0x1B, and 0x1B becomes 0x41 again. The
    // parameter is a copy, so the caller's data stays as it was.
    for (auto& b : bytes)
        b ^= 0x5A;
    return bytes;
}

TEST(SocketPairConnection, OTRMessagesAreEncryptedWhenTakenAndOpenedByTheHook) {
    Fixture sender;
    Fixture receiver;
    std::vector<std::string> tokens;
    // Runs with the connection's lock held, so it may record and compute but must not call the
    // connection. The list of tokens also shows how often and in what order encryption took place.
    sender.connection->setOTREncryptionBlock(
        [&](const Data& data, const std::string& token) -> std::optional<Data> {
            tokens.push_back(token);
            return flip(data);
        },
        nullptr);
    bool refuse = false;
    receiver.connection->setOTREncryptionBlock(
        nullptr, [&](const SVXSocketPairMessage& m) -> std::optional<Data> {
            // Captured by reference, so the test can switch refusal on and off without setting the
            // hooks again.
            if (refuse)
                return std::nullopt;
            // What comes out must be a serialized socket-pair message, which is why the OTR
            // messages below wrap the bytes of a data message.
            return m.encrypted().value_or(false) ? flip(*m.data()) : *m.data();
        });
    sender.connection->setFragmentationSize(8000);
    auto otr = [](std::uint32_t sequenceNumber, std::size_t size, bool shouldEncrypt,
                  std::uint32_t protectionClass) {
        return SVXSocketPairOTRMessage::initWithVersion(
            1, false, shouldEncrypt, protectionClass, 7, 200, sequenceNumber,
            dataMessage(sequenceNumber, filled(size))->underlyingData());
    };
    sender.connection->sendDataMessage(otr(1, 100, true, 0), true);
    sender.connection->sendDataMessage(otr(2, 20000, true, 1), true);  // split by its inner data
    sender.connection->sendDataMessage(otr(3, 50, false, 0), true);    // clear: goes as it is
    auto frames = sender.readFrames();
    ASSERT_EQ(frames.size(), 5u);  // 1, three fragments of 2 interleaved with 3
    for (const auto& frame : frames)
        EXPECT_EQ(frame->command(), kSVXSocketPairCommandOTR);
    // One call for message 1, one for each fragment of message 2 and none for message 3, which
    // asks for no encryption. The last part of the token is the protection class.
    EXPECT_EQ(tokens,
              (std::vector<std::string>{"svxotr-200-0", "svxotr-200-1", "svxotr-200-1", "svxotr-200-1"}));
    EXPECT_TRUE(*frames[0]->encrypted());
    EXPECT_NE(*frames[0]->data(), dataMessage(1, filled(100))->underlyingData());

    receiver.write(wireOf(frames));
    ASSERT_EQ(receiver.recorder->messages.size(), 3u);
    std::vector<std::pair<std::uint32_t, bool>> got;
    for (const auto& m : receiver.recorder->messages)
        got.emplace_back(*m->sequenceNumber(), m->openedFromEncryptedOTR());
    // Message 3 overtakes message 2, having slipped in after its first fragment, and is marked as
    // not encrypted because it travelled in the clear.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {3, false}, {2, true}}));
    EXPECT_EQ(*receiver.recorder->messages[2]->data(), filled(20000));

    // A frame the hook will not open is dropped without a callback; the stream goes on.
    refuse = true;
    receiver.write(frames[0]->underlyingData());
    EXPECT_EQ(receiver.recorder->messages.size(), 3u);
    EXPECT_EQ(receiver.recorder->closed, 0);
    // ...and the protection can run it through again later.
    refuse = false;
    // The kept frame is still encrypted and goes through the hook again. Delivery is again by way
    // of the delegate queue, so the dispatcher has to run before the check.
    receiver.connection->processStoredIncomingMessage(frames[0]);
    receiver.dispatcher.runUntilIdle();
    ASSERT_EQ(receiver.recorder->messages.size(), 4u);
    EXPECT_EQ(*receiver.recorder->messages[3]->sequenceNumber(), 1u);

    // A message put together from pieces counts as opened from encryption only when every piece
    // was: one piece in a clear wrapper makes the whole of it clear.
    auto pieces = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(
        *dataMessage(9, filled(2500)), 77, 1000);
    ASSERT_GE(pieces.size(), 2u);
    std::vector<Message> wrapped;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The clear piece comes first, so the encrypted ones after it must not turn the result
        // back to true.
        const bool encrypted = i != 0;
        const Data bytes = pieces[i]->underlyingData();
        wrapped.push_back(SVXSocketPairOTRMessage::initWithVersion(1, encrypted, encrypted, 0, 7, 200, 9,
                                                                   encrypted ? flip(bytes) : bytes));
    }
    receiver.write(wireOf(wrapped));
    ASSERT_EQ(receiver.recorder->messages.size(), 5u);
    EXPECT_EQ(*receiver.recorder->messages[4]->data(), filled(2500));
    EXPECT_FALSE(receiver.recorder->messages[4]->openedFromEncryptedOTR());
}

// Removal looks at three things: the message is OTR, it is still to be encrypted, and its class
// matches. Failing one of them keeps a message in its place.
TEST(SocketPairConnection, PendingOTRMessagesOfAClassAreRemovedAndTheRestKeepTheirOrder) {
    Fixture f;
    f.connection->setOTREncryptionBlock(
        [](const Data& d, const std::string&) { return std::optional<Data>(d); }, nullptr);
    auto otr = [](std::uint32_t sequenceNumber, bool shouldEncrypt, std::uint32_t protectionClass) {
        return SVXSocketPairOTRMessage::initWithVersion(1, false, shouldEncrypt, protectionClass, 7, 200,
                                                        sequenceNumber, filled(10));
    };
    // Leaves the queue at once, so the removal cannot reach it although its class matches.
    f.connection->sendDataMessage(otr(1, true, 1));  // being written: untouched
    f.connection->sendDataMessage(dataMessage(2, filled(4)));
    f.connection->sendDataMessage(otr(3, true, 1));
    f.connection->sendDataMessage(otr(4, false, 1));
    f.connection->sendDataMessage(otr(5, true, 0));
    f.connection->sendDataMessage(otr(6, true, 1));
    f.connection->removePendingMessagesForProtectionClass(1);
    std::vector<std::uint32_t> left;
    for (const auto& m : f.connection->inFlightMessages())
        left.push_back(*m->sequenceNumber());
    // Messages 3 and 6 are gone. 2 is not OTR, 4 goes in the clear and 5 is of class 0.
    EXPECT_EQ(left, (std::vector<std::uint32_t>{2, 4, 5}));
    std::vector<std::uint32_t> written;
    for (const auto& frame : f.readFrames())
        written.push_back(*frame->sequenceNumber());
    EXPECT_EQ(written, (std::vector<std::uint32_t>{1, 2, 4, 5}));
}

// However the session ends, and however often that is asked for, the delegate hears of it once.
TEST(SocketPairConnection, EndsOnceWhetherEndedHereOrByTheOtherSide) {
    {
        Fixture f;
        f.connection->endSession();
        f.connection->endSession();
        f.dispatcher.runUntilIdle();
        EXPECT_EQ(f.recorder->closed, 1);
        // Queued messages are not written any more.
        f.connection->sendDataMessage(dataMessage(1, filled(3)));
        // Sending after the end is allowed but puts nothing on the wire; the read here meets the
        // end of the stream.
        EXPECT_TRUE(f.readFrames().empty());
    }
    {
        Fixture f;
        f.connection->setNotifyWhenConnectionReceivesBytes(true);
        f.write(dataMessage(1, filled(3))->underlyingData());
        f.write(dataMessage(2, filled(3))->underlyingData());
        EXPECT_EQ(f.recorder->bytesNoticed, 1);  // one-shot
        // Shuts just the sending direction, so the connection reads the end of the stream while
        // the descriptor stays open for the fixture to close.
        shutdown(f.fds[1], SHUT_WR);
        f.dispatcher.runUntilIdle();
        EXPECT_EQ(f.recorder->closed, 1);
        EXPECT_EQ(f.recorder->messages.size(), 2u);
    }
    Fixture f;
    EXPECT_EQ(SVXSocketPairConnection::initWithSocket(-1, f.queue, f.recorder, 200, f.transport), nullptr);
    // A duplicate of a working descriptor, so the missing transport thread is the one reason for
    // the refusal and the fixture's own end is not handed over.
    EXPECT_EQ(SVXSocketPairConnection::initWithSocket(dup(f.fds[1]), f.queue, f.recorder, 200, nullptr),
              nullptr);
}

}  // namespace
}  // namespace svx
