#include "daemon/identity/peer_id_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/identity/bag_utilities.h"
#include "daemon/registration/server/id_query_message.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/peer_uri.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace svx {
namespace {

// ----- the peer cache -------------------------------------------------------------------------

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Data = Value::Data;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kService = "com.orvale.tesmor";
constexpr const char* kOtherService = "com.orvale.qev";
const Data kOwnToken{0xee, 0x01};

// One identity of a response; a missing value is left out.
Value identity(std::optional<Data> pushToken, std::optional<Data> sessionToken, std::optional<double> expires,
               std::optional<double> refresh,
               Value::Dict clientData = {{"public-message-identity-key", Value(Data{0x4b})}}) {
    Value::Dict out{{"client-data", Value(std::move(clientData))}};
    if (pushToken)
        out["push-token"] = Value(*pushToken);
    if (sessionToken)
        out["session-token"] = Value(*sessionToken);
    if (expires)
        out["session-token-expires-seconds"] = Value(*expires);
    if (refresh)
        out["session-token-refresh-seconds"] = Value(*refresh);
    return Value(std::move(out));
}

// "<0102>": a push token as the expectations below write it.
std::string hex(const Data& token) {
    std::string out = "<";
    for (std::uint8_t byte : token)
        out += platform::format("%02x", byte);
    return out + ">";
}

Value response(const std::string& uri, Value::Array identities) {
    return Value(Value::Dict{{uri, Value(Value::Dict{{"identities", Value(std::move(identities))}})}});
}

// A device that comes complete: push token {n}, session token {0x50, n}.
Value device(std::uint8_t n, double expires = 600, double refresh = 300) {
    return identity(Data{n}, Data{0x50, n}, expires, refresh);
}

class PeerCacheTest : public ::testing::Test {
  protected:
    PeerCacheTest() {
        m_manager = std::make_unique<SVXPeerIDManager>(SVXPeerIDManager::Collaborators{
            .preferences = [this]() -> platform::Preferences& { return preferences; },
            .messagingBag = messagingBag,
            .videoCallBag = videoCallBag,
            .pushToken = [this] { return ownToken; },
            .postRegistrationAlert =
                [this](bool force, std::string_view title, std::string_view text, std::int64_t sound) {
                    alerts.push_back(platform::format("%d|%s|%s|%lld", force ? 1 : 0, title, text,
                                                      static_cast<long long>(sound)));
                },
            .notificationCenter = &center,
            .systemMonitor = &monitor,
        });
    }

    SVXPeerIDManager& manager() { return *m_manager; }
    void setPreference(const char* key, Value value) {
        ASSERT_TRUE(preferences.setValue(key, value, "com.orvale.svx"));
    }
    bool store(const std::string& uri, Value::Array identities, const std::string& service = kService,
               const std::string& from = kFrom) {
        return manager().setIdentityInfo(response(uri, std::move(identities)), uri, from, service);
    }
    std::vector<Data> tokensOf(const std::string& uri, const std::string& from = kFrom) {
        return manager().peerTokensForURI(uri, from, kService);
    }
    // The session token the listing gives one device, and its dates.
    std::optional<Data> sessionOf(const std::string& uri, const Data& token,
                                  std::optional<platform::Date>* expires = nullptr,
                                  std::optional<platform::Date>* refresh = nullptr) {
        return manager().sessionTokenForURI(uri, token, kFrom, kService, expires, refresh, std::nullopt,
                                            true);
    }
    // No session token of any device ever reaches the log: tests use session tokens starting 0x50.
    void expectNoSessionTokenLogged() {
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("bytes = 0x50"), std::string::npos) << record.message;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::InMemoryPreferences preferences;
    std::shared_ptr<platform::InMemoryServerBag> messagingBag =
        std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::InMemoryServerBag> videoCallBag =
        std::make_shared<platform::InMemoryServerBag>();
    std::optional<Data> ownToken;
    std::vector<std::string> alerts;
    platform::NotificationCenter center;
    platform::SystemMonitor monitor;

  private:
    std::unique_ptr<SVXPeerIDManager> m_manager;
};

TEST_F(PeerCacheTest, ARecordHoldsTheCompleteDevicesInResponseOrderWithTheirDatesAndKeptClientData) {
    setPreference("SVXIDRefreshExpiry", Value(std::int64_t{0}));  // below 1: the response's own
    std::vector<std::string> updates;
    manager().addClientDataUpdateBlock(
        [&](const std::string& service, const Data& token, const std::string& uri, const std::string& from,
            const Value::Dict& clientData) {
            updates.push_back(
                platform::format("%@ %@ %@ %@ %zu", service, hex(token), uri, from, clientData.size()));
        },
        "watcher");
    const platform::Date now = platform::Clock::now();
    Value::Dict clientData{{"public-message-identity-key", Value(Data{0x4b})},
                           {"show-peer-errors", Value(std::int64_t{1})},
                           {"supports-keep-receipts", Value(std::int64_t{0})},
                           {"unknown-key", Value("dropped")}};
    ASSERT_TRUE(store(kPeer, {identity(Data{2}, Data{0x50, 2}, 600, 300, clientData), device(1, 900, 450)}));

    const auto record = manager().copyPeerRecord(kPeer, kFrom, kService);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("push-tokens"), Value(Value::Array{Value(Data{2}), Value(Data{1})}));
    EXPECT_EQ(record->at("session-tokens"), Value(Value::Array{Value(Data{0x50, 2}), Value(Data{0x50, 1})}));
    const auto at = [&](double seconds) {
        return Value(platform::Date{now.secondsSinceReferenceDate + seconds});
    };
    EXPECT_EQ(record->at("dates-expire"), Value(Value::Array{at(600), at(900)}));
    EXPECT_EQ(record->at("dates-refresh"), Value(Value::Array{at(300), at(450)}));
    clientData.erase("unknown-key");
    EXPECT_EQ(record->at("client-data"),
              Value(Value::Array{Value(clientData),
                                 Value(Value::Dict{{"public-message-identity-key", Value(Data{0x4b})}})}));
    EXPECT_THAT(updates,
                ElementsAre("com.orvale.tesmor <02> mailto:peer@example.com mailto:me@example.com 3",
                            "com.orvale.tesmor <01> mailto:peer@example.com mailto:me@example.com 1"));
    EXPECT_TRUE(manager().shouldShowPeerErrorsFor(kPeer, {2}, kFrom, kService));
    EXPECT_FALSE(manager().shouldShowPeerErrorsFor(kPeer, {1}, kFrom, kService));
    EXPECT_FALSE(manager().hasProperty("supports-keep-receipts", kPeer, {2}, kFrom, kService));
    EXPECT_FALSE(manager().hasProperty("show-peer-errors", kPeer, {9}, kFrom, kService));
    EXPECT_TRUE(log.contains("** No show-peer-errors value found for peer token: <1 bytes>"));

    // Lookups normalise the asked URI; the pair is (service, from-URI).
    EXPECT_THAT(tokensOf("  MAILTO:Peer@Example.com "), ElementsAre(Data{2}, Data{1}));
    EXPECT_THAT(manager().peerTokensForURI(kPeer, kFrom, kOtherService), IsEmpty());
    EXPECT_THAT(manager().peerTokensForURI(kPeer, "tel:+15550100", kService), IsEmpty());

    // A preference of 1 or more replaces every refresh time.
    setPreference("SVXIDRefreshExpiry", Value(std::int64_t{30}));
    ASSERT_TRUE(store(kPeer, {device(3, 600, 300)}));
    std::optional<platform::Date> expires, refresh;
    EXPECT_EQ(sessionOf(kPeer, {3}, &expires, &refresh), (Data{0x50, 3}));
    EXPECT_EQ(refresh, (platform::Date{now.secondsSinceReferenceDate + 30}));
    EXPECT_EQ(expires, (platform::Date{now.secondsSinceReferenceDate + 600}));
    expectNoSessionTokenLogged();
}

// Identities that cannot be used are skipped; a response of nothing usable keeps the old record.
TEST_F(PeerCacheTest, SkippedIdentitiesLeaveTheOldRecordWhenNothingUsableCame) {
    const Value::Dict noPublicKey{{"show-peer-errors", Value(std::int64_t{1})}};
    Value::Dict textExpiry = *identity(Data{7}, Data{0x50, 7}, std::nullopt, 300).asDict();
    textExpiry["session-token-expires-seconds"] = Value("600");
    struct Case {
        const char* name;
        Value identity;
        const char* service;
        bool stored;
        const char* logLine;
    };
    const Case cases[] = {
        {"no session token", identity(Data{7}, std::nullopt, 600, 300), kService, false, nullptr},
        {"no expiry", identity(Data{7}, Data{0x50, 7}, std::nullopt, 300), kService, false, nullptr},
        {"no refresh", identity(Data{7}, Data{0x50, 7}, 600, std::nullopt), kService, false, nullptr},
        {"no push token", identity(std::nullopt, Data{0x50, 7}, 600, 300), kService, false,
         "   No known push token found, ignoring"},
        {"text messaging without public key", identity(Data{7}, Data{0x50, 7}, 600, 300, noPublicKey),
         kService, false,
         "   No known quillo public key found for token, skipping this identity: {length = 1, bytes = 0x07}"},
        {"other service without public key", identity(Data{7}, Data{0x50, 7}, 600, 300, noPublicKey),
         "COM.orvale.qev", true, "   No known public key found for token: {length = 1, bytes = 0x07}"},
        {"expiry not a number", Value(textExpiry), kService, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        manager().clearCache();
        ASSERT_TRUE(store(kPeer, {device(1)}, c.service));
        EXPECT_EQ(store(kPeer, {c.identity}, c.service), c.stored);
        EXPECT_THAT(manager().peerTokensForURI(kPeer, kFrom, c.service),
                    ElementsAre(c.stored ? Data{7} : Data{1}));
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
    // Nothing for the URI in the response, or no identities: NO, nothing changes.
    EXPECT_FALSE(manager().setIdentityInfo(response("mailto:else@x", {device(2)}), kPeer, kFrom, kService));
    EXPECT_FALSE(store(kPeer, {}));
    EXPECT_FALSE(manager().setIdentityInfo(Value("junk"), kPeer, kFrom, kService));
    expectNoSessionTokenLogged();
}

TEST_F(PeerCacheTest, AResponseWhileAPairHoldsMoreThan600RecordsPurgesThePairFirst) {
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(store(platform::format("mailto:p%d@x", i), {device(1)}));
    ASSERT_TRUE(store(kPeer, {device(2)}, kOtherService));
    // 600 held: no purge.
    ASSERT_TRUE(store("mailto:p600@x", {device(1)}));
    EXPECT_FALSE(log.contains("Purging peer ID map now, all subsequent queries will hit the server"));
    EXPECT_THAT(tokensOf("mailto:p0@x"), ElementsAre(Data{1}));

    // 601 held: the pair is emptied before the new record goes in; other pairs keep theirs.
    ASSERT_TRUE(store(kPeer, {device(3)}));
    EXPECT_TRUE(log.contains("Purging peer ID map now, all subsequent queries will hit the server"));
    for (const char* gone : {"mailto:p0@x", "mailto:p300@x", "mailto:p600@x"})
        EXPECT_THAT(tokensOf(gone), IsEmpty()) << gone;
    EXPECT_THAT(tokensOf(kPeer), ElementsAre(Data{3}));
    EXPECT_EQ(manager().activeURIsFromURI(kFrom, kService), std::vector<std::string>{kPeer});
    EXPECT_THAT(manager().peerTokensForURI(kPeer, kFrom, kOtherService), ElementsAre(Data{2}));
}

TEST_F(PeerCacheTest, OneExpiredSessionTokenHidesTheWholeURIUntilItIsQueriedAgain) {
    ASSERT_TRUE(store(kPeer, {device(1, 10, 5), device(2, 100, 50)}));
    ASSERT_TRUE(manager().hasPeerTokensForURI(kPeer, kFrom, kService));
    dispatcher.advance(10);

    EXPECT_THAT(tokensOf(kPeer), IsEmpty());
    EXPECT_FALSE(manager().hasPeerTokensForURI(kPeer, kFrom, kService));
    EXPECT_FALSE(manager().hasPeerTokensForURIs({"mailto:none@x", kPeer}, kFrom, kService) &&
                 manager().hasPeerTokensForURIs({kPeer}, kFrom, kService));
    EXPECT_FALSE(sessionOf(kPeer, {2}));
    EXPECT_TRUE(log.contains(
        "** At least one session token expired for: mailto:peer@example.com, need to get new ones"));
    const Value::Dict listing = manager().sessionTokensForURIs({kPeer}, kFrom, kService, std::nullopt, true);
    EXPECT_EQ(listing.at(kPeer)["push-tokens"], Value(Value::Array{}));
    // Still active: one of its sessions holds. The record stays until replaced or forgotten.
    EXPECT_EQ(manager().activeURIsFromURI(kFrom, kService), std::vector<std::string>{kPeer});
    EXPECT_DOUBLE_EQ(manager().timeToCacheURI(kPeer, kFrom, kService, 1), 0);

    ASSERT_TRUE(store(kPeer, {device(2, 100, 50)}));
    EXPECT_THAT(tokensOf(kPeer), ElementsAre(Data{2}));
    EXPECT_TRUE(manager().hasPeerTokensForURI(kPeer, kFrom, kService));
    EXPECT_DOUBLE_EQ(manager().timeToCacheURI(kPeer, kFrom, kService, 1), 100);
    // Empty URIs and lists have tokens; a URI with no record has none.
    EXPECT_TRUE(manager().hasPeerTokensForURI("", kFrom, kService));
    EXPECT_TRUE(manager().hasPeerTokensForURIs({}, kFrom, kService));
    EXPECT_FALSE(manager().hasPeerTokensForURI("mailto:none@x", kFrom, kService));
    // A token URI asks for its one device.
    EXPECT_TRUE(manager().hasPeerTokensForURI(platform::SVXTokenURIForToken({2}, kPeer), kFrom, kService));
    EXPECT_FALSE(manager().hasPeerTokensForURI(platform::SVXTokenURIForToken({1}, kPeer), kFrom, kService));
}

// A passed refresh date asks for one refresh query of every URI of the listing, and only when the
// listing names the identity to sign it with; the tokens are still handed out meanwhile.
TEST_F(PeerCacheTest, AListingPastARefreshDateStartsOneRefreshQueryWhenGivenAnIdentity) {
    const std::string other = "tel:+15550100";
    ASSERT_TRUE(store(kPeer, {device(1, 600, 5)}));
    ASSERT_TRUE(store(other, {device(2, 600, 500)}));
    dispatcher.advance(5);

    const std::vector<std::string> uris{platform::SVXTokenURIForToken({2}, other), kPeer};
    auto channel = std::make_shared<platform::RecordingMessageDelivery>();
    manager().setQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
        .makeQueryMessage = &SVXMakeIDQueryMessage,
        .responseIdentities = &SVXIDQueryMessageResponseIdentities,
        .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
        .makeQueryChannel = [channel] { return channel; },
    });
    auto listing = manager().sessionTokensForURIs(uris, kFrom, kService, std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 0u);
    EXPECT_EQ(listing.at(kPeer)["session-tokens"], Value(Value::Array{Value(Data{0x50, 1})}));
    EXPECT_EQ(listing.at(other)["session-tokens"], Value(Value::Array{Value(Data{0x50, 2})}));

    listing = manager().sessionTokensForURIs(uris, kFrom, kService, Data{0xce}, false);
    EXPECT_EQ(listing.at(kPeer)["push-tokens"], Value(Value::Array{Value(Data{1})}));
    dispatcher.runUntilIdle();
    // A refresh asks for every URI although each has tokens, signed with the listing's identity.
    ASSERT_EQ(channel->messageCount(), 1u);
    const auto& request = *channel->messages()[0];
    EXPECT_EQ(request.IDCertificate(), Data{0xce});
    EXPECT_EQ(*request.messageBody(),
              (Value::Dict{{"uris", Value(Value::Array{Value(other), Value(std::string(kPeer))})}}));
    // A device the record does not hold has no session token, whatever the other positions hold.
    EXPECT_FALSE(sessionOf(kPeer, {2}));
    expectNoSessionTokenLogged();
}

TEST_F(PeerCacheTest, TheOwnDevicesTokenIsLeftOutOfTheFromURIsPeerTokensButKeptWhenAskedFor) {
    ownToken = kOwnToken;
    ASSERT_TRUE(store(kFrom, {identity(kOwnToken, Data{0x50, 0xee}, 600, 300), device(1), device(1)}));

    EXPECT_THAT(tokensOf(kFrom), ElementsAre(Data{1}));
    EXPECT_THAT(tokensOf("MAILTO:me@example.com"), ElementsAre(Data{1}));
    const auto withSelf = manager().sessionTokensForURIs({kFrom}, kFrom, kService, std::nullopt, true);
    EXPECT_EQ(withSelf.at(kFrom)["push-tokens"],
              Value(Value::Array{Value(kOwnToken), Value(Data{1}), Value(Data{1})}));
    const auto withoutSelf = manager().sessionTokensForURIs({kFrom}, kFrom, kService, std::nullopt, false);
    EXPECT_EQ(withoutSelf.at(kFrom)["push-tokens"], Value(Value::Array{Value(Data{1})}));
    EXPECT_EQ(withoutSelf.at(kFrom)["session-tokens"], Value(Value::Array{Value(Data{0x50, 1})}));
    // A URI given twice, once as a token URI, shares one entry.
    const auto twice = manager().sessionTokensForURIs(
        {kFrom, platform::SVXTokenURIForToken(kOwnToken, kFrom)}, kFrom, kService, std::nullopt, true);
    EXPECT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.at(kFrom)["push-tokens"].asArray()->size(), 4u);
    // Another peer's record keeps every device, whatever this device's token is.
    ASSERT_TRUE(store(kPeer, {identity(kOwnToken, Data{0x50, 0xee}, 600, 300)}));
    EXPECT_THAT(tokensOf(kPeer), ElementsAre(kOwnToken));
}

TEST_F(PeerCacheTest, DisasterModeTokensComeFromTheFromURIsOwnResponseAreCappedAtFiveAndOutliveClearCache) {
    // The last complete identity of a response for the from-URI itself.
    ASSERT_TRUE(store(kFrom, {device(1), device(2), identity(Data{3}, std::nullopt, 600, 300)}));
    ASSERT_TRUE(store(kPeer, {device(4)}));
    setPreference("ForceSelfTokens", Value(true));
    EXPECT_EQ(sessionOf(kPeer, {4}), (Data{0x50, 2}));
    EXPECT_TRUE(log.contains("***** Forcing self tokens mode *****"));

    // The mode from the video-call bag, and the token kept across clearCache().
    setPreference("ForceSelfTokens", Value(false));
    videoCallBag->setObject("vc-disaster-sender-self-tokens", Value(std::int64_t{1}));
    manager().clearCache();
    ASSERT_TRUE(store(kPeer, {device(4)}));
    std::optional<platform::Date> expires, refresh;
    EXPECT_EQ(sessionOf(kPeer, {4}, &expires, &refresh), (Data{0x50, 2}));
    // The listing carries the disaster mode token with the dates of the device's position.
    EXPECT_EQ(expires, (platform::Date{platform::Clock::now().secondsSinceReferenceDate + 600}));
    EXPECT_EQ(refresh, (platform::Date{platform::Clock::now().secondsSinceReferenceDate + 300}));
    videoCallBag->setObject("vc-disaster-sender-self-tokens", Value(std::int64_t{0}));
    EXPECT_EQ(sessionOf(kPeer, {4}), (Data{0x50, 4}));

    // Five from-URIs at most: a sixth pushes one out, a held one is replaced in place.
    for (int i = 0; i < 4; ++i) {
        const std::string from = platform::format("mailto:own%d@x", i);
        ASSERT_TRUE(store(from, {device(static_cast<std::uint8_t>(10 + i))}, kService, from));
    }
    ASSERT_TRUE(store(kFrom, {device(9)}));
    videoCallBag->setObject("vc-disaster-sender-self-tokens", Value(std::int64_t{1}));
    int held = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string from = i < 4 ? platform::format("mailto:own%d@x", i) : std::string(kFrom);
        ASSERT_TRUE(store(kPeer, {device(4)}, kService, from));
        const auto token =
            manager().sessionTokenForURI(kPeer, {4}, from, kService, nullptr, nullptr, std::nullopt, true);
        held += token != Data{0x50, 4};
    }
    EXPECT_EQ(held, 5);
    const std::string sixth = "mailto:own5@x";
    videoCallBag->setObject("vc-disaster-sender-self-tokens", Value(std::int64_t{0}));
    ASSERT_TRUE(store(sixth, {device(20)}, kService, sixth));
    ASSERT_TRUE(store(kPeer, {device(4)}, kService, sixth));
    videoCallBag->setObject("vc-disaster-sender-self-tokens", Value(std::int64_t{1}));
    held = 0;
    for (const std::string from :
         {"mailto:own0@x", "mailto:own1@x", "mailto:own2@x", "mailto:own3@x", kFrom, "mailto:own5@x"}) {
        const auto token =
            manager().sessionTokenForURI(kPeer, {4}, from, kService, nullptr, nullptr, std::nullopt, true);
        ASSERT_TRUE(token) << from;
        held += *token != Data{0x50, 4};
    }
    EXPECT_EQ(held, 5);
    expectNoSessionTokenLogged();
}

TEST_F(PeerCacheTest, InSelfTokenModeNothingIsForgottenFlushedOrPurged) {
    ASSERT_TRUE(store(kPeer, {device(1)}));
    std::vector<std::string> purged;
    manager().addPurgeClientDataBlock(
        [&](const std::string&, const Data& token, const std::string& uri, const std::string&) {
            purged.push_back(platform::format("%@ %@", hex(token), uri));
        },
        "watcher");
    setPreference("ForceSelfTokens", Value(true));
    manager().forgetSessionTokensForURI(kPeer, kFrom, kService);
    manager().forgetSessionTokensForURIs({kPeer}, kFrom, kService);
    manager().forgetPeerTokensForURI(kPeer, kFrom, kService);
    manager().notePeerToken({9}, kPeer, kFrom, kService);
    for (int i = 0; i < 601; ++i)
        ASSERT_TRUE(store(platform::format("mailto:p%d@x", i), {device(1)}));
    ASSERT_TRUE(store("mailto:last@x", {device(1)}));
    EXPECT_EQ(log.count("Not forgetting tokens, we're in debilitated mode"), 3u);
    EXPECT_TRUE(log.contains("Not flushing tokens, we're in debilitated mode"));
    EXPECT_FALSE(log.contains("Purging peer ID map now"));
    EXPECT_THAT(purged, IsEmpty());
    EXPECT_THAT(tokensOf(kPeer), ElementsAre(Data{1}));
    EXPECT_THAT(tokensOf("mailto:p0@x"), ElementsAre(Data{1}));

    // Out of the mode: forgetting tells the purge blocks of each valid device, the URI as given.
    setPreference("ForceSelfTokens", Value(false));
    manager().forgetPeerTokensForURI("Mailto:Peer@example.com", kFrom, kService);
    EXPECT_THAT(purged, ElementsAre("<01> Mailto:Peer@example.com"));
    EXPECT_THAT(tokensOf(kPeer), IsEmpty());
    // A sender's token we know is kept; one we do not flushes the peer, expired devices too.
    ASSERT_TRUE(store(kPeer, {device(1), device(2)}));
    manager().notePeerToken({2}, kPeer, kFrom, kService);
    EXPECT_TRUE(log.contains("  => Good to go, we have it"));
    manager().notePeerToken({9}, kPeer, kFrom, kService);
    EXPECT_TRUE(log.contains("  => We don't have it - clearing that peer's map"));
    EXPECT_THAT(purged, ElementsAre("<01> Mailto:Peer@example.com", "<01> mailto:peer@example.com",
                                    "<02> mailto:peer@example.com"));
    EXPECT_THAT(tokensOf(kPeer), IsEmpty());
    manager().removePurgeClientDataBlockForToken("watcher");
    manager().addPurgeClientDataBlock(nullptr, "watcher");
    manager().addPurgeClientDataBlock([](auto&&...) {}, "");
    manager().addClientDataUpdateBlock(nullptr, "watcher");
    manager().removeClientDataUpdateBlockForToken("");
    for (const char* line :
         {"Empty purge client data block for token: watcher", "Empty token for purge client data block",
          "Empty client data update block for token: watcher",
          "Empty token for removing client data update block"})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(PeerCacheTest, DebilitatedModeIsAnnouncedWhenALoadedBagChangesIt) {
    EXPECT_TRUE(monitor.isActive());
    EXPECT_TRUE(monitor.watchesDataProtectionLockState());
    EXPECT_FALSE(manager().isServerBackoffModeActive());
    center.post(platform::SVXServerBagFinishedLoadingNotification);
    dispatcher.runUntilIdle();
    EXPECT_THAT(alerts, IsEmpty());

    videoCallBag->setInDebilitatedMode(true);
    EXPECT_TRUE(manager().isServerBackoffModeActive());
    center.post(platform::SVXServerBagFinishedLoadingNotification);
    center.post(platform::SVXServerBagFinishedLoadingNotification);
    dispatcher.runUntilIdle();
    EXPECT_THAT(alerts,
                ElementsAre("0|quillo Debilitated Mode|quillo server has entered debilitated mode.|1073"));
    EXPECT_TRUE(log.contains("Bag loaded notification! Is in backoff mode changed to YES"));

    videoCallBag->setInDebilitatedMode(false);
    setPreference("DebiliatedMode", Value(true));
    center.post(platform::SVXServerBagFinishedLoadingNotification);
    dispatcher.runUntilIdle();
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(log.contains("***** Forcing debiliated mode *****"));
    setPreference("DebiliatedMode", Value(false));
    center.post(platform::SVXServerBagFinishedLoadingNotification);
    dispatcher.runUntilIdle();
    EXPECT_THAT(alerts.back(), "0|quillo Debilitated Mode|quillo server has left debilitated mode.|1073");
}

TEST_F(PeerCacheTest, CacheTimesOfStatusesFallBackFromTheServiceKeyToTheGeneralKeyToDefaults) {
    struct Case {
        const char* name;
        Value::Dict bag;
        std::uint32_t status;
        double seconds;
    };
    const Case cases[] = {
        {"negative default", {}, 2, 120},
        {"unknown default", {}, 0, 60},
        {"unknown for any status but 1 and 2", {}, 7, 60},
        {"service key", {{"md-peer-lookup-negative-cache-time-com.orvale.tesmor", Value(40.5)}}, 2, 40.5},
        {"zero service value falls back",
         {{"md-peer-lookup-negative-cache-time-com.orvale.tesmor", Value(std::int64_t{0})},
          {"md-peer-lookup-negative-cache-time", Value(std::int64_t{90})}},
         2,
         90},
        {"general key", {{"md-peer-lookup-unknown-cache-time", Value(std::int64_t{15})}}, 0, 15},
        {"not a number", {{"md-peer-lookup-unknown-cache-time", Value("15")}}, 0, 60},
        {"negative value", {{"md-peer-lookup-negative-cache-time", Value(std::int64_t{-5})}}, 2, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bag = std::make_shared<platform::InMemoryServerBag>();
        for (const auto& [key, value] : c.bag)
            bag->setObject(key, value);
        EXPECT_DOUBLE_EQ(SVXBagUtilities::timeToCacheResultsForIDStatus(c.status, kService, bag.get()),
                         c.seconds);
        messagingBag->clearKeysRead();
        for (const auto& [key, value] : c.bag)
            messagingBag->setObject(key, value);
        EXPECT_DOUBLE_EQ(manager().timeToCacheURI(kPeer, kFrom, kService, c.status), c.seconds);
        for (const auto& [key, value] : c.bag)
            messagingBag->removeObject(key);
    }
    // Without a service only the general key is read.
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    EXPECT_DOUBLE_EQ(SVXBagUtilities::timeToCacheNegativeResultsForService("", bag.get()), 120);
    EXPECT_THAT(bag->keysRead(), ElementsAre("md-peer-lookup-negative-cache-time"));
}
}  // namespace
}  // namespace svx
