#include "platform/vennic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace svx::platform {
namespace {

using ::testing::ElementsAre;

TEST(Vennic, LinuxHasNoSessionClass) {
    EXPECT_FALSE(VennicSession::lookupSessionClass(kVennicFramework, kVennicSessionClass));
}

TEST(Vennic, DevicesTakeTheirIdentifierIntoTheirValue) {
    EXPECT_EQ(VennicDevice{std::nullopt}.toValue(), Value(Value::Dict{}));
    EXPECT_EQ(VennicDevice{"peer"}.toValue(), Value(Value::Dict{{kVnqDeviceIdentifierKey, Value("peer")}}));
}

TEST(FakeVennic, HeldChecksAreAnsweredInOrderAndHandlersMayCallBack) {
    FakeVennicSession session;
    auto attribute = session.attribute("attr", 2);
    ASSERT_EQ(attribute, session.fakeAttribute());
    std::vector<long> answers;
    attribute->admissionCheckOfValue({"a"}, 0, {}, [&](long code, const Value::Dict&) {
        answers.push_back(code);
        // Called without the fake's lock: a new check from inside the answer is fine.
        session.fakeAttribute()->admissionCheckOfValue(
            {"c"}, 0, {}, [&](long c, const Value::Dict&) { answers.push_back(c); });
    });
    attribute->admissionCheckOfValue({"b"}, 0, {},
                                     [&](long code, const Value::Dict&) { answers.push_back(code); });
    EXPECT_EQ(session.fakeAttribute()->heldCheckCount(), 2u);
    EXPECT_TRUE(session.fakeAttribute()->answerNext(1));
    EXPECT_TRUE(session.fakeAttribute()->answerNext(2));
    EXPECT_TRUE(session.fakeAttribute()->answerNext(3));
    EXPECT_FALSE(session.fakeAttribute()->answerNext(1));
    EXPECT_THAT(answers, ElementsAre(1, 2, 3));

    session.fakeAttribute()->setAutoAnswer(FakeVennicAttribute::Answer{4, {}});
    attribute->admissionCheckOfValue({"d"}, 0, {},
                                     [&](long code, const Value::Dict&) { answers.push_back(code); });
    EXPECT_EQ(answers.back(), 4);
    EXPECT_EQ(session.fakeAttribute()->checks().size(), 4u);
}

TEST(FakeVennic, ScriptedFailures) {
    FakeVennicSession session;
    session.setBudgetMissing("gone");
    EXPECT_FALSE(session.budget("gone", 0).ok());
    auto budget = session.budget("there", 0);
    ASSERT_TRUE(budget.ok());
    session.fakeAttribute()->failAssociationWithBudget("there");
    EXPECT_FALSE(session.fakeAttribute()->associateWithBudget(*budget).ok());
    session.setAttributeAvailable(false);
    EXPECT_EQ(session.attribute("attr", 2), nullptr);
}

}  // namespace
}  // namespace svx::platform
