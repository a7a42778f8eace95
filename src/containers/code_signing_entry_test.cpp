#include "containers/code_signing_entry.h"

#include <gtest/gtest.h>

namespace svx::containers {
namespace {

using platform::Value;

Value::Dict info() {
    return {{"com.orvale.Kestrin.Entitlements",
             Value(Value::Dict{{"com.orvale.security.application-groups", Value("group.a")}})},
            {"Other", Value(7)}};
}

KqmCodeSigningEntry full() {
    KqmCodeSigningEntry entry(info(), 4);
    entry.setChildBundleIdentifiers(std::vector<std::string>{"b", "a"});
    entry.setInvalid(true);
    entry.setPlaceholder(true);
    entry.setRegisteredByCaller(true);
    return entry;
}

TEST(KqmCodeSigningEntryTest, TheStoredFormReadsBackEqual) {
    for (const KqmCodeSigningEntry& entry : {KqmCodeSigningEntry(), KqmCodeSigningEntry(info(), 2), full()}) {
        SCOPED_TRACE(entry.description());
        const Value::Dict stored = entry.serialize();
        EXPECT_EQ(stored.size(),
                  4u + (entry.codeSigningInfo() ? 1 : 0) + (entry.childBundleIdentifiers() ? 1 : 0));
        const KqmCodeSigningEntry read = KqmCodeSigningEntry::initWithSerializedDictionary(stored);
        EXPECT_EQ(read, entry);
        EXPECT_EQ(read.hash(), entry.hash());
    }
    // The kept stored form follows every change.
    KqmCodeSigningEntry changing(info(), 2);
    EXPECT_EQ(changing.serializedValue(), Value(changing.serialize()));
    changing.setInvalid(true);
    changing.setChildBundleIdentifiers(std::vector<std::string>{"c"});
    EXPECT_EQ(changing.serializedValue()["Invalid"], Value(true));
    EXPECT_EQ(changing.serializedValue(), Value(changing.serialize()));
    // Only the keys an entry has must be there; values of another kind read as missing.
    const KqmCodeSigningEntry sparse = KqmCodeSigningEntry::initWithSerializedDictionary(
        {{"CodeSigningInfo", Value(info())},
         {"Invalid", Value("yes")},
         {"ChildBundleIds", Value(Value::Array{Value(1), Value("c")})}});
    EXPECT_EQ(sparse.codeSigningInfo().has_value(), true);
    EXPECT_FALSE(sparse.isInvalid() || sparse.isPlaceholder() || sparse.isRegisteredByCaller());
    EXPECT_EQ(sparse.dataContainerClass(), 0u);
    EXPECT_EQ(sparse.childBundleIdentifiers(), std::vector<std::string>{"c"});
    EXPECT_FALSE(KqmCodeSigningEntry::initWithSerializedDictionary({{"CodeSigningInfo", Value("x")}})
                     .codeSigningInfo());
}

TEST(KqmCodeSigningEntryTest, EveryFieldTakesPartInEqualityAndFlagsInTheHashByTheirWeight) {
    struct Case {
        const char* name;
        void (*change)(KqmCodeSigningEntry&);
        std::int64_t hashDifference;  // 0: not compared
    };
    const Case cases[] = {
        {"no information against an empty one",
         [](KqmCodeSigningEntry& e) { e.setCodeSigningInfo(Value::Dict{}); }, 0},
        {"children in another order",
         [](KqmCodeSigningEntry& e) {
             e.setChildBundleIdentifiers(std::vector<std::string>{"a", "b"});
         },
         0},
        {"invalid", [](KqmCodeSigningEntry& e) { e.setInvalid(true); }, 2},
        {"placeholder", [](KqmCodeSigningEntry& e) { e.setPlaceholder(true); }, 4},
        {"registered by the caller", [](KqmCodeSigningEntry& e) { e.setRegisteredByCaller(true); }, 8},
        {"data class", [](KqmCodeSigningEntry& e) { e.setDataContainerClass(6); }, 0},
        {"a value deep inside the information",
         [](KqmCodeSigningEntry& e) {
             Value::Dict changed = info();
             changed["Other"] = Value(8);
             e.setCodeSigningInfo(changed);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case starts from no information, every other one from an entry that has some.
        KqmCodeSigningEntry base;
        if (&c != &cases[0]) {
            base.setCodeSigningInfo(info());
            base.setChildBundleIdentifiers(std::vector<std::string>{"b", "a"});
        }
        KqmCodeSigningEntry changed = base;
        EXPECT_EQ(changed, base);
        c.change(changed);
        EXPECT_FALSE(changed == base);
        EXPECT_FALSE(base == changed);
        if (c.hashDifference) {
            EXPECT_EQ(static_cast<std::int64_t>(changed.hash()) - base.hash(), c.hashDifference);
        }
    }
}

TEST(KqmCodeSigningEntryTest, TheDescriptionIsOneLineWithFlagsClassChildrenAndInformation) {
    EXPECT_EQ(KqmCodeSigningEntry(Value::Dict{{"k", Value("v")}}, 2).description(),
              "<KqmCodeSigningEntry invalid: N, placeholder: N, regByCaller: N, dataClass: 2, childBundles: "
              "(null), "
              "{ k = v; }>");
    EXPECT_EQ(full().description().find('\n'), std::string::npos);
    EXPECT_NE(full().description().find(
                  "invalid: Y, placeholder: Y, regByCaller: Y, dataClass: 4, childBundles: (b, a)"),
              std::string::npos);
}

}  // namespace
}  // namespace svx::containers
