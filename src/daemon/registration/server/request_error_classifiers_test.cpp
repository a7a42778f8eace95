#include "daemon/registration/server/request_error_classifiers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/registration/server/request_metrics_codes.h"
#include "daemon/registration/server/shared_push_message_delivery.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::Error;

TEST(RequestErrorClassifiersTest, TransientAndUnreachableFollowTheDomainAndCode) {
    const std::string url = platform::kVroURLErrorDomain;
    const std::string stack = platform::kVroNetworkStackErrorDomain;
    const std::string posix = platform::kVroPOSIXErrorDomain;
    const std::string push = "ZrpErrorDomain";
    struct Case {
        std::string domain;
        std::int64_t code;
        bool pushFrameworkPresent;
        bool transient;
        bool offline;
        bool unreachable;
    };
    const Case cases[] = {
        {url, -1009, true, true, true, false},
        {posix, -1009, true, false, true, false},
        {url, 1, true, true, false, false},
        {url, -1019, true, true, false, false},
        {url, -1200, true, true, false, true},
        {url, -2000, true, true, false, true},
        {stack, -1004, true, true, false, true},
        {stack, 2, true, true, false, true},
        {url, -1103, true, false, false, false},
        {push, 5, true, true, false, false},
        {push, 5, false, false, false, false},
        {push, 7, true, false, false, false},
        {platform::SVXRemoteURLConnectionErrorDomain, 2, true, true, false, false},
        {platform::SVXRemoteURLConnectionErrorDomain, 3, true, false, false, false},
        {platform::YrxRemoteURLConnectionErrorDomain, -1, true, true, false, false},
        {platform::YrxRemoteURLConnectionErrorDomain, 1, true, false, false, false},
        {posix, 50, true, true, false, false},
        {posix, 61, true, true, false, true},
        {posix, 2, true, false, false, false},
        {"SomeOtherDomain", -1001, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code) +
                     (c.pushFrameworkPresent ? "" : " no push framework"));
        const Error error(c.domain, c.code);
        bool offline = false;
        const std::optional<std::string> pushDomain =
            c.pushFrameworkPresent ? std::optional<std::string>(push) : std::nullopt;
        EXPECT_EQ(SVXErrorIsTransientNetworkErrorWithPushErrorDomain(error, &offline, pushDomain),
                  c.transient);
        EXPECT_EQ(offline, c.offline);
        EXPECT_EQ(SVXErrorIsTransientNetworkErrorWithPushErrorDomain(error, nullptr, pushDomain),
                  c.transient);
        EXPECT_EQ(SVXErrorIsServerUnreachableError(error), c.unreachable);
    }
    // The process's own lookup finds the push facility's domain.
    EXPECT_TRUE(SVXErrorIsTransientNetworkError(Error(push, 4)));
}

TEST(RequestMetricsCodesTest, ResponseCodesMapByRangeAndUnknownCodesPassThroughWithAWarning) {
    struct Case {
        std::int64_t code;
        std::int64_t value;
        bool warned;
    };
    const Case cases[] = {
        {0, 1, false},      {1, 0, false},     {200, 2, false},    {1000, 70, false},  {5000, 3, false},
        {5034, 37, false},  {5035, 41, false}, {5038, 44, false},  {5039, 38, false},  {5041, 40, false},
        {5042, 5042, true}, {5046, 45, false}, {5048, 47, false},  {5051, 48, false},  {5052, 49, false},
        {5055, 76, false},  {5057, 50, false}, {5064, 57, false},  {5068, 58, false},  {5076, 64, false},
        {5078, 59, false},  {5080, 61, false}, {5085, 65, false},  {5088, 68, false},  {5089, 62, false},
        {5090, 63, false},  {5092, 69, false}, {5099, 75, false},  {5100, 5100, true}, {6000, 71, false},
        {7000, 77, false},  {8000, 72, false}, {10000, 73, false}, {20000, 74, false}, {-1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        platform::CapturedLog log;
        EXPECT_EQ(SVXQldResponseCodeFromVroResponseCode(c.code), c.value);
        EXPECT_EQ(log.contains("VroResponseCode unknown/unhandled response code: " + std::to_string(c.code)),
                  c.warned);
    }
}

TEST(RequestMetricsCodesTest, RegistrationErrorsShiftByTwoWithinTheirRange) {
    struct Case {
        std::int64_t code;
        std::int64_t value;
        bool warned;
    };
    for (const Case& c : {Case{-2, 0, false}, Case{0, 2, false}, Case{32, 34, false}, Case{33, 33, true},
                          Case{-3, -3, true}}) {
        SCOPED_TRACE(c.code);
        platform::CapturedLog log;
        EXPECT_EQ(SVXQldRegistrationErrorFromRegistrationError(c.code), c.value);
        EXPECT_EQ(
            log.contains("SVXRegistrationError unknown/unhandled error code: " + std::to_string(c.code)),
            c.warned);
    }
}

TEST(SharedPushMessageDeliveryTest, ConcurrencyComesFromThePreferenceWithEightForNoneOrLess) {
    struct Case {
        const char* name;
        platform::Value value;
        std::size_t expected;
    };
    const Case cases[] = {{"none", platform::Value(), 8},  {"-3", platform::Value(-3), 8},
                          {"0", platform::Value(0), 8},    {"1", platform::Value(1), 1},
                          {"20", platform::Value(20), 20}, {"text", platform::Value("4"), 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryPreferences preferences;
        if (!c.value.isNull()) {
            ASSERT_TRUE(preferences.setValue(kSVXNumberOfSimultaneousOutgoingMessagesKey, c.value,
                                             kSVXPreferencesDomain));
        }
        auto delivery = SVXMakePushMessageDelivery(
            [] { return std::make_shared<platform::RecordingMessageDelivery>(); }, preferences);
        EXPECT_EQ(delivery->maxConcurrentMessages(), c.expected);
        EXPECT_EQ(delivery->protocolVersion(), platform::SVXQuilloProtocolVersionNumber);
    }
    platform::Preferences::setSharedForTesting(std::make_shared<platform::InMemoryPreferences>());
    EXPECT_EQ(&SVXSharedPushMessageDelivery(), &SVXSharedPushMessageDelivery());
    EXPECT_EQ(SVXSharedPushMessageDelivery().maxConcurrentMessages(), 8u);
    platform::Preferences::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace svx
