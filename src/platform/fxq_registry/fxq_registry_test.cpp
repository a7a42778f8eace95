/*
 * Drives the registry through a real property list written below a scoped test root. The first
 * test follows one record from absent, to matching, to changed so that it no longer matches; the
 * second checks that file permissions alone can hide a record.
 */
#include "platform/fxq_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

// Creates the parent directories first, since a new root need not have them. `mode` is what lets a
// test choose between an accepted and a refused file.
void writeRegistry(const Value::Dict& registry, mode_t mode) {
    const auto path = Roots::devicePath(kFxqRegistryDevicePath).value();
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(files::writeAtomically(path, plist::encodeBinary(Value(registry)).value(), mode));
}

TEST(FxqRegistryTest, TheRecordMatchesUntilItIsClearedAndTheClearingIsKept) {
    ScopedTestRoot root;
    EXPECT_FALSE(FxqRegistry::matchingServiceProperties("FxqService", {}));
    writeRegistry({{"FxqPlatformSerialNumber", "SN1"},
                   {"PMU", Value::Dict{{"FxqPMUBootErrorClear", 0}, {"FxqPMUBootErrorPanicCount", 2}}}},
                  0644);
    const Value::Dict match{{"FxqPMUBootErrorClear", 0}};
    auto record = FxqRegistry::matchingServiceProperties("FxqService", match);
    ASSERT_TRUE(record);
    EXPECT_EQ(Value(*record)["FxqPMUBootErrorPanicCount"], Value(2));
    EXPECT_EQ(FxqRegistry::platformSerialNumber(), std::optional<std::string>("SN1"));
    EXPECT_FALSE(FxqRegistry::matchingServiceProperties("OtherService", match));

    ASSERT_TRUE(FxqRegistry::setServiceProperty("FxqService", "FxqPMUBootErrorClear", 1));
    // The stored value is now 1, so a match on 0 finds nothing.
    EXPECT_FALSE(FxqRegistry::matchingServiceProperties("FxqService", match));
    // Setting a property must leave the entries beside "PMU" in place.
    EXPECT_EQ(FxqRegistry::platformSerialNumber(), std::optional<std::string>("SN1"));
}

TEST(FxqRegistryTest, ARegistryOthersCanWriteIsNotTrusted) {
    ScopedTestRoot root;
    writeRegistry({{"PMU", Value::Dict{{"FxqPMUBootErrorClear", 0}}}}, 0666);
    // The empty match would accept any record, so only the 0666 mode can explain the missing
    // result.
    EXPECT_FALSE(FxqRegistry::matchingServiceProperties("FxqService", {}));
}

}  // namespace
}  // namespace svx::platform
