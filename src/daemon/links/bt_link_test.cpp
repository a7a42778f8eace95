/*
 * Exercises a Bluetooth pipe link over a real socket pair: the link owns one end, while the test
 * reads and writes raw bytes at the other or hands it to a second link. It covers framing, cutting
 * the stream into packets, recovery from corruption, partial writes, rate-limited dumps, refused
 * sends and traffic reports. Time and queued work move only through the manual dispatcher, so
 * delays and limits are exact. Settings, metrics and log collection go through environment hooks
 * that record into the fixture.
 */
#include "daemon/links/bt_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemon/links/recording_link_delegate.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records what a link tells its owner; answers packets as told.
class RecordingDelegate : public SVXRecordingLinkDelegate {
  public:
    // The packet is recorded before the answer is given, so a refused packet shows up in the list
    // too. Returning false makes the link treat the stream as corrupt.
    bool linkDidReceivePacket(SVXLinkEventSource& source, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& deviceUniqueID, const std::string& hzquuid) override {
        SVXRecordingLinkDelegate::linkDidReceivePacket(source, packet, deviceUniqueID, hzquuid);
        return understands;
    }
    bool respondsToHostAwake() const override { return true; }
    void linkHostAwakeDidChange(SVXLinkEventSource&, bool awake, const SVXOptionalString&,
                                const std::string&) override {
        hostAwake.push_back(awake);
    }
    void linkHasSpaceAvailable(SVXLinkEventSource&, bool available, const SVXOptionalString&,
                               const std::string&) override {
        space.push_back(available);
    }

    std::vector<bool> hostAwake;
    std::vector<bool> space;
    bool understands = true;
};

// One end of a socket pair as a pipe link on the transport thread, the other end in the test's
// hands (or a second link's).
class BTLinkTest : public ::testing::Test {
  protected:
    // The test's end is made non-blocking so that reading an empty socket returns at once instead
    // of hanging the test. The hooks capture the fixture and look at its members when called, so a
    // test may change a setting after SetUp.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        ::fcntl(m_fds[1], F_SETFL, ::fcntl(m_fds[1], F_GETFL) | O_NONBLOCK);
        m_thread = platform::TransportThread::init("test.transport");
        m_environment.isInternalInstall = [this] { return m_internalInstall; };
        // A key that no test has set reads as false, because operator[] inserts a default entry.
        m_environment.boolSetting = [this](std::string_view key) { return m_settings[std::string(key)]; };
        m_environment.submitAggregateMetric = [this](const std::string& name, std::int64_t value) {
            m_aggregates.emplace_back(name, value);
        };
        m_environment.submitQldMetric = [this](std::uint32_t id, std::int64_t) {
            m_qldMetrics.push_back(id);
        };
        m_environment.collectLogs = [this](const std::string&, const std::string& reason, int, int) {
            m_collections.push_back(reason);
        };
        // Both paths lie under the scoped test root, so a dump cannot touch the machine's real
        // logs. Neither is created here: a test that wants a serial log has to write one.
        m_environment.serialLogPath = m_root.path() / "dev/uart.log";
        m_environment.serialLogCopyDirectory = m_root.path() / "logs/uart";
    }
    void TearDown() override {
        // The owner invalidates a link it drops: its socket handlers hold it until then.
        for (auto* link : {&m_link, &m_peerLink})
            if (*link)
                (*link)->invalidate();
        m_link.reset();
        m_peerLink.reset();
        m_dispatcher.runUntilIdle();
        // Skipped when a second link's pipe has taken this end over and the test has set it to -1.
        // The other end belongs to the first link's pipe and is not closed here.
        if (m_fds[1] >= 0)
            close(m_fds[1]);
    }

    // The delegate is set before start so that it hears of the connect. The pipe takes over the
    // descriptor, so the caller must not close it afterwards.
    std::shared_ptr<SVXBTLink> makeLink(int fd, const std::shared_ptr<RecordingDelegate>& delegate,
                                        std::shared_ptr<platform::HzqPeer> peer = nullptr) {
        if (!peer)
            peer = std::make_shared<platform::HzqPeer>("11111111-2222-3333-4444-555555555555");
        auto pipe = std::make_shared<platform::HzqScalablePipe>("com.orvale.svx", peer, fd);
        auto link = SVXBTLink::initWithPipe(pipe, std::nullopt, "ignored", m_thread, m_environment);
        link->setDelegate(delegate);
        link->start();
        m_dispatcher.runUntilIdle();  // first writability: connected
        return link;
    }
    void startLink() {
        m_link = makeLink(m_fds[0], m_delegate);
        ASSERT_EQ(m_link->state(), kSVXLinkStateConnected);
    }
    // Runs the dispatcher after every write, so the link reads these bytes before the next call
    // adds more. Two calls therefore imitate data split across two reads.
    void writeRaw(const Bytes& bytes) {
        ASSERT_EQ(::write(m_fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        m_dispatcher.runUntilIdle();
    }
    // Makes a single read and does not run the dispatcher. Nothing waiting, an error and end of
    // file all come back as an empty vector.
    Bytes readRaw() {
        Bytes out(65536);
        const ssize_t n = ::read(m_fds[1], out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Copies the packet into a new buffer and sends it. A buffer that is not caller-owned is
    // handed over to the link and must not be touched after the call; a caller-owned one is
    // released here.
    SVXLinkSendResult send(const Bytes& packet, bool callerOwned = false) {
        auto* buffer =
            platform::SVXLinkPacketBufferCreateWithStart(16, static_cast<std::uint32_t>(packet.size()));
        std::copy(packet.begin(), packet.end(), buffer->data);
        buffer->length = static_cast<std::int32_t>(packet.size());
        buffer->callerOwned = callerOwned;
        const auto result = m_link->sendPacketBuffer(buffer, std::nullopt, std::nullopt);
        if (callerOwned)
            platform::SVXLinkPacketBufferRelease(buffer);
        return result;
    }
    // Fills the packet with a pattern whose neighbouring bytes differ, so a shifted or lost byte
    // shows up: byte 1 is 10, byte 36 is 255 and byte 37 wraps to 6. The first byte is set apart
    // because its top bit decides whether a checksum is used. The size must be at least 1.
    static Bytes packetOf(std::size_t size, std::uint8_t first) {
        Bytes packet(size);
        for (std::size_t i = 0; i < size; ++i)
            packet[i] = static_cast<std::uint8_t>(i * 7 + 3);
        packet[0] = first;
        return packet;
    }
    static Bytes concat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    }
    // The first byte seeds the sum and the rest is summed after it, matching the frame layout,
    // where the checksum sits between the two. The high byte goes first.
    static Bytes checksum(const Bytes& packet) {
        const auto cs = platform::bufferChecksum(packet.data() + 1, packet.size() - 1, packet[0]);
        return {static_cast<std::uint8_t>(cs >> 8), static_cast<std::uint8_t>(cs)};
    }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    int m_fds[2] = {-1, -1};
    std::shared_ptr<platform::TransportThread> m_thread;
    SVXBTLinkEnvironment m_environment;
    bool m_internalInstall = false;
    std::map<std::string, bool> m_settings;
    std::vector<std::pair<std::string, std::int64_t>> m_aggregates;
    std::vector<std::uint32_t> m_qldMetrics;
    std::vector<std::string> m_collections;
    std::shared_ptr<RecordingDelegate> m_delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SVXBTLink> m_link;
    std::shared_ptr<SVXBTLink> m_peerLink;
};

TEST_F(BTLinkTest, FramesEachPacketWithItsPrefixAndChecksum) {
    startLink();
    const Bytes p126 = packetOf(126, 0x85);
    const Bytes p10 = packetOf(10, 0x85);
    struct Case {
        const char* name;
        Bytes packet;
        Bytes frame;
    };
    // The length prefix counts what follows it, including the two checksum bytes. Up to 127 it
    // takes one byte; above that it takes two, the first being 0x80 plus the high bits, so 128 is
    // 80 80. A 126-byte packet with checksum therefore crosses into the long form, while a 10-byte
    // one gets 0x0C, which is 12.
    const Case cases[] = {
        {"corruption report", {0x44}, {0x01, 0x44}},
        {"127 bytes, short prefix", packetOf(127, 0x10), concat({{0x7F}, packetOf(127, 0x10)})},
        {"128 bytes, long prefix", packetOf(128, 0x10), concat({{0x80, 0x80}, packetOf(128, 0x10)})},
        {"126 bytes with checksum become 128", p126,
         concat({{0x80, 0x80, 0x85}, checksum(p126), Bytes(p126.begin() + 1, p126.end())})},
        {"10 bytes with checksum", p10,
         concat({{0x0C, 0x85}, checksum(p10), Bytes(p10.begin() + 1, p10.end())})},
    };
    std::uint64_t frameBytes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.packet), kSVXLinkSendResultSuccess) << c.name;
        // The dispatcher has not run since the send, so the frame must have been written during
        // sendPacketBuffer itself.
        EXPECT_EQ(readRaw(), c.frame) << c.name;
        frameBytes += c.frame.size();
    }
    // A caller-owned buffer is sent the same way and handed back as given.
    EXPECT_EQ(send(packetOf(10, 0x85), true), kSVXLinkSendResultSuccess);
    EXPECT_EQ(readRaw(), cases[4].frame);
    frameBytes += cases[4].frame.size();
    const auto stats = m_link->copyLinkStatsDict();
    // Sent bytes count whole frames, prefix and checksum included: 2 + 128 + 130 + 130 + 13 + 13 =
    // 416 for the six packets.
    EXPECT_EQ(stats.at("bytesSent").asUInt(), frameBytes);
    EXPECT_EQ(stats.at("packetsSent").asUInt(), std::uint64_t{6});
}

TEST_F(BTLinkTest, CutsTheStreamIntoPackets) {
    startLink();
    const Bytes cs = checksum({0x85, 0x01, 0x02});
    struct Case {
        const char* name;
        std::vector<Bytes> writes;
        std::vector<Bytes> packets;
    };
    // A first byte with its top bit set announces a two-byte prefix even for a small length: 80 05
    // means 5. The checksum frame has length 5, of which the owner gets 3 bytes. Frames of length
    // 1 or 2 are delivered unchecked whatever their first byte. A lone 0x80 must wait for its
    // second half.
    const std::vector<Case> cases = {
        {"long prefix, small length", {{0x80, 0x05, 1, 2, 3, 4, 5}}, {{1, 2, 3, 4, 5}}},
        {"zero-length frame is skipped", {{0x00, 0x01, 0x41}}, {{0x41}}},
        {"checksum removed, first byte kept",
         {concat({{0x05, 0x85}, cs, {0x01, 0x02}})},
         {{0x85, 0x01, 0x02}}},
        {"short packets with bit 7 carry no checksum",
         {{0x01, 0x85, 0x02, 0x86, 0x07}},
         {{0x85}, {0x86, 0x07}}},
        {"two frames and a partial third",
         {{0x02, 0x41, 0x42, 0x02, 0x43, 0x44, 0x03, 0x45}, {0x46, 0x47}},
         {{0x41, 0x42}, {0x43, 0x44}, {0x45, 0x46, 0x47}}},
        {"prefix split across reads", {{0x80}, {0x02, 0x10, 0x11}}, {{0x10, 0x11}}},
    };
    // The cases share one link, so bytes wrongly left over from one case would spoil the next.
    for (const auto& c : cases) {
        m_delegate->packets.clear();
        for (const auto& bytes : c.writes)
            writeRaw(bytes);
        EXPECT_EQ(m_delegate->packets, c.packets) << c.name;
        EXPECT_TRUE(readRaw().empty()) << c.name << ": no corruption report";
    }
}

TEST_F(BTLinkTest, CorruptStreamIsReportedDrainedAndRecoveredFrom) {
    startLink();
    const Bytes bad = checksum({0x85, 0x01, 0x02});
    struct Case {
        const char* name;
        Bytes corrupt;
        bool refuse;
    };
    // The prefix A1 00 stands for 0x2100, or 8448 bytes, more than the link can take in. Flipping
    // every bit of the checksum's high byte guarantees a mismatch. The last frame is well formed
    // and becomes corruption only because the owner refuses it.
    const Case cases[] = {
        {"length beyond the receive area", {0xA1, 0x00, 0x01}, false},
        {"checksum mismatch",
         {0x05, 0x85, static_cast<std::uint8_t>(bad[0] ^ 0xFF), bad[1], 0x01, 0x02},
         false},
        {"packet the owner did not understand", {0x01, 0x41}, true},
    };
    for (const auto& c : cases) {
        m_delegate->packets.clear();
        // Refusal covers only the corrupt write; left on, it would make the recovery frame count
        // as corruption as well.
        m_delegate->understands = !c.refuse;
        writeRaw(c.corrupt);
        m_delegate->understands = true;
        // The link answers corruption with an ordinary one-byte frame holding 0x44, which tells
        // the other side that its data arrived damaged.
        EXPECT_EQ(readRaw(), (Bytes{0x01, 0x44})) << c.name;
        // What arrives next is drained unread; the read after that starts a fresh frame.
        writeRaw({0x02, 0x55, 0x66});
        writeRaw({0x01, 0x42});
        // Only the last packet is compared, because in the refused case the list also holds the
        // 0x41 that the owner turned down.
        EXPECT_EQ(m_delegate->packets.back(), (Bytes{0x42})) << c.name;
        EXPECT_EQ(std::count(m_delegate->packets.begin(), m_delegate->packets.end(), Bytes{0x55, 0x66}), 0)
            << c.name;
    }
    // Each recovery reports how long it took (the first dump waits for 60 s of uptime).
    EXPECT_EQ(std::count_if(m_aggregates.begin(), m_aggregates.end(),
                            [](const auto& a) {
                                return a.first == "com.orvale.SVX.TarrowDataCorruptionRecoveryTimeInMs";
                            }),
              3);
    EXPECT_TRUE(m_qldMetrics.empty());
}

TEST_F(BTLinkTest, TwoLinksExchangePacketsByteIdentical) {
    auto peerDelegate = std::make_shared<RecordingDelegate>();
    m_link = makeLink(m_fds[0], m_delegate);
    // Gives the test's end of the socket pair to a second link, so sender and receiver check each
    // other rather than bytes written out by hand.
    m_peerLink = makeLink(m_fds[1], peerDelegate, std::make_shared<platform::HzqPeer>("peer"));
    m_fds[1] = -1;  // the peer link's pipe owns it
    // The sizes sit around the points where framing changes: 127 and 128 for the prefix, 126
    // growing to 128 through its checksum, and very short packets with the top bit set.
    const std::vector<Bytes> packets = {{0x44},
                                        packetOf(127, 0x05),
                                        packetOf(128, 0x85),
                                        packetOf(3, 0x80),
                                        packetOf(2, 0x81),
                                        packetOf(4000, 0x9F),
                                        packetOf(126, 0xA5)};
    for (const auto& packet : packets)
        EXPECT_EQ(send(packet), kSVXLinkSendResultSuccess);
    // The packets were sent back to back before the receiver ran, so it has to cut all seven out
    // of one continuous stream.
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(peerDelegate->packets, packets);
    EXPECT_EQ(peerDelegate->connects, 1);
}

TEST_F(BTLinkTest, PartialWriteOfCallerOwnedBufferCompletesFromACopy) {
    // Small socket buffers make the sends back up after little data. They are set before the link
    // starts using the socket.
    const int small = 4096;
    ASSERT_EQ(setsockopt(m_fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(m_fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    startLink();
    // Drops any space report made while connecting, so the exact lists compared below hold only
    // what this test causes.
    m_delegate->space.clear();
    // Fill the socket until a send has to wait.
    const Bytes big = packetOf(8000, 0x85);
    auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16, 8000);
    std::copy(big.begin(), big.end(), buffer->data);
    buffer->length = 8000;
    buffer->callerOwned = true;
    // Kept to check that the link puts the buffer's data pointer back, even though the send could
    // not finish.
    std::uint8_t* const given = buffer->data;
    SVXLinkSendResult result = kSVXLinkSendResultSuccess;
    int sent = 0;
    // Success means the whole frame went into the socket. SuccessWait means the packet was
    // accepted but part of it still has to go out, so the wire will carry sent + 1 frames in
    // total. The same buffer can be sent repeatedly because it comes back unchanged.
    while ((result = m_link->sendPacketBuffer(buffer, std::nullopt, std::nullopt)) ==
           kSVXLinkSendResultSuccess)
        ++sent;
    ASSERT_EQ(result, kSVXLinkSendResultSuccessWait);
    EXPECT_EQ(buffer->data, given);
    EXPECT_EQ(buffer->length, 8000);
    EXPECT_EQ(Bytes(buffer->data, buffer->data + 8000), big);
    // The caller's buffer is the caller's again: scribbling on it changes nothing on the wire.
    std::fill(buffer->data, buffer->data + 8000, 0);
    // One frame may wait at a time: until it has gone out, further packets are refused rather than
    // queued.
    EXPECT_EQ(send({0x01}), kSVXLinkSendResultBufferFull);
    // Corruption found meanwhile: the report cannot go out behind the pending frame and is lost,
    // and the owner hears that the link has no space.
    writeRaw({0xA1, 0x00});
    EXPECT_EQ(m_delegate->space, (std::vector<bool>{false}));

    // The peer reads everything; the pending frame completes and space is reported.
    Bytes wire;
    // 8000 packet bytes, 2 for the long prefix and 2 for the checksum, 8004 in all.
    const std::size_t frame = 8000 + 2 + 2;
    while (wire.size() < frame * (sent + 1)) {
        Bytes chunk = readRaw();
        wire.insert(wire.end(), chunk.begin(), chunk.end());
        // Reading makes room in the socket, but the link writes the remainder only when its
        // handler runs, so reading without this call would never complete the frame.
        m_dispatcher.runUntilIdle();
    }
    // The length is 8002, or 0x1F42, so the prefix is 9F 42. The caller's buffer has held zeros
    // since the send, so the pattern found here can only come from the link's own copy.
    const Bytes expected =
        concat({{0x80 | (8002 >> 8), 8002 & 0xFF, 0x85}, checksum(big), Bytes(big.begin() + 1, big.end())});
    EXPECT_EQ(Bytes(wire.end() - static_cast<long>(frame), wire.end()), expected);
    EXPECT_EQ(m_delegate->space, (std::vector<bool>{false, true}));
    platform::SVXLinkPacketBufferRelease(buffer);
}

// Follows one clock: the downstream dump falls at t0 and its logs are collected 5 s later; the
// upstream dump falls at t0 + 5.1; new downstream corruption at t0 + 30.1 is still held back.
// Upstream logs come due at t0 + 10.1 and are seen in the last check.
TEST_F(BTLinkTest, DumpsAreRateLimitedPerDirectionAndCollectLogsFiveSecondsLater) {
    // Dumps depend on this setting, which reads as false unless a test turns it on.
    m_settings["ReportDataCorruption"] = true;
    std::filesystem::create_directories(m_environment.serialLogPath.parent_path());
    std::ofstream(m_environment.serialLogPath) << "serial";
    startLink();
    m_dispatcher.advance(61);  // nothing is dumped in the first minute of uptime
    // Taken right before the corruption because the serial log copy is named after the monotonic
    // time of the dump.
    const double t0 = m_dispatcher.monotonicNow();

    writeRaw({0xA1, 0x00});  // downstream corruption: dumped
    writeRaw({0x01, 0x42});  // drained
    EXPECT_EQ(m_qldMetrics.size(), 1u);
    m_dispatcher.advance(4.9);
    // 4.9 s is just short of the delay and the next 0.2 s passes it, which pins the collection to
    // about five seconds.
    EXPECT_TRUE(m_collections.empty());
    m_dispatcher.advance(0.2);
    EXPECT_EQ(m_collections, (std::vector<std::string>{"Downstream data corruption"}));

    m_link->remoteDetectedCorruption();  // the other direction has its own limit
    EXPECT_EQ(m_qldMetrics.size(), 2u);
    m_dispatcher.advance(25);
    writeRaw({0xA1, 0x00});  // 30 s after the first: not dumped again
    EXPECT_EQ(m_qldMetrics.size(), 2u);
    m_dispatcher.advance(10);
    EXPECT_EQ(m_collections,
              (std::vector<std::string>{"Downstream data corruption", "Upstream data corruption"}));
    EXPECT_EQ(std::count_if(m_aggregates.begin(), m_aggregates.end(),
                            [](const auto& a) { return a.first == "com.orvale.SVX.TarrowDataCorruption"; }),
              2);

    // The serial log was copied into the private directory, readable by us only.
    const auto copy = m_environment.serialLogCopyDirectory / platform::format("uart-%.06f.log", t0);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m_environment.serialLogCopyDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(copy);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "serial");
}

TEST_F(BTLinkTest, SerialLogCopyRefusesAnExistingOrLinkedTargetAndSkipsAMissingSource) {
    m_settings["ReportDataCorruption"] = true;
    platform::CapturedLog log;
    startLink();
    m_dispatcher.advance(61);
    // No serial log: logged and skipped, the rest of the dump goes on.
    m_link->remoteDetectedCorruption();
    // The missing source stops only the copy; the metric is still submitted, as the next check
    // shows.
    EXPECT_TRUE(log.contains("no serial log"));
    EXPECT_EQ(m_qldMetrics.size(), 1u);

    std::filesystem::create_directories(m_environment.serialLogPath.parent_path());
    std::ofstream(m_environment.serialLogPath) << "secret";
    const auto victim = m_root.path() / "victim";
    std::ofstream(victim) << "untouched";
    // Waits out the limit left by the first dump in this direction; otherwise the second report
    // would be ignored and no copy attempted.
    m_dispatcher.advance(61);
    const double t = m_dispatcher.monotonicNow();
    // Puts a link under the exact name the next copy will use. create_symlink throws if the
    // directory is absent, and the test does not make it, so it must already exist after the first
    // dump.
    std::filesystem::create_symlink(
        victim, m_environment.serialLogCopyDirectory / platform::format("uart-%.06f.log", t));
    m_link->remoteDetectedCorruption();
    EXPECT_TRUE(log.contains("cannot create serial log copy"));
    std::ifstream in(victim);
    std::string text;
    in >> text;
    // The log text must not have been written through the link: the copy has to create a new file
    // and give up when the name is taken.
    EXPECT_EQ(text, "untouched");
}

TEST_F(BTLinkTest, CorruptionLinesShowOnlyTheByteCountOutsideInternalInstalls) {
    // Capturing starts before the link is made, so every line the link logs is searched below.
    platform::CapturedLog log;
    startLink();
    writeRaw({0x05, 0x85, 0x00, 0x01, 0x5A, 0xC3});  // bad checksum
    EXPECT_TRUE(log.contains("with bad checksum"));
    // The count covers what follows the prefix: first byte, two checksum bytes and two data bytes
    // make 5. The data bytes 5A C3 are then searched for in both letter cases, as either spelling
    // would reveal stream content.
    EXPECT_TRUE(log.contains("data(5) <5 bytes>"));
    EXPECT_FALSE(log.contains("5ac3")) << "stream bytes reached the log";
    EXPECT_FALSE(log.contains("5AC3")) << "stream bytes reached the log";
}

TEST_F(BTLinkTest, SendsAreRefusedWhileNotConnectedOrForAnotherDevice) {
    auto peer = std::make_shared<platform::HzqPeer>("peer");
    m_link = makeLink(m_fds[0], m_delegate, peer);
    // One caller-owned buffer serves all four sends, which works because the link hands it back
    // after a refusal as well as after a success.
    auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
    buffer->data[0] = 0x01;
    buffer->length = 1;
    buffer->callerOwned = true;
    // The last argument names the device the packet is meant for; it differs from this link's
    // peer, so the send is refused although the link is connected. Passing nullopt accepts
    // whichever device is there.
    EXPECT_EQ(m_link->sendPacketBuffer(buffer, std::nullopt, std::string("someone else")),
              kSVXLinkSendResultWrongDevice);
    m_link->suspendLink(true);
    EXPECT_EQ(m_link->state(), kSVXLinkStateSuspended);
    EXPECT_EQ(m_link->sendPacketBuffer(buffer, std::nullopt, std::nullopt), kSVXLinkSendResultNotConnected);
    m_link->suspendLink(false);
    // Resuming makes the link usable again without a new start, whereas after invalidate the send
    // fails with a different result than while suspended.
    EXPECT_EQ(m_link->sendPacketBuffer(buffer, std::nullopt, std::nullopt), kSVXLinkSendResultSuccess);
    m_link->invalidate();
    EXPECT_EQ(m_link->sendPacketBuffer(buffer, std::nullopt, std::nullopt), kSVXLinkSendResultUnknownError);
    platform::SVXLinkPacketBufferRelease(buffer);  // caller-owned: never released by the link

    // The first host-state report always reaches the owner, even when it says awake.
    peer->setHostState(2);
    peer->setHostState(3);
    peer->setHostState(1);
    // Three host states give two reports: 2 says awake, 3 changes nothing and is not repeated, and
    // 1 says not awake.
    EXPECT_EQ(m_delegate->hostAwake, (std::vector<bool>{true, false}));
}

TEST_F(BTLinkTest, ReportsTrafficSinceTheLastReport) {
    startLink();  // created at monotonic 0: the first report has nothing to compare with
    EXPECT_FALSE(m_link->generateLinkReport(0.5, true));  // but it takes the time and the counters
    EXPECT_EQ(send({0x01, 0x02, 0x03}), kSVXLinkSendResultSuccess);
    writeRaw({0x02, 0x41, 0x42});
    // Exactly one second separates the two reports, so the rates are easy to follow: 3 bytes sent
    // plus a one-byte prefix make 4 B or 32 bps, and 2 bytes received plus prefix make 3 B or 24
    // bps.
    const auto report = m_link->generateLinkReport(1.5, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report,
              "* Tarrow    (Connected) Tx      1 pkts     4 B    32 bps          1 pkts     4 B\n"
              "                        Rx      1 pkts     3 B    24 bps          1 pkts     3 B\n");
}

}  // namespace
}  // namespace svx
