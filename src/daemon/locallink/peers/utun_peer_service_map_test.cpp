#include "daemon/locallink/peers/utun_peer_service_map.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

namespace svx {
namespace {

using platform::UUID;

const UUID kFirstInstance = *UUID::parse("11111111-2222-3333-4444-555555555555");
const UUID kSecondInstance = *UUID::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// The ID the map hands out (or has) for a name; 0 when it answers no.
struct Answer {
    std::uint16_t streamID = 0;
    bool created = false;
    bool instanceChanged = false;
};

Answer idFor(SVXUTunPeerServiceMap& map, const std::string& name, bool create = true,
             const UUID& instance = kFirstInstance) {
    Answer answer;
    std::uint16_t streamID = 0;
    if (map.translateServiceName(name, &streamID, create, &answer.created, instance, &answer.instanceChanged))
        answer.streamID = streamID;
    return answer;
}

std::string nameFor(SVXUTunPeerServiceMap& map, std::uint16_t streamID) {
    std::string name;
    bool changed = false;
    return map.translateStreamID(streamID, &name, kFirstInstance, &changed) ? name : "-";
}

SVXUTunPeerServiceMap& mapOf(SVXUTunPeerServiceMap& map, const UUID& instance = kFirstInstance) {
    map.setRemoteInstanceID(instance);
    return map;
}

TEST(UTunPeerServiceMap, HandsOutIDsFromOneAndAnswersKnownNamesWithoutCreating) {
    SVXUTunPeerServiceMap map;
    mapOf(map);
    EXPECT_EQ(idFor(map, "com.example.a").streamID, 1);
    EXPECT_EQ(idFor(map, "com.example.b").streamID, 2);
    const Answer third = idFor(map, "com.example.c");
    EXPECT_EQ(third.streamID, 3);
    EXPECT_TRUE(third.created);
    const Answer again = idFor(map, "com.example.a");
    EXPECT_EQ(again.streamID, 1);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(nameFor(map, 2), "com.example.b");
    EXPECT_EQ(nameFor(map, 0), "-");  // 0 is never handed out

    // Without creating, an unknown name answers no and leaves the flag alone.
    std::uint16_t streamID = 77;
    bool created = true, changed = false;
    EXPECT_FALSE(
        map.translateServiceName("com.example.d", &streamID, false, &created, kFirstInstance, &changed));
    EXPECT_TRUE(created);
    EXPECT_EQ(map.count(), 3u);
}

TEST(UTunPeerServiceMap, AssociationsRepointAndCreatedIDsStepAroundThem) {
    SVXUTunPeerServiceMap map;
    mapOf(map);
    bool changed = false;
    map.associateServiceName("com.example.theirs", 1, kFirstInstance, &changed);
    EXPECT_EQ(idFor(map, "com.example.mine").streamID, 2);  // 1 is taken

    // A name already mapped points to the new ID; the old ID still names it.
    map.associateServiceName("com.example.theirs", 40, kFirstInstance, &changed);
    EXPECT_EQ(idFor(map, "com.example.theirs", false).streamID, 40);
    EXPECT_EQ(nameFor(map, 1), "com.example.theirs");
    EXPECT_EQ(nameFor(map, 40), "com.example.theirs");
    EXPECT_FALSE(changed);
}

TEST(UTunPeerServiceMap, RefusesNamesOnceAllIDsAreGivenAndStartsAgainAfterAReset) {
    platform::CapturedLog log;
    SVXUTunPeerServiceMap map;
    mapOf(map);
    for (std::uint32_t i = 1; i <= 65534; ++i)
        ASSERT_EQ(idFor(map, "s" + std::to_string(i)).streamID, i);
    EXPECT_EQ(idFor(map, "last").streamID, 65535);  // the top of the range, then the next wraps
    EXPECT_EQ(map.count(), 65535u);
    const Answer refused = idFor(map, "one too many");
    EXPECT_EQ(refused.streamID, 0);
    EXPECT_FALSE(refused.created);
    EXPECT_TRUE(log.contains("ServiceMap is at maximum capacity! 65535"));
    EXPECT_EQ(idFor(map, "s7", false).streamID, 7);  // known names still answer

    map.setRemoteInstanceID(kSecondInstance);
    EXPECT_EQ(map.count(), 0u);
    EXPECT_EQ(idFor(map, "fresh", true, kSecondInstance).streamID, 1);
}

TEST(UTunPeerServiceMap, AnIDSpaceUsedUpByStaleAssociationsRefusesInsteadOfLooping) {
    SVXUTunPeerServiceMap map;
    mapOf(map);
    bool changed = false;
    // One name moved across every ID: one name, all 65535 IDs in use.
    for (std::uint32_t id = 1; id <= 65535; ++id)
        map.associateServiceName("wanderer", static_cast<std::uint16_t>(id), kFirstInstance, &changed);
    EXPECT_EQ(map.count(), 1u);
    const Answer refused = idFor(map, "new");
    EXPECT_EQ(refused.streamID, 0);
    EXPECT_FALSE(refused.created);
}

TEST(UTunPeerServiceMap, ANewRemoteInstanceEmptiesTheMap) {
    platform::CapturedLog log;
    SVXUTunPeerServiceMap map;
    mapOf(map);
    idFor(map, "com.example.a");
    idFor(map, "com.example.b");

    map.setRemoteInstanceID(kFirstInstance);  // the same instance keeps everything
    EXPECT_EQ(map.count(), 2u);

    // A call from an older view of the other side empties the map, answers no and says so, but
    // does not store that instance.
    const Answer stale = idFor(map, "com.example.a", true, kSecondInstance);
    EXPECT_EQ(stale.streamID, 0);
    EXPECT_TRUE(stale.instanceChanged);
    EXPECT_EQ(map.count(), 0u);
    EXPECT_TRUE(
        log.contains("Remote instance ID do not match: old [11111111-2222-3333-4444-555555555555] new "
                     "[AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE]"));
    EXPECT_EQ(idFor(map, "com.example.b").streamID, 1);  // the stored instance still holds, IDs from 1

    bool changed = false;
    std::string name;
    EXPECT_FALSE(map.translateStreamID(1, &name, kSecondInstance, &changed));
    EXPECT_TRUE(changed);
    changed = false;
    map.associateServiceName("x", 9, kSecondInstance, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(map.count(), 0u);  // nothing recorded

    // A new instance stored: emptied, and from then on that instance is the one that holds.
    idFor(map, "com.example.c");
    map.setRemoteInstanceID(kSecondInstance);
    EXPECT_EQ(map.count(), 0u);
    EXPECT_TRUE(log.contains("Remote instance ID reset: old [11111111"));
    EXPECT_EQ(idFor(map, "com.example.d", true, kSecondInstance).streamID, 1);
    EXPECT_NE(map.description().find("nextStreamID 2"), std::string::npos);
}

}  // namespace
}  // namespace svx
