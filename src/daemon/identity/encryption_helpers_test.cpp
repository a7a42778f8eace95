#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/encryption_helpers_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_hash_store.h"
#include "platform/obrelle.h"
#include "platform/otr_session.h"
#include "platform/scoped_test_root.h"
#include "platform/weak_link.h"

namespace svx {
namespace {

using namespace testing_support;

// Me and a peer, each knowing the other's current key under its token.
struct Pair {
    explicit Pair(const std::filesystem::path& root)
        : me(root / "me-hashes.db"), peer(root / "peer-hashes.db") {
        introduce();
    }
    void introduce() {
        me.keys.storePublicKey(publishedKey(*peer.current), kPeerToken, kPeerURI, kMeURI, kTopic);
        peer.keys.storePublicKey(publishedKey(*me.current), kMeToken, kMeURI, kPeerURI, kTopic);
    }
    Device me;
    Device peer;
};

class EncryptionHelpersTest : public ::testing::Test {
  protected:
    EncryptionHelpersTest() { platform::Log::setMinimumLevel(platform::LogLevel::Fault); }
    ~EncryptionHelpersTest() override { platform::Log::setMinimumLevel(platform::LogLevel::Default); }

    // The peer protects `data` for me.
    std::optional<Data> fromPeer(const Data& data, std::int32_t* error = nullptr) {
        std::int64_t type = SVXEncryptionTypePublicPrivate;
        return peer.helpers().encryptMessage(data, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority,
                                             error);
    }
    std::optional<Data> openFromPeer(const std::optional<Data>& data, std::int32_t* error) {
        return me.helpers().decryptMessage(data, kPeerURI, kMeURI, kTopic, kPeerToken,
                                           SVXEncryptionTypePublicPrivate, kPriority, error);
    }
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;

    Pair pair{root.path()};
    Device& me = pair.me;
    Device& peer = pair.peer;
};

std::optional<Data> sealForMe(Device& from, const Data& data, std::int32_t* error) {
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    return from.helpers().encryptMessage(data, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority, error);
}
std::optional<Data> openAtMe(Device& to, const Data& data, std::int32_t* error) {
    return to.helpers().decryptMessage(data, kPeerURI, kMeURI, kTopic, kPeerToken,
                                       SVXEncryptionTypePublicPrivate, kPriority, error);
}

TEST_F(EncryptionHelpersTest, PublicPrivateRoundTripThenTheDuplicateOpensEmpty) {
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    std::int32_t error = 0;
    auto sealed =
        peer.helpers().encryptMessage(kPlain, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority, &error);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(type, SVXEncryptionTypePublicPrivate);
    EXPECT_EQ(error, 0);
    EXPECT_NE(*sealed, kPlain);

    EXPECT_EQ(openFromPeer(sealed, &error), kPlain);
    EXPECT_EQ(error, 0);
    // The same bytes again: success with nothing, and the slot left alone.
    error = 0;
    EXPECT_EQ(openFromPeer(sealed, &error), Data());
    EXPECT_EQ(error, 0);
    // A second protection of the same payload is another message.
    EXPECT_EQ(openFromPeer(fromPeer(kPlain), &error), kPlain);
}

TEST_F(EncryptionHelpersTest, ADuplicateRenewsTheHashsDate) {
    const Data sealed = *fromPeer(kPlain);
    std::int32_t error = 0;
    ASSERT_EQ(openFromPeer(sealed, &error), kPlain);
    const double day = 24 * 60 * 60;
    const double retention = static_cast<double>(platform::SVXMessageHashStore::kRetentionSeconds);
    // Seen again just before the hash would go: its date is renewed, so it is still a duplicate
    // well past the first retention.
    dispatcher.advance(retention - day);
    EXPECT_EQ(openFromPeer(sealed, &error), Data());
    dispatcher.advance(2 * day);
    EXPECT_EQ(openFromPeer(sealed, &error), Data());
    EXPECT_EQ(error, 0);
}

TEST_F(EncryptionHelpersTest, WrongOrMissingKeysFailWithTheirErrorValues) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> arrange;
        bool encrypt;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"peer key of another device",
         [](Pair& p) {
             p.me.keys.storePublicKey(publishedKey(*makeIdentity()), kPeerToken, kPeerURI, kMeURI, kTopic);
         },
         false, 200},
        {"no own identity to open", [](Pair& p) { p.me.current = nullptr; }, false, 200},
        {"no peer key to open",
         [](Pair& p) { p.me.keys.removePublicKeyForToken(kPeerToken, kPeerURI, kMeURI, kTopic); }, false,
         200},
        {"no peer key to seal",
         [](Pair& p) { p.peer.keys.removePublicKeyForToken(kMeToken, kMeURI, kPeerURI, kTopic); }, true, 201},
        {"no own identity to seal", [](Pair& p) { p.peer.current = nullptr; }, true, 201},
        {"sealing call missing",
         [](Pair& p) { p.peer.unbound.insert(platform::kObrSignAndProtectMessageSymbol); }, true, 201},
        {"opening call missing",
         [](Pair& p) { p.me.unbound.insert(platform::kObrVerifyAndExposeMessageSymbol); }, false, 200},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = root.path() / std::to_string(++n);
        std::filesystem::create_directories(dir);
        Pair p(dir);
        // Sealed before the case's change, and only for an opening: a call is bound once, on first use.
        const Data sealed = c.encrypt ? Data() : *sealForMe(p.peer, kPlain, nullptr);
        c.arrange(p);
        std::int32_t error = 0;
        EXPECT_EQ(c.encrypt ? sealForMe(p.peer, kPlain, &error) : openAtMe(p.me, sealed, &error),
                  std::nullopt);
        EXPECT_EQ(error, c.expected);
    }
}

TEST_F(EncryptionHelpersTest, ErrorSlotRules) {
    peer.keys.removePublicKeyForToken(kMeToken, kMeURI, kPeerURI, kTopic);
    // An encryption leaves a value already there.
    std::int32_t error = 7;
    EXPECT_EQ(fromPeer(kPlain, &error), std::nullopt);
    EXPECT_EQ(error, 7);
    // A null slot is allowed.
    EXPECT_EQ(fromPeer(kPlain, nullptr), std::nullopt);
    // A decryption always overwrites.
    error = 7;
    EXPECT_EQ(openFromPeer(Data{1, 2, 3}, &error), std::nullopt);
    EXPECT_EQ(error, 200);
    error = 7;
    EXPECT_EQ(openFromPeer(Data(), &error), std::nullopt);
    EXPECT_EQ(error, 500);
    EXPECT_EQ(openFromPeer(std::nullopt, nullptr), std::nullopt);

    // Empty data to seal: type 2, slot untouched.
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    error = 0;
    EXPECT_EQ(
        peer.helpers().encryptMessage(Data(), kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority, &error),
        std::nullopt);
    EXPECT_EQ(type, SVXEncryptionTypeNone);
    EXPECT_EQ(error, 0);
    // Type 2 or an unknown type seals nothing and keeps the type; type 2 opens as the input.
    for (std::int64_t given : {std::int64_t{2}, std::int64_t{9}}) {
        type = given;
        EXPECT_EQ(peer.helpers().encryptMessage(kPlain, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority,
                                                &error),
                  std::nullopt);
        EXPECT_EQ(type, given);
    }
    EXPECT_EQ(me.helpers().decryptMessage(kPlain, kPeerURI, kMeURI, kTopic, kPeerToken, 2, kPriority, &error),
              kPlain);
    error = 0;
    EXPECT_EQ(me.helpers().decryptMessage(kPlain, kPeerURI, kMeURI, kTopic, kPeerToken, 9, kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, 0);
}

TEST_F(EncryptionHelpersTest, OpensWithTheOldIdentityAfterARegeneration) {
    const Data sealed = *fromPeer(kPlain);
    me.old = me.current;
    me.current = makeIdentity();
    std::int32_t error = 0;
    EXPECT_EQ(openFromPeer(sealed, &error), kPlain);
    EXPECT_EQ(error, 0);
    // Neither identity fits: one retry only, then 200.
    const Data other = *fromPeer(kPlain);
    me.old = makeIdentity();
    EXPECT_EQ(openFromPeer(other, &error), std::nullopt);
    EXPECT_EQ(error, 200);
}

TEST_F(EncryptionHelpersTest, ABadPayloadGetsItsErrorNeverAnEmptySuccess) {
    // Not a protected message: no hash can be made, so it is opened and fails.
    std::int32_t error = 0;
    EXPECT_EQ(openFromPeer(Data{0xde, 0xad, 0xbe, 0xef}, &error), std::nullopt);
    EXPECT_EQ(error, 200);
    error = 0;
    EXPECT_EQ(openFromPeer(Data{0xde, 0xad, 0xbe, 0xef}, &error), std::nullopt);
    EXPECT_EQ(error, 200);

    // Without the hash call a good payload still opens (without the duplicate check).
    me.unbound.insert(platform::kObrCopyProtectedMsgHashSymbol);
    Device fresh{root.path() / "fresh.db"};
    fresh.unbound.insert(platform::kObrCopyProtectedMsgHashSymbol);
    fresh.current = me.current;
    fresh.keys.storePublicKey(publishedKey(*peer.current), kPeerToken, kPeerURI, kMeURI, kTopic);
    const Data sealed = *fromPeer(kPlain);
    EXPECT_EQ(
        fresh.helpers().decryptMessage(sealed, kPeerURI, kMeURI, kTopic, kPeerToken, 1, kPriority, &error),
        kPlain);
}

TEST_F(EncryptionHelpersTest, AFailedOpeningStillCountsTheBytesAsSeen) {
    const Data sealed = *fromPeer(kPlain);
    const obrelle::FullIdentityRef right = me.current;
    me.current = makeIdentity();
    std::int32_t error = 0;
    EXPECT_EQ(openFromPeer(sealed, &error), std::nullopt);
    EXPECT_EQ(error, 200);
    me.current = right;
    error = 0;
    EXPECT_EQ(openFromPeer(sealed, &error), Data());
    EXPECT_EQ(error, 0);
}

TEST_F(EncryptionHelpersTest, AMissingOwnDeviceKeyAsksForTheAccountsQueriesOncePerAttempt) {
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    std::int32_t error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        error = 0;
        EXPECT_EQ(peer.helpers().encryptMessage(kPlain, kMeURI, kPeerURI, kTopic, std::nullopt, "",
                                                "SOME-DEVICE", &type, kPriority, &error),
                  std::nullopt);
        EXPECT_EQ(error, 201);
    }
    EXPECT_EQ(peer.dependentQueries, 0);  // only on the main queue
    ASSERT_EQ(peer.mainWork.size(), 2u);
    for (auto& work : peer.mainWork)
        work();
    EXPECT_EQ(peer.dependentQueries, 2);
}

TEST_F(EncryptionHelpersTest, ThePairedDeviceIsSealedForWithTheClassIdentity) {
    // The paired device's identity comes from the OTR controller; the own one is the class's.
    peer.pairedPublicIdentity = publicOf(*me.classC);
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    std::int32_t error = 0;
    auto sealed = peer.helpers().encryptMessage(kPlain, kMeURI, kPeerURI, kTopic, std::nullopt, "",
                                                kSVXDefaultPairedDeviceID, &type, kPriority, &error);
    ASSERT_TRUE(sealed);
    me.pairedPublicIdentity = publicOf(*peer.classC);
    EXPECT_EQ(me.helpers().decryptMessage(sealed, kPeerURI, kMeURI, kTopic, std::nullopt, "",
                                          kSVXDefaultPairedDeviceID, 1, kPriority, &error),
              kPlain);
    EXPECT_EQ(error, 0);
}

TEST_F(EncryptionHelpersTest, ConcurrentFirstUsesBindEachCallOnce) {
    std::mutex lock;
    std::map<std::string, int> lookups;
    auto collaborators = peer.collaborators();
    auto lookup = collaborators.weakLinkSymbol;
    collaborators.weakLinkSymbol = [&](std::string_view library, std::string_view symbol) {
        {
            std::lock_guard guard(lock);
            ++lookups[std::string(symbol)];
        }
        return lookup(library, symbol);
    };
    SVXEncryptionHelpers helpers(collaborators);
    std::vector<std::thread> threads;
    std::atomic<int> sealed = 0;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            std::int64_t type = SVXEncryptionTypePublicPrivate;
            if (helpers.encryptMessage(kPlain, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority, nullptr))
                ++sealed;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(sealed, 4);
    EXPECT_EQ(lookups, (std::map<std::string, int>{{platform::kObrSignAndProtectMessageSymbol, 1}}));
}

// --- OTR ---

// Two sessions that went through the whole exchange.
std::pair<platform::otr::SessionRef, platform::otr::SessionRef> negotiatedSessions() {
    auto a = makeIdentity();
    auto b = makeIdentity();
    auto initiator = platform::otr::OTRSessionCreate(a, publicOf(*b), platform::otr::kOTRSessionFlagsDaemon);
    auto responder = platform::otr::OTRSessionCreate(b, publicOf(*a), platform::otr::kOTRSessionFlagsDaemon);
    EXPECT_TRUE(initiator && responder);
    Data packet;
    EXPECT_EQ(platform::otr::OTRSessionAppendStartPacket(**initiator, packet), 0);
    bool fromInitiator = true;
    for (int round = 0; round < 6 && !packet.empty(); ++round) {
        Data reply;
        auto& to = fromInitiator ? **responder : **initiator;
        EXPECT_EQ(platform::otr::OTRSessionProcessPacket(to, packet, reply), 0);
        packet = std::move(reply);
        fromInitiator = !fromInitiator;
    }
    EXPECT_TRUE(platform::otr::OTRSessionIsReadyForMessages(**initiator));
    EXPECT_TRUE(platform::otr::OTRSessionIsReadyForMessages(**responder));
    return {*initiator, *responder};
}

TEST_F(EncryptionHelpersTest, OTROverANegotiatedSession) {
    auto [mine, theirs] = negotiatedSessions();
    me.session = mine;
    peer.session = theirs;
    std::int64_t type = SVXEncryptionTypeOTR;
    std::int32_t error = 0;
    auto sealed = me.helpers().encryptMessage(kPlain, kPeerURI, kMeURI, kTopic, std::nullopt, kOTRToken, "",
                                              &type, kPriority, &error);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(type, SVXEncryptionTypeOTR);
    EXPECT_EQ(peer.helpers().decryptMessage(sealed, kMeURI, kPeerURI, kTopic, std::nullopt, kOTRToken, "", 0,
                                            kPriority, &error),
              kPlain);
    EXPECT_EQ(error, 0);
    // A replay is refused by the session: 100.
    EXPECT_EQ(peer.helpers().decryptMessage(sealed, kMeURI, kPeerURI, kTopic, std::nullopt, kOTRToken, "", 0,
                                            kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, 100);

    // No session for the token: 101 and 100.
    error = 0;
    EXPECT_EQ(me.helpers().encryptMessage(kPlain, kPeerURI, kMeURI, kTopic, std::nullopt, "other-200-0", "",
                                          &type, kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, 101);
    EXPECT_EQ(peer.helpers().decryptMessage(*sealed, kMeURI, kPeerURI, kTopic, std::nullopt, "other-200-0",
                                            "", 0, kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, 100);
}

TEST_F(EncryptionHelpersTest, AnUnboundOTRCallFails) {
    auto [mine, theirs] = negotiatedSessions();
    Device lacking{root.path() / "lacking.db"};
    lacking.session = mine;
    lacking.unbound.insert(platform::kOTRSessionSignAndProtectMessageSymbol);
    std::int64_t type = SVXEncryptionTypeOTR;
    std::int32_t error = 0;
    EXPECT_EQ(lacking.helpers().encryptMessage(kPlain, kPeerURI, kMeURI, kTopic, std::nullopt, kOTRToken, "",
                                               &type, kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, 101);
}

}  // namespace
}  // namespace svx
