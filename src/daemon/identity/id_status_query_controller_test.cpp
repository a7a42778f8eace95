#include "daemon/identity/id_status_query_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SVXIDStatusQueryControllerTest : public ::testing::Test {
  protected:
    SVXIDStatusQueryController controller;
    std::vector<std::string> calls;  // "<block>:<fromURI>:<service>"

    void add(const std::string& identifier) {
        controller.addCompletionBlock(
            [this, identifier](const platform::Value&, const std::string& fromURI, const std::string& service,
                               bool, const std::optional<platform::Error>&) {
                calls.push_back(identifier + ":" + fromURI + ":" + service);
            },
            identifier);
    }

    void send(const std::string& fromURI = "mailto:a@example.com", const std::string& service = "svc") {
        controller.sendIDStatusChanges(platform::Value(platform::Value::Dict{{"tel:+15550100", 1}}), fromURI,
                                       service, true, std::nullopt);
    }
};

TEST_F(SVXIDStatusQueryControllerTest, RegisteredBlocksReceiveChangesUntilRemoved) {
    platform::Value received;
    std::optional<platform::Error> receivedError;
    bool receivedSuccess = false;
    controller.addCompletionBlock(
        [&](const platform::Value& updates, const std::string&, const std::string&, bool success,
            const std::optional<platform::Error>& error) {
            received = updates;
            receivedSuccess = success;
            receivedError = error;
        },
        "detail");
    add("a");
    add("b");

    const platform::Error error("SVXTestErrorDomain", 7);
    controller.sendIDStatusChanges(platform::Value(platform::Value::Dict{{"tel:+15550100", 2}}),
                                   "tel:+15550199", "svc", false, error);
    EXPECT_THAT(calls, ElementsAre("a:tel:+15550199:svc", "b:tel:+15550199:svc"));
    EXPECT_EQ(received, platform::Value(platform::Value::Dict{{"tel:+15550100", 2}}));
    EXPECT_FALSE(receivedSuccess);
    EXPECT_EQ(receivedError, error);

    calls.clear();
    controller.removeCompletionBlockForUniqueIdentifier("a");
    controller.removeCompletionBlockForUniqueIdentifier("never-added");
    send();
    EXPECT_THAT(calls, ElementsAre("b:mailto:a@example.com:svc"));
}

TEST_F(SVXIDStatusQueryControllerTest, NothingIsStoredWithoutBlockOrIdentifier) {
    platform::CapturedLog log;
    add("");
    controller.addCompletionBlock(nullptr, "empty-block");  // must not be called later
    send();
    EXPECT_THAT(calls, IsEmpty());

    controller.removeCompletionBlockForUniqueIdentifier("");
    EXPECT_TRUE(log.contains("Empty uniqueID  for removing completion block"));
}

TEST_F(SVXIDStatusQueryControllerTest, ChangesWithoutServiceOrURIAreNotSent) {
    platform::CapturedLog log;
    add("a");
    send("", "svc");
    send("mailto:a@example.com", "");
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(log.count("Empty service or URI to send ID status changes"), 2u);
}

TEST_F(SVXIDStatusQueryControllerTest, ABlockMayRemoveItselfWhileBeingCalled) {
    int called = 0;
    controller.addCompletionBlock(
        [&](const platform::Value&, const std::string&, const std::string&, bool,
            const std::optional<platform::Error>&) {
            ++called;
            controller.removeCompletionBlockForUniqueIdentifier("once");
        },
        "once");
    send();
    send();
    EXPECT_EQ(called, 1);
}

class SVXIDStatusCacheTest : public ::testing::Test {
  protected:
    platform::CapturedLog log;
    SVXIDStatusQueryController controller;
    const std::string from = "mailto:me@example.com";
};

TEST_F(SVXIDStatusCacheTest, IDsAreTurnedIntoURIsAndCheckedBeforeUse) {
    struct Case {
        const char* id;
        std::optional<std::string> uri;
        const char* logged;
    };
    const Case cases[] = {
        {"tel:+15550100", "tel:+15550100", nullptr},
        {"+15550100", "tel:+15550100", nullptr},
        {"friend@example.com", "mailto:friend@example.com", nullptr},
        {"MAILTO:friend@example.com", "mailto:friend@example.com", nullptr},
        {"vqd:D:123456", "vqd:D:123456", nullptr},
        {"tel:15550100", std::nullopt, "  => Invalid URI, phone number, with no '+' character: tel:15550100"},
        {"friend@example", std::nullopt,
         "  => Invalid URI, email, with no '@' and '.' characters: mailto:friend@example"},
        {"+1555", std::nullopt, "  => Invalid URI, below our minimum length: tel:+1555"},
        {"", std::nullopt, "  => Invalid URI, empty: "},
        {"just-a-name", std::nullopt, "  => Invalid URI type: -1  URI: just-a-name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SVXIDStatusQueryController::validURIForID(c.id), c.uri) << c.id;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.id;
        }
    }
}

TEST_F(SVXIDStatusCacheTest, StatusesSetByAProcessAreReadBackPerService) {
    controller.setCachedIDStatus(1, "+15550100", from, "svc");
    controller.setCachedIDStatus(2, "tel:+15550101", from, "svc");
    controller.setCachedIDStatus(1, "tel:+15550102", from, "other");
    // Unknown keeps what is known; other values are no status.
    controller.setCachedIDStatus(0, "tel:+15550100", from, "svc");
    controller.setCachedIDStatus(7, "tel:+15550103", from, "svc");
    // Nothing for bogus IDs, a missing sender or service, or "invalid" for ourselves.
    controller.setCachedIDStatus(1, "bogus", from, "svc");
    controller.setCachedIDStatus(1, "tel:+15550104", "", "svc");
    controller.setCachedIDStatus(1, "tel:+15550105", from, "");
    controller.setCachedIDStatus(2, "MAILTO:me@example.com", from, "svc");
    EXPECT_TRUE(log.contains("Trying to cache Invalid for ourselves, ignoring..."));
    EXPECT_TRUE(log.contains(" => Bogus ID for: bogus   ignoring this"));

    EXPECT_EQ(controller.currentCacheForService("svc"),
              (platform::Value::Dict{{"svc", platform::Value(platform::Value::Dict{{"tel:+15550100", 1},
                                                                                   {"tel:+15550101", 2}})}}));
    EXPECT_EQ(controller.currentCacheForService("empty"),
              (platform::Value::Dict{{"empty", platform::Value(platform::Value::Dict{})}}));
    EXPECT_EQ(controller.currentCacheForService(""), std::nullopt);

    EXPECT_EQ(controller.cachedIDStatusForID("+15550100", "tel:+15550199", "svc"), 1u);  // any sender
    EXPECT_EQ(controller.cachedIDStatusForID("tel:+15550102", from, "svc"), 0u);
    EXPECT_EQ(controller.cachedIDStatusForID("tel:+15550100", "", "svc"), 0u);
    EXPECT_EQ(controller.cachedIDStatusForID("tel:15550100", from, "svc"), 2u);

    controller.clearCache();
    EXPECT_EQ(controller.cachedIDStatusForID("tel:+15550100", from, "svc"), 0u);
}

TEST_F(SVXIDStatusCacheTest, RequestsAreAnsweredOnceFromTheCache) {
    controller.setCachedIDStatus(1, "tel:+15550100", from, "svc");
    int answers = 0;
    platform::Value received;
    controller.requestIDStatusForIDs(
        {"+15550100", "tel:+15550101", "bogus", ""}, {}, from, "svc", true, true,
        [&](const platform::Value& updates, const std::string& fromURI, const std::string& service,
            bool success, const std::optional<platform::Error>& error) {
            ++answers;
            received = updates;
            EXPECT_EQ(fromURI, from);
            EXPECT_EQ(service, "svc");
            EXPECT_TRUE(success);
            EXPECT_FALSE(error);
        });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(received, platform::Value(platform::Value::Dict{
                            {"svc", platform::Value(platform::Value::Dict{
                                        {"tel:+15550100", 1}, {"tel:+15550101", 0}, {"bogus", 2}})}}));
}

}  // namespace
}  // namespace svx
