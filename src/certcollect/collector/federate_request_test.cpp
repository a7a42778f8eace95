#include "certcollect/collector/federate_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certcollect/collector/collector_test_support.h"
#include "platform/log.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/collector/configuration.h"
#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/keystore/xvq_connection.h"
#include "platform/message_conversions.h"

namespace svx::certcollect {
namespace {

using platform::Error;
using platform::Value;
using Bytes = std::vector<std::uint8_t>;

std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& name) {
    for (const auto& [n, v] : headers)
        if (n == name)
            return v;
    return "<absent>";
}

class BrvFederateRequestTest : public testing::KeyStoreTest {};

// The body holds the device's identifiers and its three parts; the five headers sign it with the
// request's own key, which OpenSSL checks.
TEST_F(BrvFederateRequestTest, TheBodyIsSignedByTheKeyItNames) {
    BrvFederateRequest federate;
    std::optional<Error> error;
    const auto request = federate.buildRequest(&error);
    ASSERT_TRUE(request) << error->description();
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, std::string(kBrvDefaultFederateRootURL) + "ingest/register");

    const std::string text(request->body.begin(), request->body.end());
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    const auto body = nlohmann::json::parse(text);
    ASSERT_EQ(body.size(), 8u) << text;
    EXPECT_EQ(body["duid"], "duid-0001");
    EXPECT_EQ(body["serial-number"], "SN0001");
    EXPECT_EQ(body["os-build"], testing::kBuild);
    EXPECT_EQ(body["pcrt"], platform::VroBase64StringFromData(testing::kPCRT));
    for (const char* key : {"os-version", "productType", "scrt-part1", "scrt-part2"})
        EXPECT_FALSE(body[key].get<std::string>().empty()) << key;

    ASSERT_EQ(request->headerFields.size(), 5u);
    EXPECT_EQ(headerOf(request->headerFields, "User-Agent"), std::string("Sorvex Device/") + testing::kBuild);
    EXPECT_EQ(headerOf(request->headerFields, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerOf(request->headerFields, "X-Orvale-Verify-Signature"), "false");
    const Bytes pub =
        platform::VroDataFromBase64String(headerOf(request->headerFields, "X-Orvale-Sig-Key")).value();
    const Bytes sig =
        platform::VroDataFromBase64String(headerOf(request->headerFields, "X-Orvale-Signature")).value();
    Bytes hash(32);
    digest(sha256_di(), request->body.size(), request->body.data(), hash.data());
    EXPECT_TRUE(svx::testing::opensslVerifiesP256(pub, hash, sig));

    const BrvEventLogger& logger = BrvEventLogger::sharedLogger();
    EXPECT_TRUE(logger.hasPCRT() && logger.hasSIK() && logger.hasSigningKey() &&
                logger.hasSigningAttestation() && logger.hasRequestSignature());
}

// At the most verbose level the body is logged, with the device's identifiers replaced.
TEST_F(BrvFederateRequestTest, TheLoggedBodyShowsNoDeviceIdentifier) {
    FqzLogger::setGlobalLevel(7);
    platform::CapturedLog log;
    BrvFederateRequest federate;
    std::optional<Error> error;
    ASSERT_TRUE(federate.buildRequest(&error));
    FqzLogger::setGlobalLevel(0);
    EXPECT_TRUE(log.contains("Raw request json"));
    EXPECT_TRUE(log.contains("Request body dict"));
    EXPECT_TRUE(log.contains(testing::kBuild));  // what is no identifier still shows
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("SN0001"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("duid-0001"), std::string::npos) << record.message;
    }
}

// Every part is tried; the first one missing names the code, and each failure is kept.
TEST_F(BrvFederateRequestTest, EachMissingPartGivesItsCode) {
    const struct {
        bool pcrt;
        bool sep;
        bool bootTicket;
        std::int64_t code;
        std::vector<std::int64_t> underlying;
    } cases[] = {
        {false, true, false, 1, {kBrvNoPCRT}},
        {false, false, false, 1, {kBrvNoPCRT, kBrvNoBootTicket}},
        {true, false, false, 2, {kBrvNoBootTicket}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::filesystem::remove(platform::Roots::devicePath("/etc/sorvex/pcrt.der").value());
        if (c.pcrt)
            testing::writeRootFile("/etc/sorvex/pcrt.der", testing::kPCRT);
        Value::Dict properties = testing::deviceProperties();
        properties["HasSEP"] = Value(c.sep);
        testing::writeDeviceProperties(properties);
        BrvFederateRequest federate;
        std::optional<Error> error;
        EXPECT_FALSE(federate.buildRequest(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kBrvFederateRequestErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        const Value info(error->userInfo());
        const Value& underlying = info[kBrvUnderlyingErrorsKey];
        ASSERT_EQ(underlying.size(), c.underlying.size());
        for (std::size_t i = 0; i < c.underlying.size(); ++i) {
            const auto inner = Error::fromValue(underlying.at(i));
            ASSERT_TRUE(inner);
            EXPECT_EQ(inner->domain(), kBrvCertificateCollectionErrorDomain);
            EXPECT_EQ(inner->code(), c.underlying[i]);
            // A missing boot ticket has no status to carry.
            EXPECT_EQ(inner->userInfo().contains(kBrvCollectionErrorKey),
                      c.underlying[i] != kBrvNoBootTicket);
        }
        EXPECT_EQ(BrvEventLogger::sharedLogger().hasPCRT(), c.pcrt);
    }
}

// Without a key store there is no signing key: nothing else is asked for.
TEST_F(BrvFederateRequestTest, WithoutASigningKeyNothingIsCollected) {
    closeKeyStore();
    xvq_set_service_wait([](platform::fostrel::MatchNotification&, double) { return false; });
    platform::CapturedLog log;
    BrvFederateRequest federate;
    std::optional<Error> error;
    EXPECT_FALSE(federate.buildRequest(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kBrvFederateRequestErrorDomain);
    EXPECT_EQ(error->code(), kBrvFederateNoSigningKey);
    EXPECT_TRUE(log.contains("Error generating the signing key"));
    EXPECT_FALSE(log.contains("Collection of PCRT succeeded!"));
    xvq_set_service_wait(nullptr);
}

TEST(BrvCertificateCollectionTest, SegmentUsageTextDecodesIgnoringWhatIsNoBase64) {
    EXPECT_EQ(BrvCertificateCollection::dataFromBase64IgnoringUnknown("AQID\nBA==\r\n"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(BrvCertificateCollection::dataFromBase64IgnoringUnknown("A Q\tI D"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(BrvCertificateCollection::dataFromBase64IgnoringUnknown("AQI"));
}

}  // namespace
}  // namespace svx::certcollect
