#include "platform/otr_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace svx::platform::otr {
namespace {

using obrelle::FullIdentityRef;
using obrelle::PublicIdentityRef;

FullIdentityRef makeIdentity() {
    auto made = obrelle::createFullIdentity(CredentialProtectionClass::Always);
    EXPECT_TRUE(made);
    return *made;
}

PublicIdentityRef publicOf(const FullIdentityRef& identity) {
    auto copied = obrelle::copyPublicIdentity(*identity);
    EXPECT_TRUE(copied);
    return *copied;
}

Value::Data bytes(const std::string& text) {
    return Value::Data(text.begin(), text.end());
}

Value::Data serialize(const Session& session) {
    Value::Data out;
    EXPECT_EQ(OTRSessionAppendSerialization(session, out), kOTRStatusSuccess);
    return out;
}

// Two daemons, each with its own identity and the other's public one.
class OTRSessionTest : public ::testing::Test {
  protected:
    OTRSessionTest() {
        alice = makeIdentity();
        bob = makeIdentity();
        aliceSession = newSession(alice, bob);
        bobSession = newSession(bob, alice);
    }

    static SessionRef newSession(const FullIdentityRef& own, const FullIdentityRef& peer) {
        auto made = obrelle::ObrFullIdentityCreateOTRSessionWithWithFlags(own, publicOf(peer),
                                                                          kOTRSessionFlagsDaemon);
        EXPECT_TRUE(made);
        return *made;
    }

    // Runs the exchange from `first` (a start or restart of the initiator) to the empty reply, the
    // way the controller relays packets; answers how many packets went over.
    static int relay(Value::Data first, Session& initiator, Session& responder) {
        Value::Data packet = std::move(first);
        Session* receiver = &responder;
        Session* sender = &initiator;
        int packets = 0;
        while (!packet.empty() && packets < 10) {
            Value::Data reply;
            EXPECT_EQ(OTRSessionProcessPacket(*receiver, packet, reply), kOTRStatusSuccess);
            ++packets;
            packet = std::move(reply);
            std::swap(receiver, sender);
        }
        return packets;
    }

    void handshake() {
        Value::Data start;
        ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusSuccess);
        EXPECT_EQ(relay(std::move(start), *aliceSession, *bobSession), 3);
        ASSERT_TRUE(OTRSessionIsReadyForMessages(*aliceSession));
        ASSERT_TRUE(OTRSessionIsReadyForMessages(*bobSession));
    }

    static Value::Data protect(Session& session, const Value::Data& message) {
        Value::Data out;
        EXPECT_EQ(OTRSessionSignAndProtectMessage(session, message, out), kOTRStatusSuccess);
        return out;
    }

    static OTRStatus expose(Session& session, const Value::Data& sealed, Value::Data& out) {
        return OTRSessionVerifyAndExposeMessage(session, sealed, out);
    }

    FullIdentityRef alice, bob;
    SessionRef aliceSession, bobSession;
};

TEST_F(OTRSessionTest, AnExchangeGivesBothSidesKeysForMessagesBothWays) {
    EXPECT_FALSE(OTRSessionIsReadyForMessages(*aliceSession));
    Value::Data early;
    EXPECT_EQ(OTRSessionSignAndProtectMessage(*aliceSession, bytes("x"), early), kOTRStatusNotReady);
    EXPECT_TRUE(early.empty());
    handshake();

    for (const std::string& text : {std::string("hello"), std::string(), std::string(5000, 'z')}) {
        const Value::Data sealed = protect(*aliceSession, bytes(text));
        if (!text.empty()) {
            EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find(text), std::string::npos);
        }
        Value::Data opened;
        ASSERT_EQ(expose(*bobSession, sealed, opened), kOTRStatusSuccess);
        EXPECT_EQ(opened, bytes(text));
    }
    Value::Data back;
    ASSERT_EQ(expose(*aliceSession, protect(*bobSession, bytes("reply")), back), kOTRStatusSuccess);
    EXPECT_EQ(back, bytes("reply"));
    // A side cannot open its own messages: each direction has its own key.
    Value::Data own;
    EXPECT_NE(expose(*aliceSession, protect(*aliceSession, bytes("self")), own), kOTRStatusSuccess);
    EXPECT_NE(aliceSession->description().find(" ready"), std::string::npos);
}

TEST_F(OTRSessionTest, ReplayedAndReorderedMessagesAreRefused) {
    handshake();
    const Value::Data first = protect(*aliceSession, bytes("one"));
    const Value::Data second = protect(*aliceSession, bytes("two"));
    const Value::Data third = protect(*aliceSession, bytes("three"));
    Value::Data out;
    ASSERT_EQ(expose(*bobSession, second, out), kOTRStatusSuccess);
    // Lost messages are allowed for; earlier and repeated ones are not.
    EXPECT_EQ(expose(*bobSession, first, out), kOTRStatusReplay);
    EXPECT_EQ(expose(*bobSession, second, out), kOTRStatusReplay);
    out.clear();
    ASSERT_EQ(expose(*bobSession, third, out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("three"));
}

TEST_F(OTRSessionTest, AlteredMessagesAndPacketsAreRefusedAndChangeNothing) {
    Value::Data start;
    ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusSuccess);
    Value::Data reply;
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, start, reply), kOTRStatusSuccess);
    // Every byte of the reply matters: the key, the nonce and the signature are all checked.
    for (std::size_t i = 2; i < reply.size(); i += 7) {
        Value::Data tampered = reply;
        tampered[i] ^= 0x01;
        Value::Data confirm;
        EXPECT_NE(OTRSessionProcessPacket(*aliceSession, tampered, confirm), kOTRStatusSuccess) << i;
        EXPECT_TRUE(confirm.empty());
    }
    // Cut short or with bytes after it.
    Value::Data confirm;
    EXPECT_EQ(OTRSessionProcessPacket(*aliceSession, Value::Data(reply.begin(), reply.end() - 1), confirm),
              kOTRStatusMalformed);
    Value::Data longer = reply;
    longer.push_back(0);
    EXPECT_EQ(OTRSessionProcessPacket(*aliceSession, longer, confirm), kOTRStatusMalformed);
    // The untouched reply still completes the exchange.
    ASSERT_EQ(OTRSessionProcessPacket(*aliceSession, reply, confirm), kOTRStatusSuccess);
    Value::Data tamperedConfirm = confirm;
    tamperedConfirm.back() ^= 0x01;
    Value::Data none;
    EXPECT_NE(OTRSessionProcessPacket(*bobSession, tamperedConfirm, none), kOTRStatusSuccess);
    EXPECT_FALSE(OTRSessionIsReadyForMessages(*bobSession));
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, confirm, none), kOTRStatusSuccess);
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(OTRSessionIsReadyForMessages(*bobSession));

    const Value::Data sealed = protect(*aliceSession, bytes("payload"));
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Value::Data tampered = sealed;
        tampered[i] ^= 0x80;
        Value::Data out;
        EXPECT_NE(expose(*bobSession, tampered, out), kOTRStatusSuccess) << i;
        EXPECT_TRUE(out.empty());
    }
    // None of the refusals advanced the sequence: the real message still opens.
    Value::Data out;
    EXPECT_EQ(expose(*bobSession, sealed, out), kOTRStatusSuccess);
}

TEST_F(OTRSessionTest, AnExchangeWithSomeoneElsesKeysFails) {
    // Mallory answers Alice's start as if she were Bob: Alice expects Bob's signature.
    auto mallory = makeIdentity();
    auto mallorySession = newSession(mallory, alice);
    Value::Data start;
    ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusSuccess);
    Value::Data reply;
    ASSERT_EQ(OTRSessionProcessPacket(*mallorySession, start, reply), kOTRStatusSuccess);
    Value::Data confirm;
    EXPECT_EQ(OTRSessionProcessPacket(*aliceSession, reply, confirm), kOTRStatusAuthentication);
    EXPECT_FALSE(OTRSessionIsReadyForMessages(*aliceSession));
    // And a session keyed with one peer does not open another's messages.
    handshake();
    auto carolSession = newSession(makeIdentity(), alice);
    Value::Data out;
    EXPECT_NE(expose(*carolSession, protect(*aliceSession, bytes("m")), out), kOTRStatusSuccess);
}

TEST_F(OTRSessionTest, ARestartAgreesOnNewKeysAndRetiresTheOldOnes) {
    handshake();
    const Value::Data oldMessage = protect(*aliceSession, bytes("old"));
    Value::Data start;
    EXPECT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusParam);
    Value::Data restart;
    ASSERT_EQ(OTRSessionAppendRestartPacket(*aliceSession, restart), kOTRStatusSuccess);
    EXPECT_FALSE(OTRSessionIsReadyForMessages(*aliceSession));
    // The responder keeps its keys until the new exchange is signed.
    Value::Data reply;
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, restart, reply), kOTRStatusSuccess);
    EXPECT_TRUE(OTRSessionIsReadyForMessages(*bobSession));
    EXPECT_EQ(relay(std::move(reply), *bobSession, *aliceSession), 2);
    ASSERT_TRUE(OTRSessionIsReadyForMessages(*aliceSession));

    Value::Data out;
    EXPECT_EQ(expose(*bobSession, oldMessage, out), kOTRStatusAuthentication);
    ASSERT_EQ(expose(*bobSession, protect(*aliceSession, bytes("new")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("new"));
    // Either side may restart.
    Value::Data bobRestart;
    ASSERT_EQ(OTRSessionAppendRestartPacket(*bobSession, bobRestart), kOTRStatusSuccess);
    EXPECT_EQ(relay(std::move(bobRestart), *bobSession, *aliceSession), 3);
    out.clear();
    ASSERT_EQ(expose(*aliceSession, protect(*bobSession, bytes("again")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("again"));
}

TEST_F(OTRSessionTest, WhenBothSidesStartAtOnceOneExchangeWins) {
    Value::Data aliceStart, bobStart;
    ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, aliceStart), kOTRStatusSuccess);
    ASSERT_EQ(OTRSessionAppendStartPacket(*bobSession, bobStart), kOTRStatusSuccess);
    Value::Data aliceReply, bobReply;
    ASSERT_EQ(OTRSessionProcessPacket(*aliceSession, bobStart, aliceReply), kOTRStatusSuccess);
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, aliceStart, bobReply), kOTRStatusSuccess);
    // Exactly one side answered; the other's start stands.
    ASSERT_NE(aliceReply.empty(), bobReply.empty());
    if (aliceReply.empty())
        relay(std::move(bobReply), *bobSession, *aliceSession);
    else
        relay(std::move(aliceReply), *aliceSession, *bobSession);
    ASSERT_TRUE(OTRSessionIsReadyForMessages(*aliceSession));
    ASSERT_TRUE(OTRSessionIsReadyForMessages(*bobSession));
    Value::Data out;
    EXPECT_EQ(expose(*bobSession, protect(*aliceSession, bytes("m")), out), kOTRStatusSuccess);
}

// A start read back from storage was sent by a process that is gone, and the peer may never have
// had it: a start from the peer is answered whichever of the two would win at once, where the
// same start still in this process's hands wins against it.
TEST_F(OTRSessionTest, AStartOnlyStorageRemembersYieldsToThePeersStart) {
    // A pair in which Alice's start would win: its point sorts above Bob's.
    Value::Data aliceStart, bobStart;
    SessionRef alive;
    for (int attempt = 0; attempt < 64; ++attempt) {
        alive = newSession(alice, bob);
        bobSession = newSession(bob, alice);
        aliceStart.clear();
        bobStart.clear();
        ASSERT_EQ(OTRSessionAppendStartPacket(*alive, aliceStart), kOTRStatusSuccess);
        ASSERT_EQ(OTRSessionAppendStartPacket(*bobSession, bobStart), kOTRStatusSuccess);
        if (std::lexicographical_compare(bobStart.begin() + 2, bobStart.end(), aliceStart.begin() + 2,
                                         aliceStart.end()))
            break;
    }
    auto restored = OTRSessionCreateFromData(serialize(*alive));
    ASSERT_TRUE(restored);

    Value::Data aliveReply;
    ASSERT_EQ(OTRSessionProcessPacket(*alive, bobStart, aliveReply), kOTRStatusSuccess);
    EXPECT_TRUE(aliveReply.empty());

    Value::Data reply;
    ASSERT_EQ(OTRSessionProcessPacket(**restored, bobStart, reply), kOTRStatusSuccess);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(relay(std::move(reply), **restored, *bobSession), 2);
    ASSERT_TRUE(OTRSessionIsReadyForMessages(**restored));
    ASSERT_TRUE(OTRSessionIsReadyForMessages(*bobSession));
    Value::Data out;
    ASSERT_EQ(expose(*bobSession, protect(**restored, bytes("after the restart")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("after the restart"));
}

TEST_F(OTRSessionTest, ASerializedSessionCarriesOnWhereItStopped) {
    // Mid-exchange: Alice's start is out, her session goes to storage and comes back.
    Value::Data start;
    ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusSuccess);
    auto restoredAlice = OTRSessionCreateFromData(serialize(*aliceSession));
    ASSERT_TRUE(restoredAlice);
    Value::Data reply;
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, start, reply), kOTRStatusSuccess);
    auto restoredBob = OTRSessionCreateFromData(serialize(*bobSession));
    ASSERT_TRUE(restoredBob);
    EXPECT_EQ(relay(std::move(reply), **restoredBob, **restoredAlice), 2);
    ASSERT_TRUE(OTRSessionIsReadyForMessages(**restoredBob));

    // Ready sessions keep their keys and their sequence numbers.
    Value::Data out;
    ASSERT_EQ(expose(**restoredBob, protect(**restoredAlice, bytes("one")), out), kOTRStatusSuccess);
    const Value::Data two = protect(**restoredAlice, bytes("two"));
    ASSERT_EQ(expose(**restoredBob, two, out), kOTRStatusSuccess);
    const Value::Data stored = serialize(**restoredBob);
    auto again = OTRSessionCreateFromData(stored);
    ASSERT_TRUE(again);
    EXPECT_EQ(serialize(**again), stored);
    EXPECT_EQ(expose(**again, two, out), kOTRStatusReplay);
    out.clear();
    ASSERT_EQ(expose(**again, protect(**restoredAlice, bytes("three")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("three"));
}

// What the stored form is asked for, step by step: a send past the reserved numbers before that
// message leaves, opened messages by the next save, nothing while neither moved. Restored, a
// sender goes on above every number it sent after the serialization that reserved them.
TEST_F(OTRSessionTest, TheStoredFormIsAskedForWhatARestartNeeds) {
    handshake();
    using Need = OTRSerializationNeed;
    EXPECT_EQ(OTRSessionSerializationNeed(*aliceSession), Need::None);
    Value::Data out;
    ASSERT_EQ(expose(*bobSession, protect(*aliceSession, bytes("one")), out), kOTRStatusSuccess);
    EXPECT_EQ(OTRSessionSerializationNeed(*aliceSession), Need::BeforeSending);
    EXPECT_EQ(OTRSessionSerializationNeed(*bobSession), Need::Soon);
    const Value::Data stored = serialize(*aliceSession);
    EXPECT_FALSE(serialize(*bobSession).empty());
    EXPECT_EQ(OTRSessionSerializationNeed(*aliceSession), Need::None);
    EXPECT_EQ(OTRSessionSerializationNeed(*bobSession), Need::None);

    // The reservation covers that many more messages; the one after it asks again.
    Value::Data last;
    for (std::uint64_t i = 0; i < kOTRSendSequenceReservation; ++i) {
        last = protect(*aliceSession, bytes("within"));
        ASSERT_EQ(OTRSessionSerializationNeed(*aliceSession), Need::None) << i;
    }
    ASSERT_EQ(expose(*bobSession, last, out), kOTRStatusSuccess);
    protect(*aliceSession, bytes("past"));
    EXPECT_EQ(OTRSessionSerializationNeed(*aliceSession), Need::BeforeSending);

    // Alice restored from the form stored after "one" sends above everything she sent since.
    auto restored = OTRSessionCreateFromData(stored);
    ASSERT_TRUE(restored);
    EXPECT_EQ(OTRSessionSerializationNeed(**restored), Need::None);
    out.clear();
    ASSERT_EQ(expose(*bobSession, protect(**restored, bytes("after")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("after"));
    EXPECT_EQ(OTRSessionSerializationNeed(**restored), Need::BeforeSending);
}

// A serialization names the protection class our identity has now, also after earlier ones.
TEST_F(OTRSessionTest, ASerializationFollowsTheIdentitysProtectionClass) {
    handshake();
    const Value::Data before = serialize(*aliceSession);
    ASSERT_TRUE(obrelle::updateProtectionClass(*alice, CredentialProtectionClass::WhenUnlocked));
    const Value::Data after = serialize(*aliceSession);
    EXPECT_NE(after, before);
    auto restored = OTRSessionCreateFromData(after);
    ASSERT_TRUE(restored);
    EXPECT_EQ(serialize(**restored), after);
    ASSERT_TRUE(obrelle::updateProtectionClass(*alice, CredentialProtectionClass::Always));
    EXPECT_EQ(serialize(*aliceSession), before);
}

// The link may deliver the exchange's last packet of either side twice: the repeat is answered with
// success and nothing, and the keys stay, also in a restored session.
TEST_F(OTRSessionTest, TheFinishedExchangesLastPacketsArrivingAgainChangeNothing) {
    Value::Data start, reply, confirm, none;
    ASSERT_EQ(OTRSessionAppendStartPacket(*aliceSession, start), kOTRStatusSuccess);
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, start, reply), kOTRStatusSuccess);
    EXPECT_FALSE(OTRSessionIsRepeatOfFinishedExchange(*aliceSession, reply));
    ASSERT_EQ(OTRSessionProcessPacket(*aliceSession, reply, confirm), kOTRStatusSuccess);
    ASSERT_EQ(OTRSessionProcessPacket(*bobSession, confirm, none), kOTRStatusSuccess);
    const Value::Data one = protect(*aliceSession, bytes("one"));
    Value::Data out;
    ASSERT_EQ(expose(*bobSession, one, out), kOTRStatusSuccess);

    auto restoredBob = OTRSessionCreateFromData(serialize(*bobSession));
    ASSERT_TRUE(restoredBob);
    struct Case {
        const char* name;
        Session* receiver;
        const Value::Data* packet;
    };
    for (const Case& c : {Case{"reply at the initiator", aliceSession.get(), &reply},
                          Case{"confirm at the responder", bobSession.get(), &confirm},
                          Case{"confirm at the restored responder", restoredBob->get(), &confirm}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(OTRSessionIsRepeatOfFinishedExchange(*c.receiver, *c.packet));
        const Value::Data before = serialize(*c.receiver);
        Value::Data answer{0x07};
        EXPECT_EQ(OTRSessionProcessPacket(*c.receiver, *c.packet, answer), kOTRStatusSuccess);
        EXPECT_EQ(answer, Value::Data{0x07});
        EXPECT_EQ(serialize(*c.receiver), before);
    }
    // The keys are those of the exchange, both ways.
    out.clear();
    ASSERT_EQ(expose(**restoredBob, protect(*aliceSession, bytes("two")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("two"));
    EXPECT_EQ(expose(**restoredBob, one, out), kOTRStatusReplay);
    out.clear();
    ASSERT_EQ(expose(*aliceSession, protect(**restoredBob, bytes("back")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("back"));

    // Anything else is refused as before: an altered confirm, a start's packet, and the old confirm
    // once a new exchange has replaced the keys it finished.
    Value::Data altered = confirm;
    altered.back() ^= 0x01;
    EXPECT_FALSE(OTRSessionIsRepeatOfFinishedExchange(*bobSession, altered));
    EXPECT_EQ(OTRSessionProcessPacket(*bobSession, altered, none), kOTRStatusParam);
    EXPECT_FALSE(OTRSessionIsRepeatOfFinishedExchange(*bobSession, start));
    Value::Data restart;
    ASSERT_EQ(OTRSessionAppendRestartPacket(*aliceSession, restart), kOTRStatusSuccess);
    EXPECT_EQ(relay(std::move(restart), *aliceSession, *bobSession), 3);
    EXPECT_FALSE(OTRSessionIsRepeatOfFinishedExchange(*bobSession, confirm));
    EXPECT_EQ(OTRSessionProcessPacket(*bobSession, confirm, none), kOTRStatusParam);
}

// Sessions stored before the finishing packet was kept are read: they only know no repeat.
TEST_F(OTRSessionTest, ASessionStoredWithoutItsFinishingPacketIsRead) {
    handshake();
    Value::Data stored = serialize(*bobSession);
    // Version 1: no finish fields after the keys.
    ASSERT_EQ(stored[4], 2);
    stored[4] = 1;
    stored.resize(stored.size() - 33);
    auto restored = OTRSessionCreateFromData(stored);
    ASSERT_TRUE(restored);
    Value::Data out;
    ASSERT_EQ(expose(**restored, protect(*aliceSession, bytes("m")), out), kOTRStatusSuccess);
    EXPECT_EQ(out, bytes("m"));
}

TEST_F(OTRSessionTest, DamagedSerializationsAreRefused) {
    handshake();
    const Value::Data stored = serialize(*bobSession);
    Value::Data longer = stored;
    longer.push_back(0);
    EXPECT_FALSE(OTRSessionCreateFromData(longer));
    for (std::size_t length = 0; length < stored.size(); length += 13)
        EXPECT_FALSE(OTRSessionCreateFromData(std::span(stored).first(length))) << length;
    Value::Data badVersion = stored;
    badVersion[4] = 3;
    EXPECT_FALSE(OTRSessionCreateFromData(badVersion));
    Value::Data badFlags = stored;
    badFlags[5] = 0xff;
    EXPECT_FALSE(OTRSessionCreateFromData(badFlags));
}

TEST(OTRSessionCreateTest, MissingIdentitiesAndUnknownFlagsAreRefused) {
    auto own = makeIdentity();
    auto peer = publicOf(makeIdentity());
    EXPECT_FALSE(OTRSessionCreate(nullptr, peer, kOTRSessionFlagsDaemon));
    EXPECT_FALSE(OTRSessionCreate(own, nullptr, kOTRSessionFlagsDaemon));
    EXPECT_FALSE(OTRSessionCreate(own, peer, 0x100));
    EXPECT_TRUE(OTRSessionCreate(own, peer, 0));
    EXPECT_EQ(kOTRSessionFlagsDaemon, 10u);
}

}  // namespace
}  // namespace svx::platform::otr
