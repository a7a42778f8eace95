#include "daemon/core/data_protection_class.h"

#include <gtest/gtest.h>

namespace svx {
namespace {

TEST(DataProtectionClassTest, TextFormsReadBackToTheirClass) {
    struct Case {
        std::uint32_t number;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "C"}, Case{1, "A"}, Case{2, "D"}, Case{3, "3"}, Case{4000000000u, "4000000000"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SVXDataProtectionClassStringFromDataProtectionClass(c.number), c.text);
        EXPECT_EQ(SVXDataProtectionClassFromDataProtectionClassString(c.text), c.number);
    }
    for (const char* text : {"", "c", "B", "1x", "-1", "99999999999"})
        EXPECT_EQ(SVXDataProtectionClassFromDataProtectionClassString(text), 0u) << text;
}

}  // namespace
}  // namespace svx
