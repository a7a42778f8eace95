// The network-configuration store's values, read from the interface list; the interface serving
// as Wi-Fi answers under the device's Wi-Fi name.
#include "platform/dynamic_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

TEST(DynamicStoreTest, InterfaceKeysAnswerTheirAddresses) {
    // A failed ASSERT inside the loop below returns from the whole test, so the later keys go
    // unchecked; SCOPED_TRACE names the key that failed.
    ScopedTestRoot root;
    (void)Preferences::shared().setValue("WiFiInterface", Value("lo"), "com.orvale.svx");
    auto store = DynamicStore::create("test", [](const std::vector<std::string>&) {});
    ASSERT_TRUE(store);
    // The bracket in this pattern never closes, so it is no valid regular expression and must be
    // refused; the next line closes it and is accepted.
    EXPECT_FALSE(store->setNotificationKeys({}, {"State:/Network/Interface/[^/+/IPv4"}));
    EXPECT_TRUE(store->setNotificationKeys({}, {"State:/Network/Interface/[^/]+/IPv[46]"}));

    struct Case {
        const char* key;
        bool answers;  // with the loopback address among its addresses
    };
    const Case cases[] = {
        {"State:/Network/Interface/en0/IPv4", true},
        {"State:/Network/Interface/lo/IPv4", true},
        {"State:/Network/Interface/no-such-if0/IPv4", false},
        {"State:/Network/Interface/en0/IPv5", false},
        {"State:/Network/Interface//IPv4", false},
        {"State:/Network/Global/IPv4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto value = store->copyValue(c.key);
        ASSERT_EQ(value.has_value(), c.answers);
        if (!value)
            continue;
        const Value::Dict* dict = value->asDict();
        // The key is counted first because at() would throw on a missing one.
        ASSERT_TRUE(dict && dict->count("Addresses"));
        const Value::Array* addresses = dict->at("Addresses").asArray();
        ASSERT_TRUE(addresses);
        EXPECT_NE(std::find(addresses->begin(), addresses->end(), Value("127.0.0.1")), addresses->end());
    }
}

}  // namespace
}  // namespace svx::platform
