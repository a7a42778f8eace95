/*
 * Exercises the control channel over real sockets, mostly local stream pairs, with the test
 * holding the raw far end. Each test builds a channel from the fixture's collaborators, hands it a
 * socket, writes bytes or queues messages, then runs the manual dispatcher until idle before it
 * looks at the bytes on the wire, the collected reports, the log or the channel's description. The
 * encryption controller, hash store and protection library are real, so protected messages make a
 * true round trip between two devices' identities. Reports are collected in a vector that the
 * receive handler holds by reference, so a test declares the vector before its channel.
 */
#include "daemon/locallink/controller/utun_control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/identity/encryption_controller.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Data = platform::Value::Data;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the receive handler was told.
struct Report {
    std::optional<Data> message;
    bool reset;
    bool decryptionFailure;
    bool operator==(const Report&) const = default;
};

// Builds a report without a message, which is how the handler is told of a failure. A received
// empty message is different: it holds an empty Data, so the two never compare equal.
Report failure(bool reset, bool decryptionFailure) {
    return {std::nullopt, reset, decryptionFailure};
}

// Writes the length high byte first, as the channel expects: 300 bytes give 0x01 0x2C. The length
// has 16 bits, so a payload above 65535 bytes would get a prefix that no longer matches it.
Data frame(const Data& payload) {
    Data out{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Data text(std::string_view value) {
    return Data(value.begin(), value.end());
}

// A plain byte search. The needle must not be empty, since an empty one is found in any haystack
// that has bytes.
bool contains(const Data& haystack, const Data& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A connected stream pair: the channel's end and the raw end the test writes and reads.
struct Wire {
    // SOCK_NONBLOCK applies to both ends. The test's end needs it too: without it readAll would
    // hang once the wire is drained.
    Wire() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Wire() {
        if (fds[1] != -1)
            ::close(fds[1]);
    }
    // The channel's end: the channel closes it.
    int take() { return std::exchange(fds[0], -1); }
    // The ASSERT needs a function returning void, and on a short write it leaves this function but
    // not the calling test.
    void write(const Data& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Takes what has arrived so far and stops at end of stream or when a read would block. It
    // consumes the bytes, so a second call returns what came after the first, and the dispatcher
    // must have run before it for the channel's output to be there.
    Data readAll() {
        Data out;
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof(buffer))) > 0)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }
    // Leaves -1 behind so that the destructor does not close the same descriptor number again,
    // which by then might belong to another socket.
    void closePeer() { ::close(std::exchange(fds[1], -1)); }
    // -1 marks an end this object no longer owns.
    int fds[2] = {-1, -1};
};

// The frames in bytes read off the wire.
std::vector<Data> framesIn(const Data& bytes) {
    std::vector<Data> frames;
    std::size_t at = 0;
    // The position never passes the end, because it advances only over frames found complete, so
    // the unsigned subtraction cannot wrap around.
    while (bytes.size() - at >= 2) {
        const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        // An incomplete last frame is dropped silently, so a frame count says nothing about stray
        // bytes behind the last whole frame.
        if (bytes.size() - at - 2 < length)
            break;
        frames.emplace_back(bytes.begin() + at + 2, bytes.begin() + at + 2 + length);
        at += 2 + length;
    }
    return frames;
}

class UTunControlChannelTest : public ::testing::Test {
  protected:
    // Each instance makes its own fresh identity, so two devices never share keys. A failure to
    // create one ends the test at value().
    struct Device {
        platform::obrelle::FullIdentityRef identity =
            platform::obrelle::createFullIdentity(platform::CredentialProtectionClass::Always).value();
        platform::obrelle::PublicIdentityRef publicIdentity() const {
            return platform::obrelle::copyPublicIdentity(*identity).value();
        }
    };

    // The library pointer and the own identity are copied when this is called, while hasIdentity,
    // the hash store and the request counter are reached through the fixture at each use. A test
    // that swaps the library must therefore do so before it makes the channel, and channels made
    // earlier keep the old one.
    SVXUTunControlChannel::Collaborators collaborators(const Device& own) {
        return {
            .transportThread = thread,
            .performOnMain =
                [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
            .encryptMessageData =
                [this](const Data& message, std::int64_t* type, const std::string& deviceID,
                       std::int32_t* error) {
                    return encryption.encryptMessageData(message, std::nullopt, type, deviceID, 300, error);
                },
            .decryptMessageData =
                [this](const Data& payload, std::int64_t type, const std::string& deviceID,
                       std::int32_t* error) {
                    return encryption.decryptMessageData(payload, std::nullopt, type, deviceID, 300, error);
                },
            .issueGetDependentRequest = [this] { ++dependentRequests; },
            .latestIdentityForDataProtectionClass =
                [this, identity = own.identity](std::int64_t dataProtectionClass) {
                    // Replay checks look up the own identity under this one class, so a lookup
                    // with another class fails the test even if the message gets through.
                    EXPECT_EQ(dataProtectionClass, 2);
                    return hasIdentity ? identity : nullptr;
                },
            .messageHashStore = [this]() -> platform::SVXMessageHashStore& { return hashes; },
            .obrelle = library,
            .otrController = nullptr,
        };
    }

    std::shared_ptr<SVXUTunControlChannel> makeChannel(const std::optional<std::string>& deviceUniqueID,
                                                       std::vector<Report>& reports, const Device& own) {
        // The handler keeps a reference to the vector, which must outlive the channel.
        return SVXUTunControlChannel::initWithDeviceUniqueID(
            deviceUniqueID, "HZQ-1",
            [&reports](const std::optional<Data>& message, bool reset, bool decryptionFailure) {
                reports.push_back({message, reset, decryptionFailure});
            },
            collaborators(own));
    }
    // A default paired device's channel protected with these two devices' identities.
    std::shared_ptr<SVXUTunControlChannel> encryptingChannel(std::vector<Report>& reports, const Device& own,
                                                             const Device& peer) {
        // Sets the identities and then the flag directly instead of going through the switch. The
        // channel has no socket yet, so there is nothing to let go of and the report list starts
        // empty.
        auto channel = makeChannel(platform::SVXDeviceDefaultPairedDeviceUniqueID, reports, own);
        channel->setDefaultPairedDeviceOptions(
            SVXUTunControlChannel::DefaultPairedDeviceOptions{own.identity, peer.publicIdentity()});
        channel->setIsDefaultPairedDeviceEncrypting(true);
        return channel;
    }

    // Must stay ahead of the hash store, whose path is taken from it: members are initialised in
    // order of declaration and destroyed in reverse.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> thread = platform::TransportThread::init("test.transport");
    // One controller and one hash store serve both ends of a conversation within a test.
    SVXEncryptionController encryption;
    platform::SVXMessageHashStore hashes{root.path() / "hashes.db"};
    std::shared_ptr<const platform::obrelle::Library> library =
        std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked());
    // Read at each identity lookup, so changing it also affects channels that already exist.
    bool hasIdentity = true;
    int dependentRequests = 0;
    Device watch, phone;
};

TEST_F(UTunControlChannelTest, FramesSplitOrJoinedInTheStreamGiveOneMessageEach) {
    std::vector<Report> reports;
    auto channel = makeChannel(std::nullopt, reports, watch);  // cloud paired none: passed through
    Wire wire;
    channel->useSocket(wire.take(), std::nullopt);
    dispatcher.runUntilIdle();

    const Data first = frame(text("one"));
    // The two length bytes arrive in separate reads as well, so the channel has to wait with only
    // half a prefix in hand.
    for (std::size_t at = 0; at < first.size(); ++at) {  // a byte per read
        wire.write(Data{first[at]});
        dispatcher.runUntilIdle();
    }
    // Three frames in one write, with the empty one in the middle: its zero length must not stop
    // the frame behind it from being read.
    Data joined = frame(text("two"));
    for (const Data& next : {frame({}), frame(text("three"))})
        joined.insert(joined.end(), next.begin(), next.end());
    wire.write(joined);
    dispatcher.runUntilIdle();
    // 300 announced, 100 there: it waits; the other 200 complete it.
    const Data big(300, 0x5A);
    const Data bigFrame = frame(big);
    // 102 bytes are the 2 of the prefix and 100 of the payload.
    wire.write(Data(bigFrame.begin(), bigFrame.begin() + 102));
    dispatcher.runUntilIdle();
    // The count is still four (one, two, the empty one and three), so the partial frame has not
    // been reported early.
    EXPECT_EQ(reports.size(), 4u);
    wire.write(Data(bigFrame.begin() + 102, bigFrame.end()));
    dispatcher.runUntilIdle();

    EXPECT_THAT(reports, ElementsAre(Report{text("one"), false, false}, Report{text("two"), false, false},
                                     Report{Data{}, false, false}, Report{text("three"), false, false},
                                     Report{big, false, false}));
}

// An empty frame is an empty message in every mode that can open one.
TEST_F(UTunControlChannelTest, AnEmptyFrameIsAnEmptyMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> deviceUniqueID;
        bool disabled;
        bool encrypting;
        SVXUTunControlChannel::ProtectionMode mode;
    };
    using Mode = SVXUTunControlChannel::ProtectionMode;
    const std::string paired = platform::SVXDeviceDefaultPairedDeviceUniqueID;
    // The flags are chosen to pin down the order of the modes. The first row would be cloud paired
    // PK by its device ID, but disabling wins; the second and third differ only in the encrypting
    // flag.
    const Case cases[] = {
        {"disabled", "CLOUD-1", true, false, Mode::Disabled},
        {"default paired PK", paired, false, true, Mode::DefaultPairedPK},
        {"default paired none", paired, false, false, Mode::DefaultPairedNone},
        {"cloud paired none", std::nullopt, false, false, Mode::CloudPairedNone},
    };
    for (const Case& c : cases) {
        std::vector<Report> reports;
        auto channel = makeChannel(c.deviceUniqueID, reports, watch);
        channel->setDisableEncryption(c.disabled);
        channel->setIsDefaultPairedDeviceEncrypting(c.encrypting);
        EXPECT_EQ(channel->currentProtectionMode(), c.mode) << c.name;
        Wire wire;
        channel->useSocket(wire.take(), std::nullopt);
        // Written before the dispatcher has run at all, so the frame is already waiting when the
        // channel first finds the socket readable.
        wire.write(frame({}));
        dispatcher.runUntilIdle();
        EXPECT_THAT(reports, ElementsAre(Report{Data{}, false, false})) << c.name;
    }
    std::vector<Report> reports;
    // The same device ID as in the first row, now with protection left on. Only the mode is
    // checked here; no frame is sent.
    EXPECT_EQ(makeChannel("CLOUD-1", reports, watch)->currentProtectionMode(), Mode::CloudPairedPK);
}

TEST_F(UTunControlChannelTest, TheFirstMessageOfASocketGoesBeforeEverythingQueued) {
    std::vector<Report> reports;
    auto channel = makeChannel(std::nullopt, reports, watch);
    // There is no socket yet, so both messages stay queued. The normal one is queued first on
    // purpose: the expected order then shows that priority decides, not time of arrival.
    channel->sendMessage(text("normal"));
    channel->sendPriorityMessage(text("priority"));
    channel->sendMessage(std::nullopt);  // ignored
    Wire wire;
    channel->useSocket(wire.take(), text("hello"));
    // Queued after the socket was handed over but before the dispatcher ran; it still goes behind
    // the older normal message.
    channel->sendMessage(text("later"));
    dispatcher.runUntilIdle();
    EXPECT_THAT(framesIn(wire.readAll()),
                ElementsAre(text("hello"), text("priority"), text("normal"), text("later")));
    EXPECT_THAT(channel->description(),
                ::testing::HasSubstr("outgoingMessages[0] outgoingPriorityMessages[0]"));
}

// Before either side has paired, set-ups go out as they are, key material and all (a known risk of
// the design). Once one side has paired, normal messages wait for protection while priority ones
// (the handshake) still go; the new socket after the switch carries them protected.
TEST_F(UTunControlChannelTest, NormalMessagesWaitForProtectionOncePairedWhilePriorityOnesGo) {
    platform::CapturedLog log;
    // A recognisable marker, searched for later both in the bytes on the wire and in the log.
    const Data key = text("KEYMATERIAL-0123456789-KEYMATERIAL-0123456789-KEYMATERIAL-0123");
    const Data setup = *createSetupEncryptedChannelMessage(6, 2000, 2001, "G-1", std::nullopt, "acct", "svc",
                                                           "name", 0x11223344, 7, key);
    std::vector<Report> watchReports, phoneReports;
    auto channel = makeChannel(platform::SVXDeviceDefaultPairedDeviceUniqueID, watchReports, watch);

    Wire clear;
    channel->useSocket(clear.take(), std::nullopt);
    channel->sendMessage(setup);
    dispatcher.runUntilIdle();
    EXPECT_THAT(framesIn(clear.readAll()), ElementsAre(setup));

    // From here the channel is paired on one side but not yet encrypting, which is the state that
    // holds back the normal queue.
    channel->setIsDefaultPairedDevicePairedLocally(true);
    channel->sendMessage(setup);
    const Data handshake = createEncryptControlChannelMessage(true, false);
    channel->sendPriorityMessage(handshake);
    dispatcher.runUntilIdle();
    // The setup was queued before the handshake, yet the handshake alone comes out. The first
    // setup was already consumed by the earlier read.
    EXPECT_THAT(framesIn(clear.readAll()), ElementsAre(handshake));
    EXPECT_TRUE(
        log.contains("control channel suspending (0) awaiting default paired encryption negotiation"));
    EXPECT_THAT(channel->description(), ::testing::HasSubstr("outgoingMessages[1]"));

    // The identities arrive and the switch lets go of the socket: the owner hands it a new one.
    channel->setDefaultPairedDeviceOptions(
        SVXUTunControlChannel::DefaultPairedDeviceOptions{watch.identity, phone.publicIdentity()});
    // Needs both identities, hence the options first. The report is checked without running the
    // dispatcher, so it is made during this call.
    channel->encryptControlChannelForDefaultPairedDevice();
    // Neither flag is set: the owner is asked for a new socket, not to reset the device's
    // connections or try another peer.
    EXPECT_THAT(watchReports, ElementsAre(failure(false, false)));
    EXPECT_TRUE(channel->isDefaultPairedDeviceEncrypting());
    Wire protectedWire;
    channel->useSocket(protectedWire.take(), std::nullopt);
    // Nothing is sent again by the test: the setup held back since pairing goes out by itself on
    // the new socket.
    dispatcher.runUntilIdle();
    const Data onWire = protectedWire.readAll();
    ASSERT_EQ(framesIn(onWire).size(), 1u);
    // Absence of the key on the wire would also hold for garbage, so the phone's channel below has
    // to recover the exact message from the same bytes.
    EXPECT_FALSE(contains(onWire, key));

    // The phone opens it.
    auto phoneChannel = encryptingChannel(phoneReports, phone, watch);
    Wire phoneWire;
    phoneChannel->useSocket(phoneWire.take(), std::nullopt);
    phoneWire.write(onWire);
    dispatcher.runUntilIdle();
    EXPECT_THAT(phoneReports, ElementsAre(Report{setup, false, false}));
    // Only types and sizes reach the log, never what a message holds.
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find("KEYMATERIAL"), std::string::npos) << record.message;
}

// The same protected bytes twice: the message once, then an empty one. A frame whose hash cannot be
// made is refused rather than opened without the check.
TEST_F(UTunControlChannelTest, AReplayedFrameOpensEmptyAndOneWithoutAHashIsRefused) {
    platform::CapturedLog log;
    std::vector<Report> watchReports, phoneReports;
    auto sender = encryptingChannel(watchReports, watch, phone);
    Wire out;
    sender->useSocket(out.take(), std::nullopt);
    sender->sendMessage(text("close it"));
    dispatcher.runUntilIdle();
    // Kept as raw bytes, prefix included, so that exactly the same protected frame can be written
    // twice. Protecting the text again would not be a replay.
    const Data protectedFrame = out.readAll();
    ASSERT_EQ(framesIn(protectedFrame).size(), 1u);

    auto receiver = encryptingChannel(phoneReports, phone, watch);
    Wire in;
    receiver->useSocket(in.take(), std::nullopt);
    in.write(protectedFrame);
    in.write(protectedFrame);
    dispatcher.runUntilIdle();
    // The replay is reported as an empty message with both flags down, not as a failure, so the
    // connection carries on.
    EXPECT_THAT(phoneReports,
                ElementsAre(Report{text("close it"), false, false}, Report{Data{}, false, false}));
    EXPECT_TRUE(log.contains("SVX message hash found, returning early"));

    // A restart reads the same store: still a replay.
    platform::SVXMessageHashStore reopened(root.path() / "hashes.db");
    // The hash is made with the receiver's own identity, as the receiving channel does through its
    // identity lookup.
    EXPECT_TRUE(reopened.containsMessageHash(
        *platform::obrelle::ObrCopyProtectedMsgHash(framesIn(protectedFrame)[0], *phone.identity)));

    struct Case {
        const char* name;
        bool hashFunction;
        bool identity;
    };
    for (const Case& c : {Case{"no hash function", false, true}, Case{"no own identity", true, false}}) {
        // Works on a copy of the library table, so taking out one operation leaves the table used
        // by existing channels whole.
        auto lacking = *library;
        if (!c.hashFunction)
            lacking.copyProtectedMsgHash = nullptr;
        // Must come before the refusing channel is made, which takes the pointer at that moment.
        // The sender keeps the full library and can still protect.
        library = std::make_shared<const platform::obrelle::Library>(lacking);
        hasIdentity = c.identity;
        // A new message, so its hash is not in the store and the refusal can come only from the
        // missing hash, not from the replay check.
        sender->sendMessage(text("fresh"));
        dispatcher.runUntilIdle();
        std::vector<Report> reports;
        auto refusing = encryptingChannel(reports, phone, watch);
        Wire refused;
        refusing->useSocket(refused.take(), std::nullopt);
        // The earlier frame was drained from this wire before, so this read gives just the fresh
        // one.
        refused.write(out.readAll());
        dispatcher.runUntilIdle();
        EXPECT_THAT(reports, ElementsAre(failure(true, true))) << c.name;
        // Restores both conditions, so that each case lacks one thing only.
        library = std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked());
        hasIdentity = true;
    }
}

// Two bad frames in one read report once; the socket is let go of, not closed, and waits for the
// owner's next one.
TEST_F(UTunControlChannelTest, TwoFramesThatFailToOpenMakeOneReport) {
    platform::CapturedLog log;
    std::vector<Report> reports;
    auto channel = encryptingChannel(reports, phone, watch);
    Wire wire;
    channel->useSocket(wire.take(), std::nullopt);
    Data bad = frame(text("not protected"));
    const Data second = frame(text("nor this"));
    bad.insert(bad.end(), second.begin(), second.end());
    wire.write(bad);
    dispatcher.runUntilIdle();
    // The report is made later through the main queue, by which time both frames have been tried.
    // The log shows two failures with code 200, verification failed, but the second is held back
    // by the guard.
    EXPECT_THAT(reports, ElementsAre(failure(true, true)));
    EXPECT_EQ(log.count("control channel failed to decrypt (default paired PK) of control channel data: 200"),
              2u);
    EXPECT_TRUE(log.contains("receiveHandler is being called, so ignore this one"));
    // The channel still remembers the descriptor while the transport thread no longer watches it,
    // so no more reads or writes happen on it.
    EXPECT_NE(channel->sd(), -1);
    EXPECT_FALSE(thread->hasSocket(channel->sd()));

    // The guard is down again: the next failure on a new socket is reported.
    Wire next;
    channel->useSocket(next.take(), std::nullopt);
    next.write(frame(text("bad again")));
    dispatcher.runUntilIdle();
    EXPECT_THAT(reports, ElementsAre(failure(true, true), failure(true, true)));
}

TEST_F(UTunControlChannelTest, AMessageThatFailsToProtectAsksForKeysAndStaysQueued) {
    std::vector<Report> reports;
    auto channel = encryptingChannel(reports, watch, phone);
    Wire wire;
    channel->useSocket(wire.take(), std::nullopt);
    // An empty message is the simplest one that protection refuses, and needs no broken identity
    // or library.
    channel->sendMessage(Data{});  // nothing to sign: 201
    dispatcher.runUntilIdle();
    EXPECT_EQ(dependentRequests, 1);
    // Reset without the decryption flag: the trouble is on the sending side, so the owner is not
    // told to try another peer.
    EXPECT_THAT(reports, ElementsAre(failure(true, false)));
    EXPECT_THAT(wire.readAll(), IsEmpty());
    // A normal message leaves the queue only once it has been protected, so it is still there to
    // be tried again after fresh keys arrive.
    EXPECT_THAT(channel->description(), ::testing::HasSubstr("outgoingMessages[1]"));

    // A priority message that fails is dropped: the next one is framed behind it.
    channel->clearChannel();
    Wire next;
    channel->useSocket(next.take(), std::nullopt);
    channel->sendPriorityMessage(Data{});
    channel->sendPriorityMessage(text("goes"));
    // Checked before the dispatcher runs: both priority messages have already left the queue, the
    // empty one dropped and the other framed in the send buffer, which is why that buffer is not
    // empty.
    EXPECT_THAT(channel->description(), ::testing::HasSubstr("outgoingPriorityMessages[0]"));
    EXPECT_THAT(channel->description(), ::testing::Not(::testing::HasSubstr("pendingSend[0]")));
    dispatcher.runUntilIdle();
    // One more request and one more report than before: dropping a priority message still counts
    // as a protection failure.
    EXPECT_EQ(dependentRequests, 2);
    EXPECT_THAT(reports, ElementsAre(failure(true, false), failure(true, false)));
}

// A peer that goes away resets the device's connections, unless the channel is about to start
// protection (then only the channel is restarted).
TEST_F(UTunControlChannelTest, APeerThatClosesIsReported) {
    struct Case {
        const char* name;
        bool startingToEncrypt;
        Report expected;
    };
    for (const Case& c : {Case{"plain", false, failure(true, false)},
                          Case{"starting to encrypt", true, failure(false, false)}}) {
        std::vector<Report> reports;
        auto channel = makeChannel(platform::SVXDeviceDefaultPairedDeviceUniqueID, reports, watch);
        Wire wire;
        channel->useSocket(wire.take(), std::nullopt);
        dispatcher.runUntilIdle();
        // Both identities present while the encrypting flag is still down is what makes the
        // channel count as starting to encrypt.
        if (c.startingToEncrypt)
            channel->setDefaultPairedDeviceOptions(
                SVXUTunControlChannel::DefaultPairedDeviceOptions{watch.identity, phone.publicIdentity()});
        EXPECT_EQ(channel->isDefaultPairedDeviceStartingToEncrypt(), c.startingToEncrypt) << c.name;
        wire.closePeer();
        dispatcher.runUntilIdle();
        EXPECT_THAT(reports, ElementsAre(c.expected)) << c.name;
        // The channel has closed its own end, unlike after a protection failure, where the
        // descriptor stays set.
        EXPECT_EQ(channel->sd(), -1) << c.name;
    }
}

TEST_F(UTunControlChannelTest, AConnectThatFailedIsReportedWithoutReset) {
    // A loopback port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialisation, so bind picks a free one and getsockname reads
    // back which. Closing the probe then leaves a port that refuses connections.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const int sd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int connected = ::connect(sd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // A non-blocking connect may be refused at once or still be in progress; both are fine here.
    // errno is looked at only when connect did not return 0.
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);

    platform::CapturedLog log;
    std::vector<Report> reports;
    auto channel = makeChannel(std::nullopt, reports, watch);
    // The first message must not hide the failure: the channel has to check the connect result at
    // the first readiness, before it treats the socket as usable.
    channel->useSocket(sd, text("hello"));
    dispatcher.runUntilIdle();
    // No reset is asked for, unlike when an established peer goes away.
    EXPECT_THAT(reports, ElementsAre(failure(false, false)));
    EXPECT_EQ(channel->sd(), -1);
    // 111 is ECONNREFUSED on Linux, so the logged error is the socket's real one.
    EXPECT_TRUE(log.contains("error=111"));
}

TEST_F(UTunControlChannelTest, TheTestHookAndInvalidation) {
    std::vector<Report> reports;
    auto channel = makeChannel(std::nullopt, reports, watch);
    channel->useSocket(-1, std::nullopt);  // only logged
    Wire wire;
    channel->useSocket(wire.take(), std::nullopt);
    channel->simulateDecryptionFailure();
    // Checked without running the dispatcher: this hook reports during the call itself.
    EXPECT_THAT(reports, ElementsAre(failure(true, true)));
    EXPECT_EQ(channel->sd(), -1);

    // Without keys the switch changes nothing.
    channel->encryptControlChannelForDefaultPairedDevice();
    EXPECT_FALSE(channel->isDefaultPairedDeviceEncrypting());

    Wire later;
    channel->useSocket(later.take(), std::nullopt);
    channel->invalidate();
    // Would normally be reported as a lost peer, but the handler is already gone.
    later.closePeer();
    dispatcher.runUntilIdle();
    // The single report is the simulated failure from above, so neither the switch without keys
    // nor the closed peer added one.
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace svx
