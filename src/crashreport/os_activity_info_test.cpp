#include "crashreport/os_activity_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/crash_report.h"

namespace svx::crashreport {
namespace {

using platform::ActivityTracing;
using platform::Value;

ActivityTracing::UUIDBytes uuidOf(std::uint8_t first) {
    ActivityTracing::UUIDBytes uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        uuid[i] = static_cast<std::uint8_t>(first + i);
    }
    return uuid;
}

class OSActivityInfoTest : public ::testing::Test {
  protected:
    void TearDown() override { ActivityTracing::setScriptForTesting({}); }

    // A process whose thread 7 runs activity 0x55 (when `running`), answered from a thread of its own.
    void script(bool running) {
        ActivityTracing::Process process;
        process.breadcrumbs = {{10, std::string("Launch"), 0x11}, {20, std::string("Open\ndocument"), 0x55}};
        process.activities = {{0x55, 5, std::string("open"), std::string("timed\tout"), uuidOf(0x20),
                               std::string("/usr/lib/Doc(1).so"), 0x40}};
        process.messages = {
            {30, 0x55, 7, uuidOf(0x20), std::string("/usr/lib/Doc(1).so"), 0x10, std::string("one")},
            {40, 0x55, 7, uuidOf(0x20), std::string("/usr/lib/Doc(1).so"), 0x20, std::string("two")},
            {50, 0x66, 8, std::nullopt, std::nullopt, 0, std::string("other thread")}};
        ActivityTracing::setScriptForTesting({[process](std::uint64_t, ActivityTracing::Handler handler) {
                                                  std::thread([process, handler] {
                                                      handler(ActivityTracing::Diagnostic{{process}}, 0);
                                                  }).join();
                                                  return true;
                                              },
                                              [](std::uint32_t) { return std::optional<std::uint64_t>(7); },
                                              [running](std::uint32_t, std::uint64_t) {
                                                  return running ? std::optional<std::uint64_t>(0x55)
                                                                 : std::nullopt;
                                              }});
    }
};

TEST_F(OSActivityInfoTest, NoActivityTracingGivesNoObject) {
    EXPECT_EQ(OSActivityInfo::create(1, 2, 3, 4), nullptr);
}

TEST_F(OSActivityInfoTest, TheThreadsActivityIsMarkedInTheBreadcrumbsAndNamedInItsBlock) {
    script(true);
    auto info = OSActivityInfo::create(1, 2, 3, 4);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->hasCrashedThreadActivity());
    EXPECT_FALSE(info->hasGlobalTraceBuffer());
    const std::string crumbs = info->breadcrumbDescription();
    EXPECT_THAT(crumbs,
                ::testing::MatchesRegex("[0-9]+ +Open document \\(Activity ID: 0x0000000000000055\\)\n"
                                        "[0-9]+ +Launch\n"));
    const std::string block = info->crashedThreadActivityDescriptionWithBinaryImages({});
    EXPECT_THAT(block, ::testing::HasSubstr("Activity ID:             0x0000000000000055\n"
                                            "Activity Name:           open\n"
                                            "Activity Breadcrumb:     Open document\n"
                                            "Activity Image Path:     /usr/lib/Doc(1).so\n"));
    EXPECT_THAT(block, ::testing::HasSubstr("Activity Failure Reason: timed out\n"));
    EXPECT_THAT(block, ::testing::HasSubstr("Trace Messages (reverse chronological seconds):\n"));
    // Only the activity's own messages, newest first, of one synthetic image.
    EXPECT_THAT(block, ::testing::ContainsRegex("Doc\\[1\\]\\.so +\t0xffff000000000020 two\n"));
    EXPECT_THAT(block, ::testing::ContainsRegex("Doc\\[1\\]\\.so +\t0xffff000000000010 one\n"));
    EXPECT_EQ(block.find("other thread"), std::string::npos);
    EXPECT_EQ(info->externalBinaryImages().size(), 1u);
}

TEST_F(OSActivityInfoTest, UnknownImagesGetSyntheticStartsFourGibibytesApart) {
    OSActivityInfo info;
    info.addActivityTraceMessageWithTimeStamp(1, uuidOf(0x20), std::string("/a/A"), 0x10, std::string("a1"));
    info.addActivityTraceMessageWithTimeStamp(2, uuidOf(0x30), std::string("/b/B"), 0x10, std::string("b"));
    info.addActivityTraceMessageWithTimeStamp(3, uuidOf(0x20), std::string("/a/A"), 0x20, std::string("a2"));
    info.addActivityTraceMessageWithTimeStamp(4, uuidOf(0x40), std::string("/k/K"), 0x8,
                                              std::string("known"));
    info.addActivityTraceMessageWithTimeStamp(5, std::nullopt, std::nullopt, 0x8, std::nullopt);
    const auto known = uuidOf(0x40);
    const Value::Array images{
        Value::Dict{{platform::kOmqBinaryInfoDwarfUUIDKey, Value::data(known.data(), 16)},
                    {"StartAddress", Value(0x7000ull)}}};
    EXPECT_TRUE(info.hasGlobalTraceBuffer());
    const std::string text = info.globalTraceBufferDescriptionWithBinaryImages(images);
    EXPECT_THAT(text, ::testing::StartsWith("Global Trace Buffer (reverse chronological seconds):\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("\t0x0000000000000000 \n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("K +\t0x0000000000007008 known\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("A +\t0xffff000000000020 a2\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("B +\t0xffff000100000010 b\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("A +\t0xffff000000000010 a1\n"));
    ASSERT_EQ(info.externalBinaryImages().size(), 2u);
    const Value& second = info.externalBinaryImages()[1];
    EXPECT_EQ(second[platform::kOmqBinaryInfoIdentifierKey], Value("B"));
    EXPECT_EQ(second[platform::kOmqBinaryInfoArchitectureKey], Value("arm"));
    EXPECT_EQ(second["StartAddress"], Value(0xFFFF000100000000ull));
    EXPECT_EQ(second["Size"], Value(0x100000000ull));
}

}  // namespace
}  // namespace svx::crashreport
