#include "daemon/locallink/controller/simple_object_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svx {
namespace {

struct Item {
    int value;
    std::string description() const { return "item" + std::to_string(value); }
};

std::shared_ptr<Item> item(int value) {
    return std::make_shared<Item>(Item{value});
}

// The (key, value) pairs in array order.
std::vector<std::pair<std::uint32_t, int>> contents(const SimpleUInt32ToObjectTable<Item>& table) {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (int i = 0; i < table.elementCount; ++i)
        out.emplace_back(table.elements[i].key, table.elements[i].object->value);
    return out;
}

class UInt32TableTest : public ::testing::Test {
  protected:
    void SetUp() override { SimpleUInt32ToObjectTable_Init(&table, 32); }
    void TearDown() override { SimpleUInt32ToObjectTable_Free(&table); }
    SimpleUInt32ToObjectTable<Item> table;
};

TEST_F(UInt32TableTest, GrowsPastItsCapacityKeepingEveryEntry) {
    for (std::uint32_t key = 0; key < 33; ++key)
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, 0x04000400 + key, item(static_cast<int>(key)));
    EXPECT_EQ(table.tableSize, 64);
    EXPECT_EQ(table.elementCount, 33);
    for (std::uint32_t key = 0; key < 33; ++key) {
        Item* found = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 0x04000400 + key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->value, static_cast<int>(key));
    }
    EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 0x04000400 + 33), nullptr);
}

TEST_F(UInt32TableTest, SettingAPresentKeyReplacesAndReleasesTheOldObject) {
    auto first = item(1);
    std::weak_ptr<Item> firstWeak = first;
    SimpleUInt32ToObjectTable_SetObjectForKey(&table, 7, std::move(first));
    SimpleUInt32ToObjectTable_SetObjectForKey(&table, 7, item(2));
    EXPECT_TRUE(firstWeak.expired());
    EXPECT_EQ(contents(table), (std::vector<std::pair<std::uint32_t, int>>{{7, 2}}));
}

TEST_F(UInt32TableTest, RemovalMovesTheLastEntryIntoTheHole) {
    struct Case {
        std::uint32_t removed;
        std::vector<std::pair<std::uint32_t, int>> after;
    };
    for (const Case& c : {Case{1, {{3, 3}, {2, 2}}}, Case{2, {{1, 1}, {3, 3}}}, Case{3, {{1, 1}, {2, 2}}},
                          Case{9, {{1, 1}, {2, 2}, {3, 3}}}}) {
        SimpleUInt32ToObjectTable_Free(&table);
        SimpleUInt32ToObjectTable_Init(&table, 32);
        auto third = item(3);
        std::weak_ptr<Item> thirdWeak = third;
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, 1, item(1));
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, 2, item(2));
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, 3, std::move(third));
        SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, c.removed);
        EXPECT_EQ(contents(table), c.after) << "removed " << c.removed;
        EXPECT_EQ(thirdWeak.expired(), c.removed == 3) << "removed " << c.removed;
    }
    // The last case removed nothing: taking the three out one by one empties the table.
    for (std::uint32_t key : {2u, 1u, 3u})
        SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, key);
    EXPECT_EQ(table.elementCount, 0);
    EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 3), nullptr);
}

TEST_F(UInt32TableTest, EnumerationThatRemovesEverythingVisitsEachEntryOnce) {
    std::vector<std::weak_ptr<Item>> weak;
    for (int i = 0; i < 5; ++i) {
        auto object = item(i);
        weak.push_back(object);
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, static_cast<std::uint32_t>(i), std::move(object));
    }
    std::vector<int> visited;
    SimpleUInt32ToObjectTable_EnumerateAndRemove(&table,
                                                 [&](std::uint32_t, Item* object, bool*, bool* remove) {
                                                     visited.push_back(object->value);
                                                     *remove = true;
                                                 });
    // Each removal moves the last entry to the front, which is visited next.
    EXPECT_EQ(visited, (std::vector<int>{0, 4, 3, 2, 1}));
    EXPECT_EQ(table.elementCount, 0);
    for (const auto& w : weak)
        EXPECT_TRUE(w.expired());
}

TEST_F(UInt32TableTest, EnumerationStopsAndRemovesSelectively) {
    for (int i = 0; i < 5; ++i)
        SimpleUInt32ToObjectTable_SetObjectForKey(&table, static_cast<std::uint32_t>(i), item(i));
    std::vector<int> visited;
    SimpleUInt32ToObjectTable_EnumerateAndRemove(&table,
                                                 [&](std::uint32_t key, Item*, bool* stop, bool* remove) {
                                                     visited.push_back(static_cast<int>(key));
                                                     *remove = key % 2 == 1;
                                                     *stop = visited.size() == 3;
                                                 });
    // 0 kept; 1 removed, 4 moves in and is kept; 2 is the third visit and stops the walk.
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(contents(table), (std::vector<std::pair<std::uint32_t, int>>{{0, 0}, {4, 4}, {2, 2}, {3, 3}}));
}

TEST(SimpleObjectTableTest, ATableWithoutElementsOnlyLogs) {
    platform::CapturedLog log;
    SimpleUInt32ToObjectTable<Item> table;
    SimpleUInt32ToObjectTable_Init(&table, 0);
    SimpleUInt32ToObjectTable_SetObjectForKey(&table, 1, item(1));
    EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 1), nullptr);
    SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, 1);
    EXPECT_EQ(table.elementCount, 0);
    EXPECT_TRUE(log.contains("SimpleUInt32ToObjectTable_SetObjectForKey: table empty"));
    EXPECT_TRUE(log.contains("SimpleUInt32ToObjectTable_ObjectForKey_NoRetain: table empty"));
    EXPECT_TRUE(log.contains("SimpleUInt32ToObjectTable_RemoveObjectForKey: table empty"));
}

TEST(SimpleObjectTableTest, TextKeysAreCopiedAndComparedAsText) {
    SimpleStringToObjectTable<Item> table;
    SimpleStringToObjectTable_Init(&table, 1);
    std::string key = "device-A";
    SimpleStringToObjectTable_SetObjectForKey(&table, key, item(1));
    key[7] = 'B';  // the table kept its own copy
    SimpleStringToObjectTable_SetObjectForKey(&table, key, item(2));
    SimpleStringToObjectTable_SetObjectForKey(&table, "device-C", item(3));
    EXPECT_EQ(table.tableSize, 4);
    ASSERT_NE(SimpleStringToObjectTable_ObjectForKey_NoRetain(&table, "device-A"), nullptr);
    EXPECT_EQ(SimpleStringToObjectTable_ObjectForKey_NoRetain(&table, "device-A")->value, 1);
    EXPECT_EQ(SimpleStringToObjectTable_ObjectForKey_NoRetain(&table, "device-a"), nullptr);
    SimpleStringToObjectTable_RemoveObjectForKey(&table, "device-A");
    EXPECT_EQ(table.elements[0].key, "device-C");
    int visits = 0;
    SimpleStringToObjectTable_EnumerateAndRemove(&table, [&](const std::string&, Item*, bool*, bool* remove) {
        ++visits;
        *remove = true;
    });
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(table.elementCount, 0);
    SimpleStringToObjectTable_Free(&table);
}

TEST(SimpleObjectTableTest, TextObjectsShowAsThemselvesInTheLog) {
    platform::CapturedLog log;
    SimpleUInt32ToObjectTable<std::string> table;
    SimpleUInt32ToObjectTable_Init(&table, 2);
    SimpleUInt32ToObjectTable_SetObjectForKey(&table, 0xAB, std::make_shared<std::string>("hello"));
    SimpleUInt32ToObjectTable_SetObjectForKey(&table, 0xAB, std::shared_ptr<std::string>());
    SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, 0xCD);
    EXPECT_TRUE(log.contains("UI32Table_Set: key 000000AB at 0 (total elements: 1) store object hello"));
    EXPECT_TRUE(log.contains("UI32Table_Set: replacing object hello with (null)"));
    EXPECT_TRUE(log.contains("UI32Table_Remove: did not find 000000CD (from 1 entries)"));
    SimpleUInt32ToObjectTable_Free(&table);
}

}  // namespace
}  // namespace svx
