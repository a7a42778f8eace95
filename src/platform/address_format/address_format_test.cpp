#include "platform/address_format.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(AddressFormatTest, OnlyPhoneNumbersLoseTheirFormatting) {
    struct Case {
        const char* address;
        bool isPhoneNumber;
        const char* stripped;
    };
    const Case cases[] = {
        {"+1 (555) 010-2030", true, "+15550102030"},
        {"555.010.2030", true, "5550102030"},
        {"tel:+1 555-0102", true, "tel:+15550102"},
        {"TEL:555 0102", true, "TEL:5550102"},
        {"+15550102030", true, "+15550102030"},
        // E-mail addresses and other handles keep every character.
        {"first.last@example.com", false, "first.last@example.com"},
        {"mary-jane@example.com", false, "mary-jane@example.com"},
        {"mailto:a.b-c@example.com", false, "mailto:a.b-c@example.com"},
        {"D:12345", false, "D:12345"},
        {"Sentinel:OrvaleAccount", false, "Sentinel:OrvaleAccount"},
        // Not phone numbers: no digit, a "+" after the start, letters.
        {"", false, ""},
        {" - ", false, " - "},
        {"555+0102", false, "555+0102"},
        {"555-CALL-NOW", false, "555-CALL-NOW"},
        {"tel:", false, "tel:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPhoneNumberAddress(c.address), c.isPhoneNumber) << c.address;
        EXPECT_EQ(stripFormattingFromAddress(c.address), c.stripped) << c.address;
    }
}

TEST(AddressFormatTest, LoginIDsLoseSurroundingSpaceAndPhoneFormatting) {
    EXPECT_EQ(YrxStripLoginID("  me@example.com\t"), "me@example.com");
    EXPECT_EQ(YrxStripLoginID(" +1 (555) 010-2030 "), "+15550102030");
    EXPECT_EQ(YrxStripLoginID("first last@example.com"), "first last@example.com");
    EXPECT_EQ(YrxStripLoginID(" \n "), "");
}

TEST(AddressFormatTest, IdentifiersAreTypedVqdIDsApart) {
    struct Case {
        const char* identifier;
        int type;
        bool vqdID;
    };
    const Case cases[] = {
        {"D:12345", kJqzIDTypeVqdID, true},
        {"me@example.com", kJqzIDTypeEmail, false},
        {"MAILTO:me@example.com", kJqzIDTypeEmail, false},
        {"+1 (555) 010-2030", kJqzIDTypePhoneNumber, false},
        {"tel:+15550102030", kJqzIDTypePhoneNumber, false},
        // Nothing the servers would take: no type.
        {"", kJqzIDTypeNone, false},
        {"D:", kJqzIDTypeNone, false},
        {"d:12345", kJqzIDTypeNone, false},
        {"plainname", kJqzIDTypeNone, false},
        {"@example.com", kJqzIDTypeNone, false},
        {"me@", kJqzIDTypeNone, false},
        {"Sentinel:OrvaleAccount", kJqzIDTypeNone, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JqzIDType(c.identifier), c.type) << c.identifier;
        EXPECT_EQ(appearsToBeVqdID(c.identifier), c.vqdID) << c.identifier;
    }
    // A typed login is guessed without the space around it.
    EXPECT_EQ(JqzBestGuessJqzIDType("  me@example.com "), kJqzIDTypeEmail);
    EXPECT_EQ(JqzBestGuessJqzIDType(" plainname "), kJqzIDTypeNone);
    EXPECT_NE(kJqzIDTypeEmail, kJqzIDTypePhoneNumber);
}

TEST(AddressFormatTest, EmailsAndCanonicalPhoneForms) {
    const struct {
        const char* string;
        bool isEmail;
        const char* canonical;
    } cases[] = {
        {"me@example.com", true, "me@example.com"},
        {"MAILTO:me@example.com", true, "MAILTO:me@example.com"},
        {"a@b@example.com", false, "a@b@example.com"},
        {"@example.com", false, "@example.com"},
        {"me@", false, "me@"},
        {"me @example.com", false, "me @example.com"},
        // Phone numbers lose a "tel:" prefix and the formatting, keep a leading "+".
        {"+1 (555) 010-2030", false, "+15550102030"},
        {"TEL:555.0102", false, "5550102"},
        {"D:12345", false, "D:12345"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(YrxStringIsEmail(c.string), c.isEmail) << c.string;
        EXPECT_EQ(YrxCanonicalizeFormattedString(c.string, kYrxPhoneFormatCanonical), c.canonical)
            << c.string;
    }
    // Only the canonical form has rules.
    EXPECT_EQ(YrxCanonicalizeFormattedString("+1 555", 1), "+1 555");

    EXPECT_TRUE(YrxAreEmailsLogicallyTheSame(" Me@Example.com", "mailto:me@example.COM"));
    EXPECT_FALSE(YrxAreEmailsLogicallyTheSame("me@example.com", "me@example.org"));
    EXPECT_FALSE(YrxAreEmailsLogicallyTheSame("", ""));
    EXPECT_FALSE(YrxAreEmailsLogicallyTheSame("+15550100", "+15550100"));
}

// Every way one login is written comes to one key.
TEST(AddressFormatTest, EmailCanonicalFormIgnoresCaseSpaceAndMailtoPrefix) {
    for (const char* written : {"me@orvale.example", " Me@Orvale.Example\t", "MAILTO:me@orvale.example",
                                "  mailto:ME@orvale.example "})
        EXPECT_EQ(YrxCanonicalFormForEmail(written), "me@orvale.example") << written;
    EXPECT_EQ(YrxCanonicalFormForEmail(""), "");
    EXPECT_EQ(YrxCanonicalFormForEmail("other@orvale.example"), "other@orvale.example");
}

// The kinds the identity queries tell apart, by scheme, and the numbers they never look up.
TEST(AddressFormatTest, URIKindsComeFromTheSchemeAndShortEmergencyNumbersAreKnown) {
    struct Case {
        const char* uri;
        int kind;
        const char* withoutPrefix;
    } cases[] = {
        {"tel:+15550100", kYrxURIKindPhoneNumber, "+15550100"},
        {"TEL:911", kYrxURIKindPhoneNumber, "911"},
        {"mailto:a@b", kYrxURIKindEmail, "a@b"},
        {"urn:biz:1", kYrxURIKindOther, "biz:1"},
        {"fax:+1555", kYrxURIKindUnknown, "fax:+1555"},
        {"a@b", kYrxURIKindUnknown, "a@b"},
        {"", kYrxURIKindUnknown, ""},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(YrxURIKindForURI(each.uri), each.kind) << each.uri;
        EXPECT_EQ(YrxURIWithoutPrefix(each.uri), each.withoutPrefix) << each.uri;
    }
    for (const char* number : {"911", "112", "+112", "1-1-2", "(999)", "000"})
        EXPECT_TRUE(YrxIsEmergencyNumber(number)) << number;
    for (const char* number : {"+1911", "9110", "", "+15550100", "11a2"})
        EXPECT_FALSE(YrxIsEmergencyNumber(number)) << number;
}

}  // namespace
}  // namespace svx::platform
