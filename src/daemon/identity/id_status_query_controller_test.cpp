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

}  // namespace
}  // namespace svx
