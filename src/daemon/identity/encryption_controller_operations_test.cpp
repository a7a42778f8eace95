// The encryption controller's operations with the real peer ID cache, key store and helpers: the
// identity queries go through a recording channel standing in for the identity servers, and a
// second device's helpers open what the controller protects (and protect what it opens).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/peer_id_query_test_support.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/client_data_keys.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using namespace testing_support;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Data kMyIdentity{0xC1, 0xC2};
constexpr const char* kMessaging = "com.orvale.tesmor";

// One completion's call, and where it ran.
struct Completion {
    std::optional<Data> token;
    std::int64_t type = -1;
    bool success = false;
    std::optional<Data> result;
    std::int32_t error = -1;
    bool onMain = false;
};

class EncryptionControllerTest : public ::testing::Test, protected QueryHarness {
  protected:
    EncryptionControllerTest() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        currentCertificate = kMyIdentity;
        peers.setQueryCollaborators(queryCollaborators());
        // The peer knows my key, so that it can check what I send it.
        peer.keys.storePublicKey(publishedKey(*me.current), kMeToken, kMeURI, kPeerURI, kTopic);
    }
    ~EncryptionControllerTest() override { platform::Log::setMinimumLevel(platform::LogLevel::Default); }

    SVXEncryptionController::Collaborators collaborators() {
        return {
            .peerIDManager = [this]() -> SVXPeerIDManager& { return peers; },
            .publicKeyStorage = [this]() -> SVXPublicKeyStorage& { return me.keys; },
            .encryptionHelpers = [this]() -> SVXEncryptionHelpers& { return me.helpers(); },
            .performOnMain =
                [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
            .identityClientInfoName = [] { return std::string(platform::SVXIdentityClientInfoNameString()); },
        };
    }
    SVXEncryptionCompletion recorder() {
        return [this](const std::optional<Data>& token, std::int64_t type, bool success,
                      const std::optional<Data>& result, std::int32_t error) {
            completions.push_back({token, type, success, result, error, platform::Queue::main().isCurrent()});
        };
    }
    void cachePeerKey(const std::string& service = kTopic) {
        me.keys.storePublicKey(publishedKey(*peer.current), kPeerToken, kPeerURI, kMeURI, service);
    }
    // The identity servers' answer to the query at `index`: the peer's device, with its public key
    // in the client data or not.
    void answerWithPeer(std::size_t index, bool withKey) {
        Value::Dict clientData;
        if (withKey)
            clientData[platform::SVXIdentityClientInfoName] = Value(publishedKey(*peer.current));
        Value::Dict results{
            {kPeerURI,
             Value(Value::Dict{{"identities", Value(Value::Array{queryIdentity(kPeerToken, clientData)})}})}};
        ASSERT_TRUE(channel->complete(index, Value::Dict{{"status", Value(0)}, {"results", Value(results)}},
                                      std::nullopt));
        dispatcher.runUntilIdle();
    }
    std::vector<std::string> queriedURIs(std::size_t index) const {
        std::vector<std::string> uris;
        auto message = std::static_pointer_cast<SVXIDQueryMessage>(channel->messages().at(index));
        for (const Value& uri : message->uris().value_or(Value::Array{}))
            uris.push_back(*uri.asString());
        return uris;
    }
    std::optional<Data> openAtPeer(const std::optional<Data>& sealed) {
        std::int32_t error = 0;
        return peer.helpers().decryptMessage(sealed, kMeURI, kPeerURI, kTopic, kMeToken,
                                             SVXEncryptionTypePublicPrivate, kPriority, &error);
    }
    std::optional<Data> sealAtPeer(const Data& plain) {
        std::int64_t type = SVXEncryptionTypePublicPrivate;
        std::int32_t error = 0;
        return peer.helpers().encryptMessage(plain, kMeURI, kPeerURI, kTopic, kMeToken, &type, kPriority,
                                             &error);
    }
    bool meHasPeerKey(const std::string& service = kTopic) {
        return me.keys.hasPublicKeyForToken(kPeerToken, kPeerURI, kMeURI, service);
    }
    std::vector<Data> peerTokens() const { return peers.peerTokensForURI(kPeerURI, kMeURI, kTopic); }

    platform::ScopedTestRoot root;
    Device me{root.path() / "me-hashes.db"};
    Device peer{root.path() / "peer-hashes.db"};
    SVXPeerIDManager peers{managerCollaborators()};
    SVXEncryptionController controller{collaborators()};
    std::vector<Completion> completions;
};

TEST_F(EncryptionControllerTest, EncryptionWithACachedKeyProtectsForThePeerWithoutAQuery) {
    cachePeerKey();
    controller.encryptMessageData(kPlain, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic, kPriority,
                                  recorder());
    EXPECT_THAT(completions, IsEmpty()) << "the work runs on the encryption queue";
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 0u);
    ASSERT_EQ(completions.size(), 1u);
    const Completion& done = completions[0];
    EXPECT_EQ(done.token, kPeerToken);
    EXPECT_EQ(done.type, SVXEncryptionTypePublicPrivate);
    EXPECT_TRUE(done.success);
    EXPECT_EQ(done.error, 0);
    EXPECT_TRUE(done.onMain);
    ASSERT_TRUE(done.result);
    EXPECT_NE(*done.result, kPlain);
    EXPECT_EQ(openAtPeer(done.result), kPlain);
}

TEST_F(EncryptionControllerTest, EncryptionWithoutAKeyQueriesTheDestinationAndStoresTheKeyItBrings) {
    controller.encryptMessageData(kPlain, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic, kPriority,
                                  recorder());
    dispatcher.runUntilIdle();
    ASSERT_EQ(channel->messageCount(), 1u);
    EXPECT_THAT(queriedURIs(0), ElementsAre(kPeerURI));
    EXPECT_THAT(completions, IsEmpty());

    answerWithPeer(0, /*withKey=*/true);
    EXPECT_TRUE(meHasPeerKey()) << "the client data's key reached the key store";
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].success);
    EXPECT_TRUE(completions[0].onMain);
    EXPECT_EQ(completions[0].error, 0);
    EXPECT_EQ(openAtPeer(completions[0].result), kPlain);
    EXPECT_THAT(peerTokens(), ElementsAre(kPeerToken)) << "a success flushes nothing";
}

// A query that brings the peer without its key still leads to the work, which fails; the peer's
// tokens are then forgotten, so the next send queries anew, but only for a caller who listens.
TEST_F(EncryptionControllerTest, AFailedEncryptionForgetsTheDestinationsTokensOnlyWithACompletion) {
    for (bool withCompletion : {true, false}) {
        SCOPED_TRACE(withCompletion);
        completions.clear();
        const std::size_t query = channel->messageCount();
        controller.encryptMessageData(kPlain, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic, kPriority,
                                      withCompletion ? recorder() : SVXEncryptionCompletion());
        dispatcher.runUntilIdle();
        ASSERT_EQ(channel->messageCount(), query + 1);
        answerWithPeer(query, /*withKey=*/false);
        EXPECT_FALSE(meHasPeerKey()) << "client data without the key stores nothing";
        if (withCompletion) {
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_FALSE(completions[0].success);
            EXPECT_EQ(completions[0].result, std::nullopt);
            EXPECT_EQ(completions[0].error, SVXEncryptionErrorTypePublicPrivateEncryptionFailed);
            EXPECT_THAT(peerTokens(), IsEmpty());
        } else {
            EXPECT_THAT(completions, IsEmpty());
            EXPECT_THAT(peerTokens(), ElementsAre(kPeerToken));
            peers.forgetPeerTokensForURI(kPeerURI, kMeURI, kTopic);
        }
    }
}

// The query cannot go without the local identity: the encryption fails with 600, the decryption
// with 601, each answered once with no data.
TEST_F(EncryptionControllerTest, AFailedQueryFailsTheRequestWith600Or601) {
    controller.encryptMessageData(kPlain, kMeURI, std::nullopt, kPeerURI, kPeerToken, kTopic, kPriority,
                                  recorder());
    controller.decryptMessageData(kPlain, kMeURI, std::nullopt, kPeerURI, kPeerToken, kTopic,
                                  SVXEncryptionTypePublicPrivate, kPriority, recorder());
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 0u);
    ASSERT_EQ(completions.size(), 2u);
    for (const Completion& done : completions) {
        EXPECT_EQ(done.token, kPeerToken);
        EXPECT_EQ(done.type, SVXEncryptionTypePublicPrivate);
        EXPECT_FALSE(done.success);
        EXPECT_EQ(done.result, std::nullopt);
    }
    EXPECT_EQ(completions[0].error, SVXEncryptionErrorTypeEncryptionQueryFailed);
    EXPECT_EQ(completions[1].error, SVXEncryptionErrorTypeDecryptionQueryFailed);
}

TEST_F(EncryptionControllerTest, DecryptionOpensWithTheCachedKeyOrAfterQueryingTheSender) {
    const Data sealed = *sealAtPeer(kPlain);
    // Cached: opened without a query.
    cachePeerKey();
    controller.decryptMessageData(sealed, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic,
                                  SVXEncryptionTypePublicPrivate, kPriority, recorder());
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 0u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].success);
    EXPECT_TRUE(completions[0].onMain);
    EXPECT_EQ(completions[0].result, kPlain);
    EXPECT_EQ(completions[0].error, 0);

    // Not cached: the sender's stale tokens go first, then its URI is queried (not for sending).
    me.keys.removePublicKeyForToken(kPeerToken, kPeerURI, kMeURI, kTopic);
    peers.setPeerTokensForURI(kPeerURI, kMeURI, kTopic, {Data{0x99}});
    const Data again = *sealAtPeer(kPlain);
    controller.decryptMessageData(again, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic,
                                  SVXEncryptionTypePublicPrivate, kPriority, recorder());
    dispatcher.runUntilIdle();
    EXPECT_THAT(peerTokens(), IsEmpty());
    ASSERT_EQ(channel->messageCount(), 1u);
    EXPECT_THAT(queriedURIs(0), ElementsAre(kPeerURI));
    answerWithPeer(0, /*withKey=*/true);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_TRUE(completions[1].success);
    EXPECT_EQ(completions[1].result, kPlain);
}

TEST_F(EncryptionControllerTest, DecryptionThatCannotOpenAnswersWithoutData) {
    cachePeerKey();
    const Data sealed = *sealAtPeer(kPlain);
    struct Case {
        const char* name;
        std::optional<Data> token;
        std::int64_t type;
        std::int32_t error;
        bool garbage = false;
    };
    const Case cases[] = {
        // This path never opens OTR.
        {"OTR", kPeerToken, SVXEncryptionTypeOTR, SVXEncryptionErrorTypeOTRDecryptionUnsupported},
        {"OTR without a sender token", std::nullopt, SVXEncryptionTypeOTR,
         SVXEncryptionErrorTypeOTRDecryptionUnsupported},
        // Nothing tells whose key the payload was meant to be checked with: refused, never handed
        // on as if it had been opened.
        {"public/private without a sender token", std::nullopt, SVXEncryptionTypePublicPrivate,
         SVXEncryptionErrorTypePublicPrivateDecryptionFailed},
        {"public/private with an empty sender token", Data(), SVXEncryptionTypePublicPrivate,
         SVXEncryptionErrorTypePublicPrivateDecryptionFailed},
        // With the key stored: bytes that do not open get the helpers' error.
        {"public/private bytes that do not open", kPeerToken, SVXEncryptionTypePublicPrivate,
         SVXEncryptionErrorTypePublicPrivateDecryptionFailed, /*garbage=*/true},
    };
    peers.setPeerTokensForURI(kPeerURI, kMeURI, kTopic, {kPeerToken});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        controller.decryptMessageData(c.garbage ? kPlain : sealed, kMeURI, kMyIdentity, kPeerURI, c.token,
                                      kTopic, c.type, kPriority, recorder());
        dispatcher.runUntilIdle();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].type, c.type);
        EXPECT_FALSE(completions[0].success);
        EXPECT_EQ(completions[0].result, std::nullopt);
        EXPECT_EQ(completions[0].error, c.error);
    }
    EXPECT_EQ(channel->messageCount(), 0u);
    EXPECT_THAT(peerTokens(), ElementsAre(kPeerToken)) << "a failed decryption flushes nothing";

    // Type 2 is the payload itself, answered before the call returns.
    completions.clear();
    controller.decryptMessageData(kPlain, kMeURI, kMyIdentity, kPeerURI, kPeerToken, kTopic,
                                  SVXEncryptionTypeNone, kPriority, recorder());
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].success);
    EXPECT_EQ(completions[0].result, kPlain);
    EXPECT_EQ(completions[0].type, SVXEncryptionTypeNone);
}

TEST_F(EncryptionControllerTest, PairedDeviceRequestsRunAtOnceAndSetTheirErrorSlot) {
    cachePeerKey(kTopic);
    struct Case {
        const char* name;
        std::optional<Data> token;
        std::string deviceID;
        std::int64_t type;
        bool result;
        std::int32_t error;
    };
    const Case cases[] = {
        {"none", kPeerToken, "", SVXEncryptionTypeNone, true, 0},
        {"nothing to protect for", std::nullopt, "", SVXEncryptionTypePublicPrivate, false,
         SVXEncryptionErrorTypeInvalidItemReference},
        {"unknown type", kPeerToken, "", 7, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t error = 99;
        std::int64_t type = c.type;
        EXPECT_EQ(
            controller.encryptMessageData(kPlain, c.token, &type, c.deviceID, kPriority, &error).has_value(),
            c.result);
        EXPECT_EQ(error, c.error);
        error = 99;
        EXPECT_EQ(
            controller.decryptMessageData(kPlain, c.token, c.type, c.deviceID, kPriority, &error).has_value(),
            c.result);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(dispatcher.runUntilIdle(), 0u) << "nothing left behind";
}

// The paired device by its ID alone: protected for its identity, opened with it, both at once.
TEST_F(EncryptionControllerTest, PairedDeviceRequestsProtectAndOpenWithThePairedIdentity) {
    me.pairedPublicIdentity = publicOf(*peer.classC);
    peer.pairedPublicIdentity = publicOf(*me.classC);
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    std::int32_t error = 99;
    const auto sealed = controller.encryptMessageData(kPlain, std::nullopt, &type, kSVXDefaultPairedDeviceID,
                                                      kPriority, &error);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(type, SVXEncryptionTypePublicPrivate);
    EXPECT_EQ(peer.helpers().decryptMessage(sealed, "", "", "", std::nullopt, "", kSVXDefaultPairedDeviceID,
                                            SVXEncryptionTypePublicPrivate, kPriority, &error),
              kPlain);

    type = SVXEncryptionTypePublicPrivate;
    const auto fromPeer = peer.helpers().encryptMessage(kPlain, "", "", "", std::nullopt, "",
                                                        kSVXDefaultPairedDeviceID, &type, kPriority, &error);
    ASSERT_TRUE(fromPeer);
    error = 99;
    EXPECT_EQ(controller.decryptMessageData(fromPeer, std::nullopt, SVXEncryptionTypePublicPrivate,
                                            kSVXDefaultPairedDeviceID, kPriority, &error),
              kPlain);
    EXPECT_EQ(error, 0);
    // Not the paired device's bytes: no payload, the helpers' error.
    EXPECT_EQ(controller.decryptMessageData(kPlain, std::nullopt, SVXEncryptionTypePublicPrivate,
                                            kSVXDefaultPairedDeviceID, kPriority, &error),
              std::nullopt);
    EXPECT_EQ(error, SVXEncryptionErrorTypePublicPrivateDecryptionFailed);
}

TEST_F(EncryptionControllerTest, OnlyAPurgeOfTheMessagingServiceRemovesTheStoredKey) {
    for (const char* service : {kTopic, kMessaging}) {
        cachePeerKey(service);
        peers.setPeerTokensForURI(kPeerURI, kMeURI, service, {kPeerToken});
        peers.forgetPeerTokensForURI(kPeerURI, kMeURI, service);
    }
    EXPECT_TRUE(meHasPeerKey(kTopic));
    EXPECT_FALSE(meHasPeerKey(kMessaging));

    // A controller that went took its registrations with it.
    { SVXEncryptionController other(collaborators()); }
    cachePeerKey(kMessaging);
    peers.setPeerTokensForURI(kPeerURI, kMeURI, kMessaging, {kPeerToken});
    peers.forgetPeerTokensForURI(kPeerURI, kMeURI, kMessaging);
    EXPECT_TRUE(meHasPeerKey(kMessaging));
}

// Each note writes the helpers' framed report of its direction, from the default queue.
TEST_F(EncryptionControllerTest, ErrorNotesWriteTheReportOfTheirDirectionAtTheDefaultPriority) {
    using Note =
        void (SVXEncryptionController::*)(const std::optional<Data>&, const std::string&, const std::string&,
                                          const std::string&, const std::optional<Data>&, std::int64_t);
    struct Case {
        const char* name;
        Note note;
        const char* report;
    };
    const Case cases[] = {
        {"decryption", &SVXEncryptionController::noteDecryptionErrorForToken, "Decryption Error"},
        {"encryption", &SVXEncryptionController::noteEncryptionErrorForToken, "Encryption Error"},
        {"remote decryption", &SVXEncryptionController::noteRemoteDecryptionErrorForToken,
         "Decryption Error"},
        {"remote encryption", &SVXEncryptionController::noteRemoteEncryptionErrorForToken,
         "Encryption Error"},
    };
    peers.setPeerTokensForURI(kPeerURI, kMeURI, kTopic, {kPeerToken});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        (controller.*c.note)(kPeerToken, kPeerURI, kMeURI, kTopic, kPlain, SVXEncryptionTypePublicPrivate);
        EXPECT_EQ(log.count(c.report), 1u);
        EXPECT_TRUE(log.contains("***Priority: 200"));
    }
    EXPECT_THAT(peerTokens(), ElementsAre(kPeerToken)) << "a note forgets no tokens";
}

}  // namespace
}  // namespace svx
