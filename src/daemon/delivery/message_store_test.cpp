#include "daemon/delivery/message_store.h"

#include <gtest/gtest.h>

#include <string>

namespace svx {
namespace {

TEST(SVXDMessageStoreTest, OneStorePerClassEachWithItsOwnQueue) {
    struct Case {
        SVXDataProtectionClass dataProtectionClass;
        const char* queueLabel;
    };
    const Case cases[] = {
        {kSVXDataProtectionClassC, "SVXDMessageStore-0"},
        {kSVXDataProtectionClassA, "SVXDMessageStore-1"},
        {kSVXDataProtectionClassD, "SVXDMessageStore-2"},
    };
    const SVXDMessageStore* stores[3] = {};
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SVXDMessageStore& store =
            SVXDMessageStore::sharedInstanceForDataProtectionClass(c.dataProtectionClass);
        EXPECT_EQ(&store, &SVXDMessageStore::sharedInstanceForDataProtectionClass(c.dataProtectionClass));
        EXPECT_EQ(store.dataProtectionClass(), c.dataProtectionClass);
        EXPECT_EQ(store.queue().label(), c.queueLabel);
        stores[i] = &store;
    }
    EXPECT_NE(stores[0], stores[1]);
    EXPECT_NE(stores[1], stores[2]);
    EXPECT_NE(stores[0], stores[2]);
    EXPECT_NE(&stores[0]->queue(), &stores[1]->queue());
    EXPECT_NE(&stores[1]->queue(), &stores[2]->queue());
}

}  // namespace
}  // namespace svx
