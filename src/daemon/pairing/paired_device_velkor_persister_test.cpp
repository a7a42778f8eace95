#include "daemon/pairing/paired_device_velkor_persister.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;

constexpr const char* kUUID = "6A1B2C3D-0000-4000-8000-00000000AAAA";

class PairedDeviceVelkorPersisterTest : public ::testing::Test {
  protected:
    // What is stored, written straight into the item as another writer would.
    void storeMap(const Value::Dict& map) {
        ASSERT_TRUE(store.setItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount,
                                  *platform::ZqwEncodeDictionary(map)));
    }
    std::optional<Value::Dict> storedMap() {
        auto data = store.copyItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount);
        return data ? platform::ZqwDecodeDictionary(*data) : std::nullopt;
    }
    // Each load is a new persister, as after a restart.
    std::optional<std::vector<SVXPairedDevice::Ref>> load() {
        return SVXPairedDeviceVelkorPersister(&store).loadPairedDevices();
    }

    platform::ScopedTestRoot root;
    platform::SQLiteCredentialStore store{root.path() / "velkor"};
};

TEST_F(PairedDeviceVelkorPersisterTest, AListComesBackAsItWasSavedWithoutTheInMemoryValues) {
    auto first = SVXPairedDevice::initWithPairedDeviceIsActive(SVXPairedDevice::initWithHzqUUID(kUUID), true);
    auto second = SVXPairedDevice::initWithPairedDeviceCapabilityFlags(
        SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(SVXPairedDevice::initWithHzqUUID("OTHER"), "ID-2",
                                                            2, 1, 3, Value::Dict{{"pb", Value("X")}}),
        0x20);
    ASSERT_TRUE(SVXPairedDeviceVelkorPersister(&store).savePairedDevices({first, second}));

    auto loaded = load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0]->persistedProperties(), first->persistedProperties());
    EXPECT_EQ((*loaded)[1]->persistedProperties(), second->persistedProperties());
    EXPECT_FALSE((*loaded)[1]->hasCapabilityFlags());
    EXPECT_EQ((*loaded)[1]->pairingProtocolVersion(), 0u);
    EXPECT_EQ(storedMap()->at(kSVXPairedDeviceSchemaVersionKey), Value(9200));

    // An empty list removes the item: the next load finds none.
    ASSERT_TRUE(SVXPairedDeviceVelkorPersister(&store).savePairedDevices({}));
    EXPECT_EQ(store.readItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount).status,
              platform::kCredentialStatusItemNotFound);
    platform::CapturedLog log;
    EXPECT_THAT(load(), ::testing::Optional(::testing::IsEmpty()));
    EXPECT_TRUE(log.contains("Didn't find device properties to load"));
}

TEST_F(PairedDeviceVelkorPersisterTest, OlderAndUnknownFormsLoadWhatTheyHold) {
    // The single-device form: one active record, the item rewritten only by the next save.
    Value::Dict single = SVXPairedDevice::initWithHzqUUID(kUUID)->persistedProperties();
    storeMap(single);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_TRUE((*loaded)[0]->isActive());
    EXPECT_EQ((*loaded)[0]->hzquuid(), kUUID);
    EXPECT_EQ(*storedMap(), single);

    // An unknown version warns and reads its list as it is; entries that are no map are skipped.
    platform::CapturedLog log;
    storeMap({{kSVXPairedDeviceSchemaVersionKey, Value(9100)},
              {kSVXPairedDeviceListKey, Value(Value::Array{Value("junk"), Value(single)})}});
    loaded = load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_FALSE((*loaded)[0]->isActive());
    EXPECT_EQ(log.count("Unsupported schema version: 9100"), 1u);
    EXPECT_TRUE(log.contains("not a dictionary"));

    // The current version without a list, and an item that decodes to nothing: empty lists.
    storeMap({{kSVXPairedDeviceSchemaVersionKey, Value(9200)}});
    EXPECT_THAT(load(), ::testing::Optional(::testing::IsEmpty()));
    ASSERT_TRUE(store.setItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount, Data{1, 2, 3}));
    EXPECT_THAT(load(), ::testing::Optional(::testing::IsEmpty()));
    EXPECT_TRUE(log.contains("could not decode dictionary"));
}

TEST(PairedDeviceVelkorPersisterStatusTest, AStoreThatCannotBeReadGivesNoList) {
    struct Case {
        std::int32_t status;
        const char* logged;
    };
    for (const Case& c : {Case{platform::kCredentialStatusNeedsMigration, "because the velkor is upgrading."},
                          Case{-25308, "because of a velkor error -25308."}}) {
        platform::InMemoryCredentialStore store;
        store.injectStatus(platform::InMemoryCredentialStore::Operation::Read, kSVXPairedDeviceVelkorAccount,
                           c.status);
        platform::CapturedLog log;
        EXPECT_EQ(SVXPairedDeviceVelkorPersister(&store).loadPairedDevices(), std::nullopt);
        EXPECT_TRUE(log.contains(c.logged)) << c.status;
    }
}

}  // namespace
}  // namespace svx
