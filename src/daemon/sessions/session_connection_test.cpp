#include "daemon/sessions/session_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/session_connection_info.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/sendrik.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

// A self-signed certificate whose subject holds the given common names, in order.
Value::Data certificateWithCommonNames(const std::vector<std::string>& names) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    for (const auto& name : names)
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    Value::Data bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

class FixedIdentity : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> identity;
    std::optional<platform::PushIdentity> copyIdentity() override { return identity; }
};

// The scripted engine: records what it is asked, answers invite requests with `inviteAnswer`
// (on the queue it is given) and start requests with `startError`.
class ScriptedEngine : public platform::Sendrik {
  public:
    struct Start {
        std::int32_t callID;
        std::optional<Value::Dict> inviteData;
        bool isCaller;
        platform::VCCapabilities capabilities;
    };

    void setDelegate(std::weak_ptr<platform::SendrikDelegate> d) override { delegate = std::move(d); }
    std::int32_t initializeNewCall() override { return ++lastCallID; }
    void setPeerCN(const std::string& cn, std::int32_t callID) override {
        calls.push_back("setPeerCN " + cn + " " + std::to_string(callID));
    }
    void inviteDictionaryForCallID(std::int32_t callID, const std::optional<Value::Dict>& remote, double,
                                   InviteCompletion completion, platform::Queue& queue) override {
        calls.push_back("invite " + std::to_string(callID));
        remoteInvites.push_back(remote);
        queue.async([completion, answer = inviteAnswer, error = inviteError] { completion(answer, error); });
    }
    void setPeerProtocolVersion(std::uint32_t version, std::int32_t callID) override {
        calls.push_back("version " + std::to_string(version) + " " + std::to_string(callID));
    }
    bool startConnectionWithCallID(std::int32_t callID, const std::optional<Value::Dict>& inviteData,
                                   bool isCaller, const std::optional<Value::Dict>&, bool,
                                   const platform::VCCapabilities& capabilities,
                                   std::optional<platform::Error>& error) override {
        starts.push_back({callID, inviteData, isCaller, capabilities});
        error = startError;
        return !startError;
    }
    void stopCallID(std::int32_t callID) override { calls.push_back("stop " + std::to_string(callID)); }
    bool sendData(const Value::Data& data, std::int32_t callID, bool) override {
        sent.emplace_back(callID, data);
        return true;
    }
    std::uint32_t natType() const override { return 3; }

    // Reports a did-start on the engine's side.
    void reportStart(bool started, std::int32_t callID, std::optional<platform::Error> error = std::nullopt) {
        Value::Dict info{{platform::LvqDidStartParameter_CallID, Value(callID)},
                         {platform::LvqDidStartParameter_ConnType, Value(2)}};
        if (error)
            info[platform::LvqDidStartParameter_Error] = error->toValue();
        if (auto target = delegate.lock())
            target->conferenceDidStartSession(*this, started, info);
    }

    std::weak_ptr<platform::SendrikDelegate> delegate;
    std::int32_t lastCallID = 100;
    std::optional<Value::Dict> inviteAnswer =
        Value::Dict{{platform::SendrikInviteDataConnectionBlob, Value(Value::Data{0xC1})},
                    {platform::SendrikInviteDataSKEBlob, Value(Value::Data{0x5E})}};
    std::optional<platform::Error> inviteError;
    std::optional<platform::Error> startError;
    std::vector<std::string> calls;
    std::vector<std::optional<Value::Dict>> remoteInvites;
    std::vector<Start> starts;
    std::vector<std::pair<std::int32_t, Value::Data>> sent;
};

class RecordingDelegate : public SVXSessionConnectionDelegate {
  public:
    void connectionDidStart(SVXSessionConnection&, bool didStart,
                            const std::optional<platform::Error>& error) override {
        events.push_back(std::string("start ") + (didStart ? "yes" : "no") + (error ? " error" : ""));
    }
    void connectionDidStop(SVXSessionConnection&, const std::optional<platform::Error>&) override {
        events.push_back("stop");
    }
    void connectionReceivedData(SVXSessionConnection&, const Value::Data& data) override {
        events.push_back("data " + std::to_string(data.size()));
    }
    std::vector<std::string> events;
};

Value::Data peerArchive(std::optional<Value::Data> connectionData = Value::Data{0xA1},
                        std::optional<Value::Data> skeData = Value::Data{0xA2}) {
    return *SVXSessionConnection::archiveConnectionData(
        {.connectionData = std::move(connectionData), .skeData = std::move(skeData), .cn = "peer-cn"});
}

class SessionConnectionTest : public ::testing::Test {
  protected:
    SessionConnectionTest() {
        identity.identity = platform::PushIdentity{
            .privateKey = std::nullopt, .certificate = certificateWithCommonNames({"local-cn", "second"})};
        platform::Sendrik::setEngineClassForTesting([this] { return engine; });
        connection = SVXSessionConnection::create(nullptr, &identity);
        connection->setDelegate(delegate);
    }
    ~SessionConnectionTest() override {
        connection.reset();
        platform::Sendrik::setEngineClassForTesting(std::nullopt);
    }

    // Asks for this side's connection data and returns what the completion got.
    std::pair<std::optional<Value::Data>, std::optional<platform::Error>> createConnectionData() {
        std::optional<std::pair<std::optional<Value::Data>, std::optional<platform::Error>>> result;
        connection->createConnectionData(
            false, [&result](const auto& data, const auto& error) { result.emplace(data, error); });
        dispatcher.runUntilIdle();
        EXPECT_TRUE(result.has_value());
        return result.value_or(std::pair{std::nullopt, std::nullopt});
    }

    std::vector<std::int32_t> states() const {
        std::vector<std::int32_t> out;
        for (const auto& info : connection->connectionInfos())
            out.push_back(info->state());
        return out;
    }

    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    FixedIdentity identity;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SVXSessionConnection> connection;
};

TEST_F(SessionConnectionTest, TheAnsweringSideTakesThePeersDataFirstAndKeepsOneRecord) {
    connection->receivedRemoteConnectionData(peerArchive());
    dispatcher.runUntilIdle();
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateNew));

    auto [archive, error] = createConnectionData();
    EXPECT_FALSE(error);
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateCallOpened));
    const auto& info = *connection->connectionInfos().front();
    EXPECT_EQ(info.callID(), 101u);
    EXPECT_EQ(info.peerCN(), std::optional<std::string>("peer-cn"));
    EXPECT_EQ(info.localCN(), std::optional<std::string>("local-cn"));
    ASSERT_EQ(engine->remoteInvites.size(), 1u);
    EXPECT_EQ(engine->remoteInvites.front(),
              (Value::Dict{{platform::SendrikInviteDataConnectionBlob, Value(Value::Data{0xA1})},
                           {platform::SendrikInviteDataSKEBlob, Value(Value::Data{0xA2})}}));
    ASSERT_TRUE(archive);
    auto mine = SVXSessionConnection::unarchiveConnectionData(*archive);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->connectionData, (Value::Data{0xC1}));
    EXPECT_EQ(mine->skeData, (Value::Data{0x5E}));
    EXPECT_EQ(mine->cn, std::optional<std::string>("local-cn"));

    EXPECT_TRUE(connection->startConnectionAsInitiator(false, 2, {}));
    dispatcher.runUntilIdle();
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateConnecting));
    ASSERT_EQ(engine->starts.size(), 1u);
    EXPECT_EQ(engine->starts.front().callID, 101);
    EXPECT_FALSE(engine->starts.front().isCaller);
    EXPECT_EQ(engine->starts.front().inviteData, engine->remoteInvites.front());
    EXPECT_THAT(engine->calls,
                ElementsAre("setPeerCN peer-cn 101", "invite 101", "setPeerCN peer-cn 101", "version 1 101"));

    engine->reportStart(true, 101);
    dispatcher.runUntilIdle();
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateStarted));
    EXPECT_TRUE(connection->connectionActive());
    EXPECT_EQ(connection->callID(), 101);
    EXPECT_EQ(connection->connectionType(), 2);
    EXPECT_THAT(delegate->events, ElementsAre("start yes"));
}

TEST_F(SessionConnectionTest, TheInvitingSideOpensItsCallBeforeThePeersDataArrives) {
    // Audio stays off whatever is asked.
    connection->setAudioEnabled(true);
    connection->setMuted(true);
    EXPECT_FALSE(connection->getAudioEnabled());
    EXPECT_FALSE(connection->muted());

    createConnectionData();
    ASSERT_EQ(engine->remoteInvites.size(), 1u);
    EXPECT_FALSE(engine->remoteInvites.front());
    connection->receivedRemoteConnectionData(peerArchive());
    connection->startConnectionAsInitiator(true, 1, {});
    dispatcher.runUntilIdle();
    ASSERT_EQ(connection->connectionInfos().size(), 1u);
    EXPECT_EQ(connection->connectionInfos().front()->remoteICEData(), (Value::Data{0xA1}));
    ASSERT_EQ(engine->starts.size(), 1u);
    EXPECT_TRUE(engine->starts.front().isCaller);
    EXPECT_TRUE(engine->starts.front().capabilities.keyExchangeEnabled);
    EXPECT_TRUE(engine->starts.front().capabilities.dtlsEnabled);
    EXPECT_FALSE(engine->starts.front().capabilities.audioEnabled);
    EXPECT_FALSE(engine->starts.front().capabilities.videoEnabled);

    // Datagrams go on the call of the latest did-start report (none yet: call 0).
    connection->sendData({1, 2});
    engine->reportStart(true, 101);
    dispatcher.runUntilIdle();
    connection->sendData({3});
    connection->sendData({});
    dispatcher.runUntilIdle();
    ASSERT_EQ(engine->sent.size(), 2u);
    EXPECT_EQ(engine->sent[0].first, 0);
    EXPECT_EQ(engine->sent[1].first, 101);
    EXPECT_TRUE(log.contains("No data to send, bailing..."));

    connection->stopConnection();
    dispatcher.runUntilIdle();
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateFinished));
    EXPECT_EQ(engine->calls.back(), "stop 101");
}

TEST_F(SessionConnectionTest, PeerProtocolVersionsAboveOneGiveTheEngineOne) {
    for (auto [peer, engineVersion] : {std::pair{0u, 0}, {1u, 0}, {2u, 1}, {7u, 1}}) {
        engine->calls.clear();
        connection->receivedRemoteConnectionData(peerArchive());
        connection->startConnectionAsInitiator(false, peer, {});
        dispatcher.runUntilIdle();
        EXPECT_THAT(engine->calls,
                    ::testing::Contains(::testing::StartsWith("version " + std::to_string(engineVersion))))
            << peer;
    }
}

TEST_F(SessionConnectionTest, BestCallIDPrefersTheLastLiveCall) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, bool>> records;  // state, being handed off
        std::int32_t expected;
    };
    const Case cases[] = {
        {"finished, started, connecting", {{4, false}, {3, false}, {2, false}}, 3},
        {"a single finished call", {{4, false}}, 1},
        {"none", {}, 0},
        {"the live ones being handed off: the last not started", {{2, true}, {3, true}, {4, false}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = SVXSessionConnection::create(nullptr, &identity);
        std::uint32_t id = 0;
        for (auto [state, handedOff] : c.records) {
            fresh->receivedRemoteConnectionData(peerArchive());
            dispatcher.runUntilIdle();
            auto info = fresh->connectionInfos().back();
            info->setCallID(++id);
            info->setState(state);
            info->setIsBeingHandedOff(handedOff);
        }
        EXPECT_EQ(fresh->bestCallID(), c.expected);
    }
}

TEST_F(SessionConnectionTest, FailedStartsReachTheirCallbacks) {
    // A did-start that failed finishes the record and tells the delegate with the engine's error.
    createConnectionData();
    connection->startConnectionAsInitiator(true, 2, {});
    dispatcher.runUntilIdle();
    engine->reportStart(false, 101, platform::Error("EngineDomain", 7));
    engine->reportStart(true, 999);
    dispatcher.runUntilIdle();
    EXPECT_THAT(states(), ElementsAre(kSVXSessionConnectionInfoStateFinished));
    EXPECT_FALSE(connection->connectionActive());
    EXPECT_THAT(delegate->events, ElementsAre("start no error"));
    EXPECT_TRUE(log.contains("didStartSession returned a callID we do not recognize 999"));

    // With no call to start the engine is not asked; the error callback hears of it.
    std::vector<platform::Error> errors;
    auto collect = [&errors](const platform::Error& error) { errors.push_back(error); };
    const auto startsBefore = engine->starts.size();
    connection->startConnectionAsInitiator(true, 2, collect);
    dispatcher.runUntilIdle();
    EXPECT_EQ(engine->starts.size(), startsBefore);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain(), kSVXSessionConnectionErrorDomain);

    // An engine that refuses a start hands its error to the callback; the record waits in state 2.
    engine->startError = platform::Error("EngineDomain", 9);
    createConnectionData();
    connection->startConnectionAsInitiator(true, 2, collect);
    dispatcher.runUntilIdle();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].code(), 9);
    EXPECT_EQ(connection->connectionInfos().back()->state(), kSVXSessionConnectionInfoStateConnecting);
}

TEST_F(SessionConnectionTest, ConnectionDataAnswersOfTheEngine) {
    struct Case {
        const char* name;
        std::optional<Value::Data> peerConnection, peerSKE;  // peer data taken first, when any
        std::optional<Value::Dict> answer;
        bool error;
        bool warnsSKE;
        bool archive;
    };
    const Value blob(Value::Data{0xC1});
    const Case cases[] = {
        {"both blobs", std::nullopt, std::nullopt,
         Value::Dict{{platform::SendrikInviteDataConnectionBlob, blob},
                     {platform::SendrikInviteDataSKEBlob, blob}},
         false, false, true},
        {"no key-exchange blob", std::nullopt, std::nullopt,
         Value::Dict{{platform::SendrikInviteDataConnectionBlob, blob}}, false, true, true},
        {"no key-exchange blob for a peer that sent none", Value::Data{0xA1}, std::nullopt,
         Value::Dict{{platform::SendrikInviteDataConnectionBlob, blob}}, false, false, true},
        {"neither blob", std::nullopt, std::nullopt, Value::Dict{}, false, true, false},
        {"an engine error", std::nullopt, std::nullopt, std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto fresh = SVXSessionConnection::create(nullptr, &identity);
        std::swap(connection, fresh);
        if (c.peerConnection) {
            connection->receivedRemoteConnectionData(peerArchive(c.peerConnection, c.peerSKE));
            dispatcher.runUntilIdle();
        }
        engine->inviteAnswer = c.answer;
        engine->inviteError = c.error ? std::optional(platform::Error("EngineDomain", 3)) : std::nullopt;
        auto [archive, error] = createConnectionData();
        EXPECT_EQ(log.contains("skeData was nil"), c.warnsSKE);
        EXPECT_EQ(archive.has_value(), c.archive);
        EXPECT_EQ(error.has_value(), c.error);
        EXPECT_EQ(connection->connectionInfos().back()->isFinished(), c.error);
        std::swap(connection, fresh);
    }
}

TEST_F(SessionConnectionTest, PeerDataThatIsNoArchiveLeavesTheRecordsAlone) {
    connection->receivedRemoteConnectionData(peerArchive());
    dispatcher.runUntilIdle();
    const auto wrongKind = platform::plist::encodeBinary(
        Value(Value::Dict{{kSVXConnectionDataKey, Value("text")}, {kSVXConnectionDataCNKey, Value("x")}}));
    const auto notADictionary = platform::plist::encodeBinary(Value(Value::Array{Value(1)}));
    for (const Value::Data& bad : {Value::Data{0x00, 0x01}, wrongKind.value(), notADictionary.value()}) {
        connection->receivedRemoteConnectionData(bad);
        dispatcher.runUntilIdle();
    }
    ASSERT_EQ(connection->connectionInfos().size(), 1u);
    EXPECT_EQ(connection->connectionInfos().front()->remoteICEData(), (Value::Data{0xA1}));
    EXPECT_EQ(connection->connectionInfos().front()->peerCN(), std::optional<std::string>("peer-cn"));
    // An archive of one blob reads back the other as nothing.
    auto partial = SVXSessionConnection::unarchiveConnectionData(peerArchive(std::nullopt, Value::Data{9}));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->connectionData);
    EXPECT_FALSE(SVXSessionConnection::archiveConnectionData({.cn = "only-cn"}));
}

TEST_F(SessionConnectionTest, ReportsReachTheDelegateOnTheMainQueue) {
    createConnectionData();
    auto target = engine->delegate.lock();
    ASSERT_TRUE(target);
    target->conferenceDidReceiveData(*engine, {1, 2, 3}, 55);
    target->conferenceDidStopWithCallID(*engine, 101, std::nullopt);
    target->conferenceDidStopWithCallID(*engine, 7, std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_THAT(delegate->events, ElementsAre("data 3", "stop"));
    EXPECT_TRUE(log.contains("didStopWithCallID returned a callID we do not recognize 7"));
    EXPECT_EQ(connection->natType(), 3u);
}

TEST(SessionConnectionUnavailableEngineTest, EveryCallFailsWithAClearError) {
    platform::ManualDispatcher dispatcher;
    FixedIdentity identity;
    auto connection = SVXSessionConnection::create(nullptr, &identity);
    std::optional<platform::Error> dataError;
    connection->createConnectionData(true,
                                     [&dataError](const auto&, const auto& error) { dataError = error; });
    std::optional<platform::Error> startError;
    connection->startConnectionAsInitiator(true, 2,
                                           [&startError](const platform::Error& e) { startError = e; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(dataError);
    EXPECT_EQ(dataError->domain(), platform::kSendrikErrorDomain);
    // The failed request finished its record, so there is no call left to start.
    ASSERT_TRUE(startError);
}

TEST(SessionConnectionInfoTest, CommonNameOfThePushIdentity) {
    FixedIdentity identity;
    EXPECT_EQ(SVXPushIdentityCommonName(identity), std::nullopt);
    identity.identity = platform::PushIdentity{};
    EXPECT_EQ(SVXPushIdentityCommonName(identity), std::nullopt);
    identity.identity->certificate = Value::Data{0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(SVXPushIdentityCommonName(identity), std::nullopt);
    identity.identity->certificate = certificateWithCommonNames({});
    EXPECT_EQ(SVXPushIdentityCommonName(identity), std::nullopt);
    identity.identity->certificate = certificateWithCommonNames({"first", "second"});
    EXPECT_EQ(SVXPushIdentityCommonName(identity), std::optional<std::string>("first"));
}

TEST(SessionConnectionInfoTest, OutagesAreCountedWithinTheirIntervalAndOlderOnesDropped) {
    platform::ManualDispatcher dispatcher;
    SVXSessionConnectionInfo info(std::nullopt);
    EXPECT_EQ(info.numberOfOutagesSinceInterval(10), 0u);
    ASSERT_TRUE(info.remotePacketOutageTimes());
    EXPECT_TRUE(info.remotePacketOutageTimes()->empty());

    info.addRemotePacketOutage();
    EXPECT_EQ(info.numberOfOutagesSinceInterval(0), 1u);
    dispatcher.advance(5);
    info.addRemotePacketOutage();
    // The first is exactly 5 s old: counted with 5, dropped with less.
    EXPECT_EQ(info.numberOfOutagesSinceInterval(5), 2u);
    EXPECT_EQ(info.numberOfOutagesSinceInterval(4.5), 1u);
    EXPECT_EQ(info.remotePacketOutageTimes()->size(), 1u);

    EXPECT_THAT(
        info.description(),
        ::testing::EndsWith(":state = 0, isFinished = 0, isBeingHandedOff = 0, callID = 0, state = 0, "
                            "inviteNeedsDelivery = 0"));
}

}  // namespace
}  // namespace svx
