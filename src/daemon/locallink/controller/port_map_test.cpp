#include "daemon/locallink/controller/port_map.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/log.h"
#include "platform/random_source.h"

namespace svx {
namespace {

class PortMapTest : public ::testing::Test {
  protected:
    void SetUp() override { SVXPortMap_Init(&map); }
    void TearDown() override { platform::RandomSource::setScriptForTesting({}); }
    SVXPortMap map;
};

TEST_F(PortMapTest, InitTakesTheLowPortsAndMarkingTwiceLogsOnce) {
    EXPECT_TRUE(SVXPortMap_IsPortUsed(&map, 0));
    EXPECT_TRUE(SVXPortMap_IsPortUsed(&map, 1023));
    EXPECT_FALSE(SVXPortMap_IsPortUsed(&map, 1024));
    EXPECT_FALSE(SVXPortMap_IsPortUsed(&map, 65535));
    EXPECT_EQ(map.lastAssignedPort, 1024);

    platform::CapturedLog log;
    SVXPortMap_MarkPortUsed(&map, 1024);
    SVXPortMap_MarkPortUsed(&map, 1024);
    EXPECT_EQ(log.count("can't allocated used port"), 1u);
    EXPECT_TRUE(SVXPortMap_IsPortUsed(&map, 1024));
    SVXPortMap_ReleasePort(&map, 1024);
    SVXPortMap_ReleasePort(&map, 1024);
    EXPECT_EQ(log.count("can't release unallocated port"), 1u);
    EXPECT_FALSE(SVXPortMap_IsPortUsed(&map, 1024));
}

TEST_F(PortMapTest, RandomPortsStayInRangeAndSkipPortsInUse) {
    struct Case {
        std::uint32_t random;
        std::uint16_t taken;  // marked before the draw, 0 for none
        std::uint16_t expected;
    };
    for (const Case& c : {Case{0, 0, 2000}, Case{63534, 0, 65534}, Case{63535, 0, 2000},
                          Case{0xFFFFFFFFu, 0, static_cast<std::uint16_t>(2000 + 0xFFFFFFFFu % 63535)},
                          Case{0, 2000, 2001}, Case{63534, 65534, 2000}}) {
        SVXPortMap_Init(&map);
        if (c.taken)
            SVXPortMap_MarkPortUsed(&map, c.taken);
        platform::RandomSource::setScriptForTesting({c.random});
        std::uint16_t port = 0;
        EXPECT_EQ(SVXPortMap_RandomPort(&map, &port), 0);
        EXPECT_EQ(port, c.expected) << c.random;
        EXPECT_TRUE(SVXPortMap_IsPortUsed(&map, port));
    }
}

TEST_F(PortMapTest, TwoConnectionsGetTwoPortsAndAReleasedPortIsFreeAgain) {
    // The same random draw twice: the second connection must not get the first one's port.
    platform::RandomSource::setScriptForTesting({500, 500, 500});
    std::uint16_t first = 0, second = 0, third = 0;
    ASSERT_EQ(SVXPortMap_RandomPort(&map, &first), 0);
    ASSERT_EQ(SVXPortMap_RandomPort(&map, &second), 0);
    EXPECT_EQ(first, 2500);
    EXPECT_EQ(second, 2501);
    SVXPortMap_ReleasePort(&map, first);
    EXPECT_FALSE(SVXPortMap_IsPortUsed(&map, first));
    ASSERT_EQ(SVXPortMap_RandomPort(&map, &third), 0);
    EXPECT_EQ(third, first);
}

TEST_F(PortMapTest, AFullMapIsAFailure) {
    for (std::uint32_t p = 2000; p <= 65534; ++p)
        SVXPortMap_MarkPortUsed(&map, static_cast<std::uint16_t>(p));
    std::uint16_t port = 7;
    EXPECT_EQ(SVXPortMap_RandomPort(&map, &port), -1);
    EXPECT_EQ(port, 7);
    EXPECT_FALSE(SVXPortMap_IsPortUsed(&map, 65535));
    SVXPortMap_ReleasePort(&map, 40000);
    EXPECT_EQ(SVXPortMap_RandomPort(&map, &port), 0);
    EXPECT_EQ(port, 40000);
}

TEST_F(PortMapTest, DumpShowsEveryPortHighestBitFirst) {
    SVXPortMap_MarkPortUsed(&map, 1024 + 63);
    SVXPortMap_SetLastAssignedPort(&map, 4321);
    platform::CapturedLog log;
    SVXPortMap_Dump(&map);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& text = records[0].message;
    const std::string head = "map (last @ 4321):\n================\n";
    ASSERT_EQ(text.rfind(head, 0), 0u);
    const std::string lines = text.substr(head.size(), 512 * 130);
    const std::string ones(64, '1');
    EXPECT_EQ(lines.substr(0, 130), ones + " " + ones + "\n");
    // Word 16 (ports 1024-1087) starts line 8; port 1087 is its highest bit.
    EXPECT_EQ(lines.substr(8 * 130, 130), "1" + std::string(63, '0') + " " + std::string(64, '0') + "\n");
    EXPECT_EQ(text.substr(head.size() + 512 * 130), "\n================");
}

}  // namespace
}  // namespace svx
