#include "daemon/delivery/account_remote_send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;
using testing_support::Data;
using testing_support::URIs;

constexpr Date kNow{1000.0};

SVXSendParameters baseParameters(std::optional<std::int64_t> command) {
    SVXSendParameters p;
    p.command = command;
    p.fromID = "mailto:me@example.com";
    p.destinations = {"mailto:you@example.com"};
    return p;
}

TEST(AccountRemoteSend, TheBagSwitchesAServiceOff) {
    platform::InMemoryServerBag bag;
    EXPECT_FALSE(SVXDAccountSend::isServiceDisabledByBag(&bag, "com.orvale.svc"));
    EXPECT_FALSE(SVXDAccountSend::isServiceDisabledByBag(nullptr, "com.orvale.svc"));
    struct Case {
        Value value;
        bool disabled;
    };
    for (const auto& c :
         {Case{Value(1), true}, Case{Value(0), false}, Case{Value(-3), false}, Case{Value("1"), false}}) {
        bag.setObject("service-disable-com.orvale.svc", c.value);
        EXPECT_EQ(SVXDAccountSend::isServiceDisabledByBag(&bag, "com.orvale.svc"), c.disabled);
        EXPECT_FALSE(SVXDAccountSend::isServiceDisabledByBag(&bag, "com.orvale.other"));
    }
}

TEST(AccountRemoteSend, ReliabilityRulesAndAck) {
    struct Case {
        const char* name;
        std::int64_t command;
        std::int64_t priority;
        bool wantsResponse;
        bool fireAndForget;
        std::optional<double> expiresIn;
        bool expectWantsResponse;
        bool expectFireAndForget;
        bool expectNoAck;
    };
    const Case cases[] = {
        {"urgent 227 comes to want a response", 227, 300, false, false, std::nullopt, true, false, false},
        {"urgent fire-and-forget keeps its choice", 250, 300, false, true, std::nullopt, false, true, true},
        {"242 about to expire turns fire-and-forget", 242, 200, false, false, 3.0, false, true, true},
        {"242 about to expire keeps its response", 242, 200, true, false, 3.0, true, false, false},
        {"response clears fire-and-forget", 243, 200, true, true, std::nullopt, true, false, false},
        {"243 far from expiry, no response", 243, 200, false, false, 5.0, false, false, true},
        {"other commands are left alone", 100, 300, false, false, 1.0, false, false, false},
        {"other commands never get ack", 228, 200, false, true, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = baseParameters(c.command);
        p.priority = c.priority;
        p.wantsResponse = c.wantsResponse;
        p.fireAndForget = c.fireAndForget;
        if (c.expiresIn)
            p.expirationDate = Date{kNow.secondsSinceReferenceDate + *c.expiresIn};
        const auto dictionary =
            SVXDAccountSend::remoteMessageDictionary(p, std::nullopt, std::nullopt, std::nullopt, kNow);
        EXPECT_EQ(p.wantsResponse, c.expectWantsResponse);
        EXPECT_EQ(p.fireAndForget, c.expectFireAndForget);
        const auto ack = dictionary.find(kSVXAckKey);
        EXPECT_EQ(ack != dictionary.end(), c.expectNoAck);
        if (ack != dictionary.end()) {
            EXPECT_EQ(ack->second.asInt(), 0);
        }
        EXPECT_EQ(dictionary.at(SVXCommandKey).asInt(), c.command);
    }
}

TEST(AccountRemoteSend, OptionKeysAndMessageUUID) {
    auto p = baseParameters(std::nullopt);
    p.wantsDeliveryStatus = true;
    p.deliveryStatusContext = Value("ctx");
    p.expectsPeerResponse = true;
    p.peerResponseIdentifier = "01234567-89AB-CDEF-0123-456789ABCDEF";
    p.wantsAppAck = true;
    const auto d = SVXDAccountSend::remoteMessageDictionary(p, Value::Data{9}, std::nullopt,
                                                            std::string("adhoc.svc"), kNow);
    EXPECT_FALSE(d.contains(SVXCommandKey));
    EXPECT_EQ(d.at(SVXWantsDeliveryStatusKey).asBool(), true);
    EXPECT_EQ(d.at(SVXDeliveryStatusContextKey), Value("ctx"));
    EXPECT_EQ(d.at(SVXExpectsPeerResponseKey).asBool(), true);
    ASSERT_TRUE(d.at(SVXPeerResponseIdentifierKey).asData());
    EXPECT_EQ(d.at(SVXPeerResponseIdentifierKey).asData()->size(), 16u);
    EXPECT_EQ(d.at(SVXWantsAppAckKey).asBool(), true);
    EXPECT_EQ(d.at(SVXAdHocServiceKey), Value("adhoc.svc"));
    ASSERT_TRUE(p.messageUUID);
    EXPECT_EQ(p.messageUUID->size(), 16u);

    // A given UUID is kept; an identifier that does not parse and a context without status go.
    auto q = baseParameters(227);
    q.messageUUID = Value::Data(16, 7);
    q.peerResponseIdentifier = "not a uuid";
    q.deliveryStatusContext = Value("ctx");
    const auto e =
        SVXDAccountSend::remoteMessageDictionary(q, std::nullopt, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(q.messageUUID, Value::Data(16, 7));
    EXPECT_FALSE(e.contains(SVXPeerResponseIdentifierKey));
    EXPECT_FALSE(e.contains(SVXDeliveryStatusContextKey));
    EXPECT_FALSE(e.contains(SVXPayloadKey));
}

TEST(AccountRemoteSend, TopLevelDictionaryOverridesAndSendsNoPayload) {
    auto p = baseParameters(227);
    p.useDictAsTopLevel = true;
    p.message = Value::Dict{{SVXCommandKey, Value(5)}, {"x", Value("y")}};
    const auto d = SVXDAccountSend::remoteMessageDictionary(
        p, Value::Data{1, 2}, SVXProtobuf(Value::Data{3}, 1), std::nullopt, kNow);
    EXPECT_EQ(d.at(SVXCommandKey).asInt(), 5);
    EXPECT_EQ(d.at("x"), Value("y"));
    EXPECT_FALSE(d.contains(SVXPayloadKey));
    EXPECT_FALSE(d.contains(SVXBulkedPayloadKey));
}

TEST(AccountRemoteSend, BulkCarriesTheMessageMapLastAndIsNeverEncrypted) {
    const Value::Array bulk(40, Value(Value::Dict{{"k", Value("repeated value repeated value")}}));
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        auto p = baseParameters(100);
        p.bulkedPayload = bulk;
        p.message = Value::Dict{{"last", Value(1)}};
        p.compressPayload = compress;
        p.encryptPayload = true;
        platform::CapturedLog log;
        const auto d =
            SVXDAccountSend::remoteMessageDictionary(p, Value::Data{1}, std::nullopt, std::nullopt, kNow);
        EXPECT_TRUE(log.contains("Cannot use encryption with bulked payloads!"));
        EXPECT_EQ(d.at(SVXIsBulkedPayloadKey).asBool(), true);
        EXPECT_FALSE(d.contains(SVXPayloadKey));
        EXPECT_FALSE(p.dataToEncrypt);
        Value::Data bytes = *d.at(SVXBulkedPayloadKey).asData();
        if (compress) {
            const auto plain = platform::VroCopyGunzippedData(bytes);
            ASSERT_TRUE(plain);  // forty copies compress: the gzip is kept
            EXPECT_LT(bytes.size(), plain->size());
            bytes = *plain;
        }
        const auto decoded = platform::ZqwDecodeArray(bytes);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->size(), bulk.size() + 1);
        EXPECT_EQ(decoded->back(), Value(Value::Dict{{"last", Value(1)}}));
    }
    // An empty message map adds nothing.
    auto p = baseParameters(100);
    p.bulkedPayload = bulk;
    p.message = Value::Dict{};
    const auto d =
        SVXDAccountSend::remoteMessageDictionary(p, std::nullopt, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(platform::ZqwDecodeArray(*d.at(SVXBulkedPayloadKey).asData())->size(), bulk.size());
}

TEST(AccountRemoteSend, CompressedProtobufTravelsUncompressedThenGzippedWhole) {
    const Value::Data body(2000, 'p');
    const SVXProtobuf local(*platform::VroCopyGzippedData(body), 12, false, true);
    auto p = baseParameters(243);
    p.compressed = true;
    p.compressPayload = true;
    const auto d =
        SVXDAccountSend::remoteMessageDictionary(p, Value::Data{1, 2, 3}, local, std::nullopt, kNow);
    const auto gz = d.at(SVXPayloadKey).asData();
    ASSERT_TRUE(gz);
    const auto encoded = platform::VroCopyGunzippedData(*gz);
    ASSERT_TRUE(encoded);
    const auto map = platform::ZqwDecodeDictionary(*encoded);
    ASSERT_TRUE(map);
    const auto remote = SVXProtobuf::initWithDictionary(*map);
    EXPECT_EQ(remote.data(), body);
    EXPECT_FALSE(remote.isCompressed());
    EXPECT_EQ(remote.type(), 12);
}

TEST(AccountRemoteSend, GzipKeptOnlyWhenStrictlyShorter) {
    // Few incompressible bytes grow under gzip: sent as they are; a long run shrinks: gzipped.
    const SVXProtobuf tiny(Value::Data{0x13, 0x99}, 1);
    auto p = baseParameters(243);
    p.compressPayload = true;
    auto d = SVXDAccountSend::remoteMessageDictionary(p, std::nullopt, tiny, std::nullopt, kNow);
    EXPECT_EQ(*d.at(SVXPayloadKey).asData(), *platform::ZqwEncodeDictionary(tiny.dictionaryRepresentation()));

    const SVXProtobuf big(Value::Data(4000, 0), 1);
    auto q = baseParameters(243);
    d = SVXDAccountSend::remoteMessageDictionary(q, std::nullopt, big, std::nullopt, kNow);
    EXPECT_EQ(*d.at(SVXPayloadKey).asData(), *platform::ZqwEncodeDictionary(big.dictionaryRepresentation()))
        << "without compression asked, nothing is gzipped";
    q.compressPayload = true;
    d = SVXDAccountSend::remoteMessageDictionary(q, std::nullopt, big, std::nullopt, kNow);
    EXPECT_EQ(platform::VroCopyGunzippedData(*d.at(SVXPayloadKey).asData()),
              platform::ZqwEncodeDictionary(big.dictionaryRepresentation()));
}

TEST(AccountRemoteSend, EncryptedPayloadStaysOutOfTheMapAndOffTheLog) {
    const Value::Data secret{'s', 'e', 'c', 'r', 'e', 't', '-', 'b', 'o', 'd', 'y'};
    auto p = baseParameters(100);
    p.encryptPayload = true;
    platform::CapturedLog log;
    const auto d = SVXDAccountSend::remoteMessageDictionary(p, secret, std::nullopt, std::nullopt, kNow);
    EXPECT_FALSE(d.contains(SVXPayloadKey));
    EXPECT_EQ(p.dataToEncrypt, secret);
    EXPECT_TRUE(log.contains("Setting SVX payload to be encrypted."));
    EXPECT_FALSE(log.contains("secret-body"));

    // A payload to encrypt already set is replaced by the payload, with a warning; without a
    // payload it is kept.
    auto q = baseParameters(100);
    q.encryptPayload = true;
    q.dataToEncrypt = Value::Data{1};
    SVXDAccountSend::remoteMessageDictionary(q, Value::Data{2}, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(q.dataToEncrypt, Value::Data{2});
    EXPECT_TRUE(log.contains("Using incompatible combination of wantsEncryptedPayload and dataToEncrypt!"));
    auto r = baseParameters(100);
    r.encryptPayload = true;
    r.dataToEncrypt = Value::Data{1};
    SVXDAccountSend::remoteMessageDictionary(r, std::nullopt, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(r.dataToEncrypt, Value::Data{1});
}

// ----- the whole remote send, through the real delivery controller and fan-out ----------------

// One report of the send's completion.
struct Report {
    std::int64_t result = -1;
    std::optional<platform::Error> error;
    bool lastCall = false;
};

class RemoteSendTest : public testing_support::FanOutTest {
  protected:
    RemoteSendTest() {
        platform::Preferences::setSharedForTesting(sharedPreferences);
        env->allEnabled = true;
        collaborators.deliveryController = &controller;
        collaborators.messagingBag = bag;
        collaborators.primaryAccountForAdHocAccount = [this](const std::shared_ptr<SVXDAccount>&) {
            return primary;
        };
        primary = makeAccount("PRIMARY", accounttest::makeServiceWithTopic(testing_support::kService,
                                                                           "com.orvale.tesmor.topic"));
    }
    ~RemoteSendTest() override { platform::Preferences::setSharedForTesting(nullptr); }

    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID,
                                             std::shared_ptr<SVXDService> service, Value::Dict extra = {}) {
        SVXOrvaleRegistration::Fields fields;
        fields.registrationCert = testing_support::kIdentity;
        fields.uris = {testing_support::kFrom};
        return testing_support::makeSendAccount(env, uniqueID, SVXAccountTypePhoneNumber, std::move(service),
                                                std::move(fields), std::move(extra));
    }
    // An ad-hoc type 5 account riding on the primary account's service name.
    std::shared_ptr<SVXDAccount> makeAdHocAccount(bool named) {
        Value::Dict properties{{SVXServicePropertyAdHocServiceType, Value(5)}};
        if (named)
            properties[SVXServicePropertyServiceName] = Value("Adhoc Name");
        return makeAccount("ADHOC-" + std::to_string(++adHocCount),
                           accounttest::makeServiceWithTopic("com.orvale.adhoc", "com.orvale.adhoc.topic",
                                                             std::move(properties)),
                           {{kSVXServiceDefaultsPrimaryServiceNameKey, Value(testing_support::kService)}});
    }
    SVXSendParameters parameters() {
        SVXSendParameters p;
        p.command = 100;
        p.fromID = testing_support::kFrom;
        p.destinations = {testing_support::kPeer};
        return p;
    }
    void send(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters p, bool withWillSend = false,
              bool withCompletion = true) {
        SVXDAccountSend::SendWillSendBlock willSend;
        if (withWillSend)
            willSend = [this](const URIs& s, const URIs& f, const SVXRegistrationPropertyMap& properties) {
                ++willSendCalls;
                sent = s;
                filtered = f;
                propertyMap = properties;
            };
        SVXDAccountSend::SendCompletionBlock completion;
        if (withCompletion)
            completion = [this](std::int64_t result, const std::optional<platform::Error>& error, bool last) {
                sendReports.push_back({result, error, last});
            };
        SVXDAccountSend::sendRemotelyWithSendParameters(account, std::move(p), payload, std::nullopt,
                                                        std::move(willSend), std::move(completion),
                                                        collaborators);
        dispatcher.runUntilIdle();
    }
    std::vector<std::pair<std::int64_t, bool>> sendReportCodes() const {
        std::vector<std::pair<std::int64_t, bool>> out;
        for (const auto& r : sendReports)
            out.emplace_back(r.result, r.lastCall);
        return out;
    }
    // Neither the payload nor a value of the message map reaches the log.
    void expectNoContentLogged() {
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find("payload-bytes"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("map-value"), std::string::npos) << record.message;
        }
    }

    const Value::Data payload{'p', 'a', 'y', 'l', 'o', 'a', 'd', '-', 'b', 'y', 't', 'e', 's'};
    std::shared_ptr<platform::InMemoryPreferences> sharedPreferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    SVXDAccountSend::SendCollaborators collaborators;
    std::shared_ptr<SVXDAccount> primary;
    std::vector<Report> sendReports;
    int willSendCalls = 0;
    int adHocCount = 0;
    URIs sent, filtered;
    SVXRegistrationPropertyMap propertyMap;
};

TEST_F(RemoteSendTest, ADisabledServiceOrAMissingSenderSendsNothing) {
    cache(testing_support::kPeer, {1});
    bag->setObject("service-disable-com.orvale.tesmor", Value(1));
    send(primary, parameters());
    EXPECT_EQ(push.messageCount(), 0u);
    EXPECT_TRUE(sendReports.empty());
    EXPECT_TRUE(log.contains("Server has disabled service: com.orvale.tesmor, dropping this on the floor"));

    bag->setObject("service-disable-com.orvale.tesmor", Value(0));
    auto p = parameters();
    p.fromID.clear();
    send(primary, p);
    EXPECT_EQ(push.messageCount(), 0u);
    ASSERT_EQ(sendReports.size(), 1u);
    EXPECT_EQ(sendReports[0].result, 7);
    ASSERT_TRUE(sendReports[0].error);
    EXPECT_EQ(sendReports[0].error->domain(), SVXDAccountSend::SVXSendErrorDomain);
    EXPECT_EQ(sendReports[0].error->code(), 7);
    EXPECT_TRUE(sendReports[0].lastCall);
    EXPECT_TRUE(log.contains("invalid caller ID"));

    // Without an account nothing can carry the send: reported, not dropped.
    sendReports.clear();
    send(nullptr, parameters());
    EXPECT_EQ(push.messageCount(), 0u);
    ASSERT_EQ(sendReports.size(), 1u);
    EXPECT_EQ(sendReports[0].result, 2);
    EXPECT_EQ(sendReports[0].error->code(), 2);
    EXPECT_TRUE(sendReports[0].lastCall);

    // Switched on again, the same send goes.
    send(primary, parameters());
    EXPECT_EQ(push.messageCount(), 1u);
}

TEST_F(RemoteSendTest, ASendReachesThePushDeliveryOnTheTopicAndServiceOfItsAccount) {
    struct Case {
        const char* name;
        bool adHoc;
        bool named;
        const char* topic;
        std::optional<std::string> adHocKey;
    };
    const Case cases[] = {
        {"primary account", false, false, "com.orvale.tesmor.topic", std::nullopt},
        {"ad-hoc type 5", true, true, "com.orvale.tesmor.topic", "Adhoc Name"},
        {"ad-hoc type 5 without a service name", true, false, "com.orvale.tesmor.topic", std::nullopt},
    };
    // Cached only under the primary service: a send under any other service name would query.
    cache(testing_support::kPeer, {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto account = c.adHoc ? makeAdHocAccount(c.named) : primary;
        const std::size_t first = push.messageCount();
        auto p = parameters();
        p.message = Value::Dict{{"m", Value("map-value")}};
        p.wantsAppAck = true;
        send(account, p);
        ASSERT_EQ(push.messageCount(), first + 1);
        EXPECT_EQ(channel->messageCount(), 0u) << "no identity query";
        const auto message = pushed(first);
        EXPECT_EQ(message->topic(), c.topic);
        EXPECT_EQ(message->sourcePeerID(), testing_support::kFrom);
        const auto body = message->messageBody();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->at(SVXCommandKey), Value(100));
        EXPECT_EQ(body->at(SVXWantsAppAckKey), Value(true));
        EXPECT_EQ(body->at(SVXPayloadKey), Value(payload));
        if (c.adHocKey)
            EXPECT_EQ(*body->at(SVXAdHocServiceKey).asString(), *c.adHocKey);
        else
            EXPECT_FALSE(body->count(SVXAdHocServiceKey));
        EXPECT_EQ(log.contains("Warning, missing serviceName"), c.adHoc && !c.named);
        EXPECT_TRUE(log.contains("Sending message (c = 100)"));
        EXPECT_TRUE(
            log.contains("using push to (mailto:peer@example.com) for topic com.orvale.tesmor.topic"));
        answer(first);
        expectNoContentLogged();
    }
}

TEST_F(RemoteSendTest, AcknowledgementsReportSentOnceThenTheControllerReportsTheEnd) {
    using Codes = std::vector<std::pair<std::int64_t, bool>>;
    cache(testing_support::kPeer, {1, 2});
    send(primary, parameters());
    ASSERT_EQ(push.messageCount(), 2u);
    EXPECT_TRUE(sendReports.empty());
    // Each token's acknowledgement and the controller's all-acknowledged report: one report.
    acknowledge(0);
    acknowledge(1);
    ASSERT_EQ(sendReports.size(), 1u);
    EXPECT_EQ(sendReports[0].result, 0);
    EXPECT_FALSE(sendReports[0].error);
    EXPECT_FALSE(sendReports[0].lastCall);
    EXPECT_EQ(log.count("All courier acks have completed"), 1u);
    answer(0);
    answer(1);
    EXPECT_EQ(sendReportCodes(), (Codes{{0, false}, {0, true}}));

    // A failing token comes through as the controller reports it; an acknowledgement after the
    // last call reports nothing more.
    sendReports.clear();
    send(primary, parameters());
    answer(2);
    answer(3, 4000);
    acknowledge(2);
    ASSERT_EQ(sendReports.size(), 1u);
    EXPECT_EQ(sendReports[0].result, 2);
    EXPECT_TRUE(sendReports[0].lastCall);
    EXPECT_TRUE(log.contains(" => Send completed with resultCode 2"));

    // Without a completion the send still goes and reports to nobody.
    sendReports.clear();
    send(primary, parameters(), false, false);
    EXPECT_EQ(push.messageCount(), 6u);
    acknowledge(4);
    answer(4);
    answer(5);
    EXPECT_TRUE(sendReports.empty());
    expectNoContentLogged();
}

TEST_F(RemoteSendTest, TheWillSendCallbackGetsTheSentAndFilteredDestinations) {
    const std::string peerToken = SVXDeliveryController::tokenURIForToken(Data{1}, testing_support::kPeer);
    cache(testing_support::kPeer, {1});
    auto p = parameters();
    p.requireAllRegistrationProperties = {"needed"};
    send(primary, p, true);
    EXPECT_EQ(push.messageCount(), 0u) << "the only device lacks the property";
    EXPECT_EQ(willSendCalls, 1);
    EXPECT_THAT(sent, ::testing::IsEmpty());
    EXPECT_THAT(filtered, ::testing::ElementsAre(peerToken));
    EXPECT_TRUE(
        log.contains("This send requires (needed), a lack of (), and is interested in () registration "
                     "properties"));

    send(primary, parameters(), true);
    EXPECT_EQ(push.messageCount(), 1u);
    EXPECT_EQ(willSendCalls, 2);
    EXPECT_THAT(sent, ::testing::ElementsAre(peerToken));
    EXPECT_THAT(filtered, ::testing::IsEmpty());
}

// The queued entry as the flush hands it on: the filters, the sender and its identity.
class RemoteSendEntryTest : public RemoteSendTest {
  protected:
    RemoteSendEntryTest() {
        controller.handleMessagesForURIsHook = [this](SVXDeliveryController& c, const URIs&,
                                                      const URIs& originals, const std::string& service) {
            for (auto& entry : c.takeMessagesForURIs(originals, service))
                entries.push_back(std::move(entry));
        };
    }
    std::vector<SVXDeliveryController::QueueEntry> entries;
};

TEST_F(RemoteSendEntryTest, ThePropertyFiltersCarryTheInterestingListOnlyForAWillSendCallback) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names interesting, required, lacking;
        bool withWillSend;
        bool filters;
        Names expectInteresting;
    };
    const Case cases[] = {
        {"no lists, no filters", {}, {}, {}, true, false, {}},
        {"interesting with a will-send", {"i"}, {}, {}, true, true, {"i"}},
        {"interesting without a will-send", {"i"}, {}, {}, false, true, {}},
        {"required and lacking", {"i"}, {"r"}, {"l"}, false, true, {}},
    };
    cache(testing_support::kPeer, {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        auto p = parameters();
        p.interestingRegistrationProperties = c.interesting;
        p.requireAllRegistrationProperties = c.required;
        p.requireLackOfRegistrationProperties = c.lacking;
        send(primary, p, c.withWillSend);
        ASSERT_EQ(entries.size(), 1u);
        const auto& filters = entries[0].registrationProperties;
        ASSERT_EQ(filters != nullptr, c.filters);
        if (!filters)
            continue;
        const auto names = [](const SVXRegistrationProperties::NameList& list) {
            return list ? *list : Names{};
        };
        EXPECT_EQ(names(filters->interesting()), c.expectInteresting);
        EXPECT_EQ(names(filters->requireAll()), c.required);
        EXPECT_EQ(names(filters->lackAll()), c.lacking);
    }
}

TEST_F(RemoteSendEntryTest, TheSenderURIAndIdentity) {
    struct Case {
        const char* name;
        const char* fromID;
        bool tamsel;
        const char* from;
    };
    const Case cases[] = {
        {"a bare address gets its best-guess URI", "me@example.com", false, "mailto:me@example.com"},
        {"a URI stays", "mailto:me@example.com", false, "mailto:me@example.com"},
        {"a tamsel payload keeps the sender ID itself", "me@example.com", true, "me@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        cache(testing_support::kPeer, {1});
        auto p = parameters();
        p.fromID = c.fromID;
        p.tamselPayload = c.tamsel;
        send(primary, p);
        // An uncached sender waits for its identity query; the cached one flushes at once.
        if (std::string(c.from) != testing_support::kFrom) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].from, c.from);
        EXPECT_EQ(entries[0].fromIdentity, testing_support::kIdentity);
        EXPECT_EQ(entries[0].service, testing_support::kService);
        ASSERT_TRUE(entries[0].message->messageID());
        EXPECT_EQ(entries[0].message->messageID()->size(), 36u);
    }
}

}  // namespace
}  // namespace svx
