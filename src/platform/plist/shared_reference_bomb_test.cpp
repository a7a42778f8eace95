// A document of a few hundred bytes that stands for 2^81 values is refused by every reader of
// outside bytes, at once, before anything walks it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_wire.h"
#include "platform/plist.h"
#include "platform/plist_test_documents.h"
#include "platform/qlm_frame.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace svx::platform {
namespace {

// The bomb as the body of a message frame from a client.
Value::Data bombFrame(const Value::Data& bomb) {
    qlm::FrameHeader header;
    header.messageID = 1;
    Value::Data frame = qlm::encodeFrame(header, {{"k", Value("v")}}, {}).value();
    frame.resize(qlm::kFrameHeaderSize);
    const auto length = static_cast<std::uint32_t>(bomb.size());
    for (int i = 0; i < 4; ++i)
        frame[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    frame.insert(frame.end(), bomb.begin(), bomb.end());
    return frame;
}

TEST(SharedReferenceBombTest, EveryReaderOfOutsideBytesRefusesItAtOnce) {
    ScopedTestRoot root;
    const Value::Data bomb = plist::testing::sharedReferenceBomb();
    ASSERT_LT(bomb.size(), 700u);
    const auto started = std::chrono::steady_clock::now();

    const auto decoded = plist::decode(bomb);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code(), plist::kPlistErrorTooLarge);

    struct Case {
        const char* name;
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"a client's message frame",
         [&] {
             const auto frame = qlm::parseFrame(bombFrame(bomb));
             return !frame && frame.error().code() == qlm::kQLMErrorBadFrame;
         }},
        {"a server's reply",
         [&] {
             const auto reply = VroMessageWire::decodeReply(std::nullopt, bomb);
             return !reply && reply.error().code() == kMessageDeliveryErrorBadReply;
         }},
        {"the server bag file",
         [&] {
             const auto path = Roots::devicePath(kServerBagDevicePath).value();
             std::filesystem::create_directories(path.parent_path());
             if (!files::writeAtomically(path, bomb, 0644))
                 return false;
             CapturedLog log;
             FileServerBag bag;
             return bag.objectForKey("bomb").isNull() && log.contains("is not a property-list map");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.refused());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace svx::platform
