#include <gtest/gtest.h>

#include <fstream>

#include "daemon/locallink/peers/utun_connection_test_support.h"
#include "platform/format.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

class SVXUTunConnectionAdmissionTest : public testing_support::UTunConnectionHarness {
  protected:
    Local transfer(std::uint32_t messageID, const std::string& path = "/nonexistent") {
        auto m = message("files", messageID);
        m->setCommand(245);
        m->setPayload(std::nullopt);
        m->setResourcePath(path);
        return m;
    }
    std::size_t piecesReceived() const {
        std::size_t pieces = 0;
        for (const auto& received : far->received)
            pieces += received->command() == kSVXSocketPairCommandResourceTransfer ? 1 : 0;
        return pieces;
    }
    std::set<std::string> denied() {
        std::set<std::string> topics;
        onQueue([&] { topics = connection->admissionDeniedTopics(); });
        return topics;
    }
};

// Only the default paired device's connection asks the traffic classes, and only once someone
// restricted them.
TEST_F(SVXUTunConnectionAdmissionTest, TheTrafficClassRuleHoldsOnlyOnTheDefaultPairedDevicesConnection) {
    struct Case {
        const char* name;
        bool defaultDevice;
        std::optional<std::set<std::string>> allowed;
        std::optional<std::vector<std::string>> serviceClasses;
        bool sent;
    };
    const std::vector<std::string> sync{"sync"}, voice{"voice"};
    const Case cases[] = {
        {"unrestricted", true, std::nullopt, std::nullopt, true},
        {"allowed class", true, std::set<std::string>{"sync"}, sync, true},
        {"other class", true, std::set<std::string>{"sync"}, voice, false},
        {"service without classes", true, std::set<std::string>{"sync"}, std::nullopt, false},
        {"nothing allowed", true, std::set<std::string>{}, sync, false},
        {"another device", false, std::set<std::string>{"sync"}, voice, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        allowedClasses = c.allowed;
        addService("t", c.serviceClasses);
        make(c.defaultDevice ? std::nullopt : std::optional<std::string>("U1"),
             c.defaultDevice ? kSVXDefaultPairedDeviceID : "W1");
        connect();
        const Local m = message("t", 1);
        send(m);
        dispatcher.runUntilIdle();
        EXPECT_EQ(inFlightIDs(), c.sent ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
        EXPECT_EQ(queuedIDs(), c.sent ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{1});
        EXPECT_EQ(m->deniedToSend(), !c.sent);
        EXPECT_EQ(log.contains("Message on service t not allowed!"), !c.sent);
    }
}

// A refused message waits, passed over, until the classes change; a drop ends every message of a
// topic no longer allowed with 20, queued or in flight, and keeps the others.
TEST_F(SVXUTunConnectionAdmissionTest, ARefusedTopicWaitsForNewClassesAndADropEndsItWith20) {
    addService("sync", std::vector<std::string>{"sync"});
    addService("voice", std::vector<std::string>{"voice"});
    addService("video", std::vector<std::string>{"video"});
    make();
    connect();
    send(message("sync", 1));
    send(message("voice", 2));
    dispatcher.runUntilIdle();
    ASSERT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 2}));

    allowedClasses = std::set<std::string>{"sync", "video"};
    send(message("voice", 3));
    send(message("video", 4));
    dispatcher.runUntilIdle();
    EXPECT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(queuedIDs(), std::vector<std::uint32_t>{3});

    onQueue([&] { connection->dropDisallowedMessages(); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions, (Codes{{2, 20}, {3, 20}}));
    EXPECT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 4}));
    EXPECT_TRUE(queuedIDs().empty());

    const Local waiting = message("voice", 5);
    send(waiting);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(waiting->deniedToSend());
    allowedClasses = std::set<std::string>{"sync", "voice"};
    onQueue([&] { connection->trafficClassesChanged(); });
    dispatcher.runUntilIdle();
    EXPECT_FALSE(waiting->deniedToSend());
    EXPECT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 4, 5}));
    EXPECT_EQ(far->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
}

// A message passes when it needs no version, when it needs 1 and the remote takes new services, or
// when the remote takes new services at a version at least its own; otherwise it ends with 23 and
// the dequeue goes on with the next one.
TEST_F(SVXUTunConnectionAdmissionTest, TheRemotesServiceVersionDecidesWhatItCanTake) {
    struct Case {
        std::uint32_t minimum;
        bool newService;
        std::uint16_t remoteVersion;
        bool passes;
    };
    const Case cases[] = {
        {0, false, 0, true}, {1, false, 5, false}, {1, true, 0, true},   {3, true, 5, true},
        {5, true, 5, true},  {6, true, 5, false},  {3, false, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minimum) + (c.newService ? " new" : " old") + " remote " +
                     std::to_string(c.remoteVersion));
        completions.clear();
        make();
        connect(c.newService ? SVXUTunConnection::kCapabilityNewService : 0, c.remoteVersion);
        const auto submittedBefore = metricsConnection->submissions().size();
        const Local m = message("t", 1);
        m->setMinCompatibilityVersion(c.minimum);
        send(m);
        send(message("t", 2));
        dispatcher.runUntilIdle();
        metrics.queue().sync([] {});
        EXPECT_EQ(completions, (c.passes ? Codes{} : Codes{{1, 23}}));
        EXPECT_EQ(far->dataSequenceNumbers(),
                  (c.passes ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{2}));
        std::vector<std::int64_t> deliveryErrors;
        const auto submissions = metricsConnection->submissions();
        for (std::size_t i = submittedBefore; i < submissions.size(); ++i)
            if (const auto& record = submissions[i].metric();
                record && record->field("deliveryError").asInt())
                deliveryErrors.push_back(*record->field("deliveryError").asInt());
        EXPECT_EQ(deliveryErrors, (c.passes ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{3}));
    }
}

// Every chunk of a transfer on the sync and default connections asks the budget service, with the
// message's own identifiers or else its service's; the urgent connection never asks.
TEST_F(SVXUTunConnectionAdmissionTest, EachChunkOfANonUrgentTransferAsksTheBudgetService) {
    platform::ScopedTestRoot root;
    const std::string path = (root.path() / "resource.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(9000, 'r');
    addService("files", std::nullopt, {"budget.files"});
    struct Case {
        std::int32_t priority;
        std::optional<std::vector<std::string>> override;
        std::size_t checks;
        std::vector<std::string> values;
    };
    const Case cases[] = {{300, std::nullopt, 0, {}},
                          {200, std::nullopt, 3, {"budget.files"}},
                          {100, std::vector<std::string>{"budget.own"}, 3, {"budget.own"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        admissionChecks.clear();
        make(std::nullopt, kSVXDefaultPairedDeviceID, c.priority);
        connect();
        const Local m = transfer(1, path);
        m->setVennicIdentifiersOverride(c.override);
        send(m);
        dispatcher.runUntilIdle();
        EXPECT_EQ(piecesReceived(), 3u);
        ASSERT_EQ(admissionChecks.size(), c.checks);
        for (const auto& check : admissionChecks) {
            EXPECT_EQ(check.values, c.values);
            EXPECT_EQ(check.priority, c.priority);
            EXPECT_EQ(check.logString, "dequeueMessages check for guid-1 1");
        }
    }
}

// A refusal holds the topic back while its newest queued message is a transfer; an allowed answer
// lets it go on. The answer comes after the window of pieces the first turn sent.
TEST_F(SVXUTunConnectionAdmissionTest, ARefusedTransferWaitsUntilTheBudgetServiceAllowsIt) {
    constexpr std::size_t kWindow = SVXUTunConnection::kResourceTransferWindow;
    constexpr std::size_t kPieces = kWindow + 3;
    platform::ScopedTestRoot root;
    const std::string path = (root.path() / "resource.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(kPieces * 4000 - 1000, 'r');
    make();
    connect();
    send(transfer(1, path));
    ASSERT_EQ(admissionChecks.size(), kWindow);
    onQueue([&] { admissionChecks.front().answer(false); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(denied(), std::set<std::string>{"files"});
    EXPECT_EQ(piecesReceived(), kWindow);
    send(message("files", 2));
    dispatcher.runUntilIdle();
    EXPECT_EQ(queuedIDs(), (std::vector<std::uint32_t>{1, 2}));

    // An answer for a topic that is not held back changes nothing and takes no turn.
    log.clear();
    onQueue([&] { connection->admissionPolicyChangedForTopic(std::string("other"), true); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("_dequeueMessage - "), 0u);
    EXPECT_EQ(piecesReceived(), kWindow);

    onQueue([&] { connection->admissionPolicyChangedForTopic(std::string("files"), true); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(denied().empty());
    EXPECT_EQ(piecesReceived(), kPieces);
    EXPECT_TRUE(queuedIDs().empty());
    EXPECT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(SVXUTunConnectionAdmissionTest, ARefusalCountsOnlyWhenTheTopicsNewestQueuedMessageIsATransfer) {
    struct Case {
        const char* name;
        std::vector<bool> queued;  // transfers (true) and plain messages of the topic, oldest first
        std::vector<std::pair<std::optional<std::string>, bool>> answers;
        std::set<std::string> denied;
    };
    const Case cases[] = {
        {"transfer", {true}, {{"files", false}}, {"files"}},
        {"plain after the transfer", {true, false}, {{"files", false}}, {}},
        {"transfer after a plain one", {false, true}, {{"files", false}}, {"files"}},
        {"nothing queued", {}, {{"files", false}}, {}},
        {"allowed again", {true}, {{"files", false}, {"files", true}}, {}},
        {"other topic allowed", {true}, {{"files", false}, {"other", true}}, {"files"}},
        {"empty topic clears", {true}, {{"files", false}, {"", false}}, {}},
        {"no topic clears", {true}, {{"files", false}, {std::nullopt, true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        std::uint32_t id = 0;
        for (const bool isTransfer : c.queued)
            send(isTransfer ? transfer(++id) : message("files", ++id));
        for (const auto& [topic, allowed] : c.answers)
            onQueue([&] { connection->admissionPolicyChangedForTopic(topic, allowed); });
        EXPECT_EQ(denied(), c.denied);
    }
}

// Cancelling takes out the queued messages of the topic whose GUID matches, in any case, without a
// completion; what is in flight stays.
TEST_F(SVXUTunConnectionAdmissionTest, CancellingIgnoresCaseAndLeavesInFlightMessages) {
    make();
    connect();
    send(message("a", 1, true));
    dispatcher.runUntilIdle();
    onQueue([&] { connection->setEnabled(false); });
    send(message("a", 2, true));
    send(message("b", 3));
    auto sameGUIDOtherTopic = message("b", 4);
    sameGUIDOtherTopic->setMessageUUID("guid-2");
    send(sameGUIDOtherTopic);
    ASSERT_EQ(queuedIDs(), (std::vector<std::uint32_t>{2, 3, 4}));

    onQueue([&] {
        connection->cancelMessageID("GUID-1", "a");
        connection->cancelMessageID("guid-3", "");
        connection->cancelMessageID("", "b");
        connection->cancelMessageID("Guid-2", "a");
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(queuedIDs(), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(inFlightIDs(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(log.count("Cancelling messages"), 1u);
    ASSERT_EQ(connection->fallbackMessages().size(), 1u);
    EXPECT_EQ(connection->fallbackMessages().front()->messageID(), 1u);
    EXPECT_TRUE(completions.empty());
}

// After a negotiation the session's in-flight messages go back to the head of the queue in their
// former order, ahead of what was queued later; a malformed token requeues nothing.
TEST_F(SVXUTunConnectionAdmissionTest, RequeueKeepsTheFormerOrderAheadOfLaterMessages) {
    struct Case {
        const char* token;
        std::vector<std::uint32_t> queued;
        std::vector<std::uint32_t> inFlight;
    };
    const Case cases[] = {
        {"svxotr-200-0", {1, 2, 3, 4}, {}}, {"svxotr-200-1", {4}, {1, 2, 3}}, {"b-200-0", {2, 4}, {1, 3}},
        {"b-200-1", {4}, {1, 2, 3}},        {"svxotr-200", {4}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        log.clear();
        make();
        connect();
        for (std::uint32_t id = 1; id <= 3; ++id)
            send(message(std::string(1, static_cast<char>('a' + id - 1)), id));
        dispatcher.runUntilIdle();
        ASSERT_EQ(inFlightIDs(), (std::vector<std::uint32_t>{1, 2, 3}));
        onQueue([&] { connection->setEnabled(false); });
        send(message("d", 4));
        onQueue([&] { connection->handleOTRNegotiationComplete(c.token); });
        EXPECT_EQ(queuedIDs(), c.queued);
        EXPECT_EQ(inFlightIDs(), c.inFlight);
        const bool malformed = std::string(c.token) == "svxotr-200";
        EXPECT_EQ(log.contains("_otrTokenToArray: invalid OTR token svxotr-200"), malformed);
        EXPECT_EQ(log.contains(platform::format("Requeued %d sending messages for %@.",
                                                static_cast<int>(c.queued.size() - 1), std::string(c.token))),
                  !malformed);
    }
}

}  // namespace
}  // namespace svx
