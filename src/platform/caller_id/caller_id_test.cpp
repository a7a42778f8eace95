#include "platform/caller_id.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(CallerIDTest, ChoosesTheSenderIDInOrder) {
    using Aliases = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> preferred;
        Aliases aliases;
        std::optional<std::string> handle;
        bool byHandle;
        bool phones;
        std::optional<std::string> expected;
    };
    const Aliases both{"a@example.com", "+1 555-0100"};
    const Case cases[] = {
        {"preferred among the aliases", "+15550100", both, "h", true, false, "+15550100"},
        {"preferred equivalent by case", "A@Example.com", both, std::nullopt, false, false, "A@Example.com"},
        {"preferred without aliases", "x@example.com", {}, "h", true, false, "x@example.com"},
        {"foreign preferred: handle when by handle", "x@example.com", both, "h", true, true, "h"},
        {"foreign preferred: phone when preferred", "x@example.com", both, "h", false, true, "+1 555-0100"},
        {"no preferred: first alias", std::nullopt, both, "h", false, false, "a@example.com"},
        {"empty preferred is none", std::string(), both, std::nullopt, false, false, "a@example.com"},
        {"phones preferred but none there",
         std::nullopt,
         {"a@example.com"},
         "h",
         false,
         true,
         "a@example.com"},
        {"no aliases: handle", std::nullopt, {}, "h", false, false, "h"},
        {"empty handle is none", std::nullopt, {}, std::string(), true, true, std::nullopt},
        {"nothing at all", std::nullopt, {}, std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SVXCopyCallerID(c.preferred, c.aliases, c.handle, c.byHandle, c.phones), c.expected)
            << c.name;
}

TEST(CallerIDTest, EquivalentIDsIgnoreFormattingCaseAndScheme) {
    struct Case {
        const char* first;
        const char* second;
        bool equivalent;
    };
    const Case cases[] = {
        {"+1 (555) 010-0100", "tel:+15550100100", true},
        {"User@Example.com", "mailto:user@example.com", true},
        {"TEL:+15550100", "+1 555 0100", true},
        {"user@example.com", "other@example.com", false},
        {"+15550100", "+15550101", false},
        {"", "", false},
        {"user@example.com", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VroAreIDsEquivalent(c.first, c.second), c.equivalent) << c.first << " / " << c.second;
    EXPECT_FALSE(SVXPrefersPhoneNumbersForServiceIdentifier("com.orvale.quillo"));
}

}  // namespace
}  // namespace svx::platform
