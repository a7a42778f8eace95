#include "crashreport/stack_shot_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crashreport/stackshot_fixtures_test_support.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/kernel_diagnostics.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::crashreport {
namespace {

using platform::Value;
using testing::fixtureBuffer;

constexpr std::uint8_t kCacheUUIDFirst = 0x40;

struct Decoded {
    std::vector<std::string> sections;  // one JSON line each
    std::vector<Value> values;
    std::vector<std::string> notes;
    Value::Array usedImages;
};

class StackShotReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StackShotReport::resetProcessStateForTesting();
        BinaryImageCatalog::resetSharedCachesForTesting();
        platform::KernelDiagnostics::setSharedCacheForTesting([](const ImageUUID& uuid) {
            std::vector<platform::KernelDiagnostics::CacheLibrary> libraries;
            if (uuid[0] == kCacheUUIDFirst) {
                ImageUUID library{};
                for (std::size_t i = 0; i < library.size(); ++i) {
                    library[i] = static_cast<std::uint8_t>(0x50 + i);
                }
                libraries.push_back({library, 0x180000000, 0x10000});
            }
            return libraries;
        });
    }
    void TearDown() override {
        platform::KernelDiagnostics::setSharedCacheForTesting({});
        platform::KernelDiagnostics::setStackshotForTesting({});
        platform::KernelDiagnostics::setMemorystatusForTesting({});
        BinaryImageCatalog::resetSharedCachesForTesting();
        StackShotReport::resetProcessStateForTesting();
        ::unsetenv("SORVEX_SYSFS_DIR");
    }

    void setTasking(const Value::Dict& tuning) {
        const auto path = m_root.path() / "etc/sorvex/tasking.plist";
        std::filesystem::create_directories(path.parent_path());
        auto bytes = platform::plist::encodeBinary(Value(Value::Dict{{"stackshot_tuning", tuning}}));
        ASSERT_TRUE(platform::files::writeAtomically(path, bytes.value(), 0644));
        StackShotReport::resetProcessStateForTesting();
    }

    Decoded decode(const std::vector<std::uint8_t>& buffer, const Value* tuning, Value::Array frontmost = {},
                   bool legacy = false) {
        StackShotReport report(std::string("SampleApp"), "test", {});
        report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), frontmost, 0, 0,
                                  0);
        Decoded decoded;
        BinaryImageCatalog catalog;
        auto block = [&](const Value::Dict& section) {
            decoded.sections.push_back(platform::OrvaleErrorReport::jsonText(Value(section)));
            decoded.values.emplace_back(section);
        };
        if (legacy) {
            report.decodeTraceWithBlock(block, tuning, catalog);
        } else {
            report.decodeMurrowenWithBlock(block, tuning, catalog);
        }
        decoded.notes = report.notes();
        decoded.usedImages = catalog.reportUsedImages();
        return decoded;
    }

    // SVX_WRITE_GOLDEN=1 writes `actual` as the golden file instead: review the difference.
    static std::vector<std::string> golden(const std::string& name, const std::vector<std::string>& actual) {
        const std::string path = std::string(SVX_TESTDATA_DIR) + "/" + name;
        if (std::getenv("SVX_WRITE_GOLDEN")) {
            std::ofstream out(path);
            for (const std::string& line : actual) {
                out << line << "\n";
            }
        }
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
};

TEST_F(StackShotReportTest, ChunkedBufferGivesTheGoldenSections) {
    const auto buffer = fixtureBuffer("chunked", "small");
    ASSERT_FALSE(buffer.empty());
    const Decoded decoded = decode(buffer, nullptr);
    EXPECT_EQ(decoded.sections, golden("chunked_small.sections", decoded.sections));
    EXPECT_EQ(decoded.notes,
              std::vector<std::string>{"1 of 2 threads had unmapped pages causing truncated backtraces"});
    const std::string images = platform::OrvaleErrorReport::jsonText(Value(decoded.usedImages));
    EXPECT_EQ(golden("chunked_small.images", {images}), std::vector<std::string>{images});
}

TEST_F(StackShotReportTest, LegacyBufferGivesTheGoldenSections) {
    const auto buffer = fixtureBuffer("legacy", "small");
    ASSERT_FALSE(buffer.empty());
    const Decoded decoded = decode(buffer, nullptr, {}, true);
    EXPECT_EQ(decoded.sections, golden("legacy_small.sections", decoded.sections));
    EXPECT_EQ(decoded.notes,
              std::vector<std::string>{"1 thread(s) had unmapped pages causing truncated backtrace(s)"});
}

// "<pid>/<highlighted>" of each process section, in order.
std::vector<std::string> processSections(const Decoded& decoded) {
    std::vector<std::string> pids;
    for (const Value& section : decoded.values) {
        if (section.size() != 2 || !section.contains("3043") || section.contains("syslog")) {
            continue;
        }
        for (const auto& [key, value] : *section.asDict()) {
            if (key != "3043") {
                pids.push_back(key + "/" + std::to_string(section["3043"].asInt().value_or(-1)));
            }
        }
    }
    return pids;
}

// The task map of `pid`.
Value taskOf(const Decoded& decoded, const std::string& pid) {
    for (const Value& section : decoded.values) {
        if (section.contains("3043") && section.contains(pid)) {
            return section[pid];
        }
    }
    return Value();
}

TEST_F(StackShotReportTest, TheProcessFilterKeepsWhatTheTuningAsks) {
    const auto buffer = fixtureBuffer("chunked", "small");
    const struct {
        const char* name;
        Value::Dict tuning;
        bool withTuning;
        Value::Array frontmost;
        std::vector<std::string> kept;  // pid/highlighted
    } cases[] = {
        {"no tuning", {}, false, {}, {"0/0", "42/0"}},
        {"allPids false", {{"allPids", false}}, true, {}, {"0/0"}},
        {"allPids false, frontmost", {{"allPids", false}}, true, {42}, {"0/0", "42/1"}},
        {"kernel false too", {{"allPids", false}, {"kernel", false}}, true, {}, {}},
        {"kernel false, kernel frontmost", {{"allPids", false}, {"kernel", false}}, true, {0}, {"0/1"}},
        {"everything", {{"kernel", 1}, {"allPids", 1}}, true, {}, {"0/0", "42/0"}},
    };
    for (const auto& c : cases) {
        const Value tuning(c.tuning);
        const Decoded decoded = decode(buffer, c.withTuning ? &tuning : nullptr, c.frontmost);
        EXPECT_EQ(processSections(decoded), c.kept) << c.name;
        const bool opened =
            std::count(decoded.sections.begin(), decoded.sections.end(), "{\"processByPid\":3041}");
        const bool closed = std::count(decoded.sections.begin(), decoded.sections.end(), "{\"\":3040}");
        EXPECT_EQ(opened, !c.kept.empty()) << c.name;
        EXPECT_EQ(closed, !c.kept.empty()) << c.name;
    }
}

TEST_F(StackShotReportTest, TheKernelsImagesReachTheCatalogWhenTheKernelIsOmitted) {
    const auto buffer = fixtureBuffer("chunked", "small");
    const Value tuning(Value::Dict{{"kernel", false}});
    const Decoded decoded = decode(buffer, &tuning);
    // The app's thread has no kernel frames; its wait event is a process frame. The kernel's
    // image is known all the same: a lookup in it is numbered 'K'.
    BinaryImageCatalog catalog;
    StackShotReport report(std::string("x"), "", {});
    report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), std::nullopt, 0, 0,
                              0);
    report.decodeMurrowenWithBlock([](const Value::Dict&) {}, &tuning, catalog);
    BinaryImageList none;
    EXPECT_EQ(catalog.searchFrame(0xFFFFFFF007004010, none).at(1), Value(0x10ull));
    EXPECT_EQ(catalog.reportUsedImages().back().at(2), Value("K"));
    EXPECT_EQ(processSections(decoded), std::vector<std::string>{"42/0"});
}

TEST_F(StackShotReportTest, ThreadTimesWithoutATimebaseAreNanoseconds) {
    const Decoded decoded = decode(fixtureBuffer("chunked", "no-timebase"), nullptr);
    const Value app = taskOf(decoded, "42");
    EXPECT_DOUBLE_EQ(app["threadById"]["201"]["userTime"].asReal().value_or(0), 0.003);
    EXPECT_DOUBLE_EQ(app["userTimeTask"].asReal().value_or(0), 1.003);
}

TEST_F(StackShotReportTest, BrokenBuffersEndTheWalkWithinTheBufferAndSaySo) {
    const struct {
        const char* layout;
        const char* variant;
        const char* note;
        bool processesClosed;
    } cases[] = {
        {"chunked", "item-past-end", "kc snapshot buffer ends early (item past the end at offset 1212)",
         true},
        {"chunked", "array-count", "kc snapshot buffer ends early (array count past its item at offset 1050)",
         true},
        {"chunked", "open-container", "kc snapshot buffer ends early (containers left open at offset 1196)",
         true},
        {"chunked", "no-end", "kc snapshot buffer ends early (item header past the end at offset 1212)",
         true},
        {"chunked", "bad-begin", "non-parseable kc snapshot buffer", false},
        {"legacy", "unknown-magic", "non-parseable snapshot buffer: unrecognized magic value 0x12345678",
         true},
        {"legacy", "task-past-end", "snapshot buffer ends early (record past the end at offset 1395)", true},
        {"legacy", "thread-past-end", "snapshot buffer ends early (record past the end at offset 1395)",
         true},
    };
    for (const auto& c : cases) {
        const auto buffer = fixtureBuffer(c.layout, c.variant);
        ASSERT_FALSE(buffer.empty()) << c.variant;
        const Decoded decoded = decode(buffer, nullptr, {}, std::string(c.layout) == "legacy");
        EXPECT_THAT(decoded.notes, ::testing::Contains(std::string(c.note))) << c.variant;
        const bool closed = !decoded.sections.empty() && decoded.sections.back() == "{\"\":3040}";
        EXPECT_EQ(closed, c.processesClosed) << c.variant;
        if (std::string(c.variant) == "unknown-magic") {
            EXPECT_EQ(processSections(decoded), (std::vector<std::string>{"0/0", "42/0"}));
        }
    }
}

TEST_F(StackShotReportTest, AThreadNameWithoutItsNulEndsAtItsItem) {
    const Decoded decoded = decode(fixtureBuffer("chunked", "name-no-nul"), nullptr);
    EXPECT_EQ(taskOf(decoded, "42")["threadById"]["201"]["name"], Value("main"));
}

}  // namespace
}  // namespace svx::crashreport
