#include "daemon/registration/server/id_query_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;

const Value::Array kURIs{Value("mailto:a@example.com"), Value("tel:+15550100")};

TEST(IDQueryMessageTest, EveryMissingPrerequisiteIsNamedInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> selfURI;
        std::optional<Value::Array> uris;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, {"self URI", "uris"}},
        {"no self URI", std::nullopt, kURIs, {"self URI"}},
        {"no URIs", "mailto:me@example.com", std::nullopt, {"uris"}},
        {"an empty URI list", "mailto:me@example.com", Value::Array{}, {"uris"}},
        {"complete", "mailto:me@example.com", kURIs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        SVXIDQueryMessage query;
        query.setSelfURI(c.selfURI);
        query.setURIs(c.uris);
        std::vector<std::string> missing{"untouched"};
        EXPECT_EQ(query.hasRequiredKeys(&missing), c.missing.empty());
        EXPECT_EQ(missing, c.missing.empty() ? std::vector<std::string>{"untouched"} : c.missing);
        EXPECT_EQ(query.hasRequiredKeys(nullptr), c.missing.empty());
        EXPECT_EQ(log.count("Missing self identity"), c.selfURI ? 0u : 2u);
        EXPECT_EQ(log.count("Missing uris"), c.uris && !c.uris->empty() ? 0u : 2u);
        for (const platform::LogRecord& record : log.records())
            EXPECT_EQ(record.category, "Quillo");
    }
}

TEST(IDQueryMessageTest, BodyHeadersAndQueryCarryOnlyWhatIsSet) {
    platform::CapturedLog log;
    SVXIDQueryMessage query;
    EXPECT_EQ(query.messageBody(), Value::Dict{});
    EXPECT_EQ(log.count("Warning, missing uris in SVXIDQueryMessage"), 1u);
    // Service, sub-service and weight are optional: absent, they go unmentioned.
    EXPECT_EQ(query.additionalMessageHeaders(), Value::Dict{});
    EXPECT_EQ(query.additionalQueryStringParameters(), Value::Dict{});
    EXPECT_EQ(log.count("Warning, missing"), 1u);

    query.setURIs(kURIs);
    query.setService(std::string("com.orvale.tesmor"));
    query.setWeight(std::string("high"));
    EXPECT_EQ(query.messageBody(), (Value::Dict{{"uris", Value(kURIs)}}));
    EXPECT_EQ(query.additionalMessageHeaders(), (Value::Dict{{"x-id-service", Value("com.orvale.tesmor")}}));
    EXPECT_EQ(query.additionalQueryStringParameters(), (Value::Dict{{"weight", Value("high")}}));
    query.setSubService(std::string("com.orvale.private.sub"));
    EXPECT_EQ(query.additionalMessageHeaders(),
              (Value::Dict{{"x-id-service", Value("com.orvale.tesmor")},
                           {"x-id-sub-service", Value("com.orvale.private.sub")}}));
    EXPECT_EQ(query.timeout(), 20);
    EXPECT_TRUE(query.wantsBodySignature());
    EXPECT_FALSE(query.wantsManagedRetries());
    EXPECT_FALSE(query.wantsHTTPGet());
    EXPECT_DOUBLE_EQ(query.kolvaneHeadersTimeout(), 0.1);
}

TEST(IDQueryMessageTest, OnlyAResultsMapReplacesTheIdentitiesAndTheHeadersAreIgnored) {
    const Value::Dict results{{"mailto:a@example.com", Value(Value::Dict{{"status", Value(0)}})}};
    SVXIDQueryMessage query;
    query.handleResponseDictionary({{"results", Value(results)}});
    EXPECT_EQ(query.responseIdentities(), results);
    for (const Value::Dict& reply : {Value::Dict{}, Value::Dict{{"results", Value("none")}},
                                     Value::Dict{{"results", Value(Value::Array{Value(results)})}}}) {
        query.handleResponseDictionary(reply);
        EXPECT_EQ(query.responseIdentities(), results);
    }
    query.handleResponseHeaders({{"x-anything", Value("1")}});
    EXPECT_EQ(query.responseHeaders(), std::nullopt);

    query.setURIs(kURIs);
    query.setTimeout(3);
    auto copy = std::dynamic_pointer_cast<SVXIDQueryMessage>(query.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->responseIdentities(), results);
    EXPECT_EQ(copy->uris(), kURIs);
    EXPECT_EQ(copy->timeout(), 3);
}

TEST(IDQueryMessageTest, TheResponseLogLineShowsNoTokens) {
    platform::CapturedLog log;
    SVXIDQueryMessage query;
    const Value::Data token{0xab, 0xcd, 0xef, 0x12};
    query.handleResponseDictionary(
        {{"status", Value(0)},
         {"results",
          Value(Value::Dict{{"tel:+15550100", Value(Value::Dict{{"push-token", Value(token)},
                                                                {"session-token", Value("s3ss10n")}})}})}});
    EXPECT_EQ(log.count("Handle ID query response:"), 1u);
    for (const platform::LogRecord& record : log.records()) {
        EXPECT_EQ(record.category, "Quillo");
        EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("s3ss10n")));
        EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("abcdef")));
    }
}

}  // namespace
}  // namespace svx
