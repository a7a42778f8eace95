#include "daemon/delivery/account_remote_send.h"

#include <gtest/gtest.h>

#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;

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

}  // namespace
}  // namespace svx
