/*
 * Tests stackshot reports from the raw buffer to the saved file. Most tests take a prepared buffer
 * by layout and variant name, let a StackShotReport decode it and compare the sections it emits,
 * its notes and the images it used. Others replace the kernel calls with lambdas to check the
 * capture flags, the error notes and the frontmost processes, or save reports under a temporary
 * root. Reports share process-wide state, so the fixture resets that state and the kernel fakes
 * around each test.
 */
#include "crashreport/stack_shot_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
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

// The fake shared cache answers for UUIDs that begin with this byte.
constexpr std::uint8_t kCacheUUIDFirst = 0x40;

// What one decoding left behind. `sections` and `values` hold the same sections in the same order,
// as text for golden files and as values for lookups.
struct Decoded {
    std::vector<std::string> sections;  // one JSON line each
    std::vector<Value> values;
    std::vector<std::string> notes;
    Value::Array usedImages;
};

// Gives each test a root folder, a clock moved by hand and a fake shared cache, and holds the
// helpers that decode buffers.
class StackShotReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without these resets a tuning, a shared cache or the time of the last thermal query
        // could carry over from an earlier test.
        StackShotReport::resetProcessStateForTesting();
        BinaryImageCatalog::resetSharedCachesForTesting();
        platform::KernelDiagnostics::setSharedCacheForTesting([](const ImageUUID& uuid) {
            std::vector<platform::KernelDiagnostics::CacheLibrary> libraries;
            // A matching cache has one library, at 0x180000000 and 0x10000 bytes long, whose UUID
            // counts up from 0x50. Any other UUID gets an empty list.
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
    // The fakes are process-wide and would otherwise stay in place for tests outside this fixture.
    void TearDown() override {
        platform::KernelDiagnostics::setSharedCacheForTesting({});
        platform::KernelDiagnostics::setStackshotForTesting({});
        platform::KernelDiagnostics::setMemorystatusForTesting({});
        BinaryImageCatalog::resetSharedCachesForTesting();
        StackShotReport::resetProcessStateForTesting();
        ::unsetenv("SORVEX_SYSFS_DIR");
    }

    // Writes the tuning where a report looks for it under the test root. A failed assertion
    // returns from this helper only, not from the calling test.
    void setTasking(const Value::Dict& tuning) {
        const auto path = m_root.path() / "etc/sorvex/tasking.plist";
        std::filesystem::create_directories(path.parent_path());
        auto bytes = platform::plist::encodeBinary(Value(Value::Dict{{"stackshot_tuning", tuning}}));
        ASSERT_TRUE(platform::files::writeAtomically(path, bytes.value(), 0644));
        // Reset after the write, so that a report made next does not work with state from before
        // the file existed.
        StackShotReport::resetProcessStateForTesting();
    }

    // Calls the decoder directly, so the result has none of the sections a whole report adds, such
    // as the header. `tuning` may be null, and `legacy` picks the decoder for the older layout.
    Decoded decode(const std::vector<std::uint8_t>& buffer, const Value* tuning, Value::Array frontmost = {},
                   bool legacy = false) {
        StackShotReport report(std::string("SampleApp"), "test", {});
        report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), frontmost, 0, 0,
                                  0);
        Decoded decoded;
        BinaryImageCatalog catalog;
        auto block = [&](const Value::Dict& section) {
            // Each section is kept twice because JSON text suits a golden file while a value can
            // be searched by key.
            decoded.sections.push_back(platform::OrvaleErrorReport::jsonText(Value(section)));
            decoded.values.emplace_back(section);
        };
        if (legacy) {
            report.decodeTraceWithBlock(block, tuning, catalog);
        } else {
            report.decodeMurrowenWithBlock(block, tuning, catalog);
        }
        // Copied out here because the report and the catalog end with this function.
        decoded.notes = report.notes();
        decoded.usedImages = catalog.reportUsedImages();
        return decoded;
    }

    // SVX_WRITE_GOLDEN=1 writes `actual` as the golden file instead: review the difference.
    static std::vector<std::string> golden(const std::string& name, const std::vector<std::string>& actual) {
        const std::string path = std::string(SVX_TESTDATA_DIR) + "/" + name;
        // The variable's presence is enough, whatever its value. The file is then read back as
        // usual, so a writing run compares the output with itself.
        if (std::getenv("SVX_WRITE_GOLDEN")) {
            std::ofstream out(path);
            for (const std::string& line : actual) {
                out << line << "\n";
            }
        }
        // A golden file that cannot be opened yields no lines, so the comparison fails instead of
        // passing unnoticed.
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

// Covers the sections, the notes and the used images of an intact chunked buffer. The images are
// kept in a golden file of their own with a single line.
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

// The older layout has its own golden file and its own wording for the note on truncated
// backtraces.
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
        // A process section has exactly two keys, the pid and "3043". The opening and closing
        // markers and other sections fail this test.
        if (section.size() != 2 || !section.contains("3043") || section.contains("syslog")) {
            continue;
        }
        for (const auto& [key, value] : *section.asDict()) {
            if (key != "3043") {
                // Pid 42 highlighted gives "42/1"; a highlight that is not an integer shows up as
                // -1.
                pids.push_back(key + "/" + std::to_string(section["3043"].asInt().value_or(-1)));
            }
        }
    }
    return pids;
}

// The task map of `pid`.
Value taskOf(const Decoded& decoded, const std::string& pid) {
    for (const Value& section : decoded.values) {
        // Asking for "3043" as well keeps a section that merely has a key equal to the pid from
        // being taken for a process.
        if (section.contains("3043") && section.contains(pid)) {
            return section[pid];
        }
    }
    return Value();
}

// With allPids false pid 42 goes, yet pid 0 stays until kernel is false too. A frontmost pid is
// kept against either setting and is highlighted. The last case shows that the number 1 works as
// true.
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
        // A null pointer stands for no tuning at all, which is a different input from an empty
        // dictionary.
        const Decoded decoded = decode(buffer, c.withTuning ? &tuning : nullptr, c.frontmost);
        EXPECT_EQ(processSections(decoded), c.kept) << c.name;
        // The count becomes a bool, so this asks whether the marker is there, not how often. Both
        // markers must be missing when no process is kept.
        const bool opened =
            std::count(decoded.sections.begin(), decoded.sections.end(), "{\"processByPid\":3041}");
        const bool closed = std::count(decoded.sections.begin(), decoded.sections.end(), "{\"\":3040}");
        EXPECT_EQ(opened, !c.kept.empty()) << c.name;
        EXPECT_EQ(closed, !c.kept.empty()) << c.name;
    }
}

// Guards the exception for pid 0 in the image arrays: the filter drops the kernel's task, but its
// images must still reach the catalog.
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
    // Walks the buffer again with a catalog that outlives the call, since the one used by decode
    // is gone by now.
    report.decodeMurrowenWithBlock([](const Value::Dict&) {}, &tuning, catalog);
    BinaryImageList none;
    // The image list passed in is empty, so only the kernel images held by the catalog can answer.
    // An offset of 0x10 puts the image's start at 0xFFFFFFF007004000.
    EXPECT_EQ(catalog.searchFrame(0xFFFFFFF007004010, none).at(1), Value(0x10ull));
    EXPECT_EQ(catalog.reportUsedImages().back().at(2), Value("K"));
    EXPECT_EQ(processSections(decoded), std::vector<std::string>{"42/0"});
}

TEST_F(StackShotReportTest, ThreadTimesWithoutATimebaseAreNanoseconds) {
    const Decoded decoded = decode(fixtureBuffer("chunked", "no-timebase"), nullptr);
    const Value app = taskOf(decoded, "42");
    // With the ratio 1/1 a count of 3,000,000 is 0.003 seconds. The task's 1.003 includes it,
    // because thread times are added to the task's own.
    EXPECT_DOUBLE_EQ(app["threadById"]["201"]["userTime"].asReal().value_or(0), 0.003);
    EXPECT_DOUBLE_EQ(app["userTimeTask"].asReal().value_or(0), 1.003);
}

// Each case expects an exact note, whose offset is the start of the item or record where decoding
// stopped. The chunked end item belongs at 1212; with a container left open it is met at 1196, one
// bare 16-byte header earlier. A bad first item yields no sections, so nothing has to be closed.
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
        // Only the expected note is looked for, as a buffer may give others besides.
        EXPECT_THAT(decoded.notes, ::testing::Contains(std::string(c.note))) << c.variant;
        // The closing marker must be the last section, not just present.
        const bool closed = !decoded.sections.empty() && decoded.sections.back() == "{\"\":3040}";
        EXPECT_EQ(closed, c.processesClosed) << c.variant;
        // Tasks decoded before the unknown record are still reported.
        if (std::string(c.variant) == "unknown-magic") {
            EXPECT_EQ(processSections(decoded), (std::vector<std::string>{"0/0", "42/0"}));
        }
    }
}

// Has no expectations on the output: it passes if no decoding crashes or, under a memory checker,
// reads outside the buffer.
TEST_F(StackShotReportTest, EveryPrefixAndFlippedByteOfABufferDecodesInsideIt) {
    for (const char* layout : {"chunked", "legacy"}) {
        const auto whole = fixtureBuffer(layout, "small");
        ASSERT_FALSE(whole.empty());
        const bool legacy = std::string(layout) == "legacy";
        // Starts at 0, so the empty buffer is covered as well; the whole one is left to the golden
        // tests.
        for (std::size_t size = 0; size < whole.size(); ++size) {
            // A copy of exactly the prefix, so that a read past it is one past the allocation.
            const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(size));
            (void)decode(prefix, nullptr, {}, legacy);
        }
        // A step of 3 saves time and still reaches each byte position of the 4-byte fields,
        // because 3 and 4 share no factor: the offsets modulo 4 run 0, 3, 2, 1.
        for (std::size_t at = 0; at < whole.size(); at += 3) {
            auto flipped = whole;
            flipped[at] ^= 0xFF;
            (void)decode(flipped, nullptr, {}, legacy);
        }
    }
}

TEST_F(StackShotReportTest, AThreadNameWithoutItsNulEndsAtItsItem) {
    // The name must stop at the item's size; reading on to the next zero byte would append the
    // bytes of the following item.
    const Decoded decoded = decode(fixtureBuffer("chunked", "name-no-nul"), nullptr);
    EXPECT_EQ(taskOf(decoded, "42")["threadById"]["201"]["name"], Value("main"));
}

// What a report writes, section by section.
std::vector<Value> sectionsOf(StackShotReport& report) {
    std::vector<Value> sections;
    report.generateLogAtLevel(0, [&](const Value::Dict& section) { sections.emplace_back(section); });
    return sections;
}

// Returns the first match as a pointer into `sections`, or null if there is none. The vector must
// outlive the pointer and stay unchanged.
const Value* sectionWith(const std::vector<Value>& sections, const char* key) {
    for (const Value& section : sections) {
        if (section.contains(key)) {
            return &section;
        }
    }
    return nullptr;
}

TEST_F(StackShotReportTest, TheHeaderSaysWhenWhyAndWhere) {
    // The second code does not fit 32 bits: the header prints its lower half, so 0x100000002
    // appears as 0x00000002.
    const std::int64_t codes[] = {0xBADBAD, 0x100000002};
    StackShotReport report(std::string("SampleApp"), "hang", codes);
    report.setIncidentID("5E1F0000-0000-4000-8000-000000000001");
    const auto buffer = fixtureBuffer("chunked", "small");
    report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), Value::Array{42},
                              500000000.0, 77, 0);
    const auto sections = sectionsOf(report);
    ASSERT_FALSE(sections.empty());
    const Value& header = sections[0];
    // The five values compared below and the six keys of the loop make up these 11, so a key added
    // to the header fails the test.
    EXPECT_EQ(header.size(), 11u);
    EXPECT_EQ(header["incident"], Value("5E1F0000-0000-4000-8000-000000000001"));
    EXPECT_EQ(header["exception"], Value("0x00badbad, 0x00000002"));
    EXPECT_EQ(header["reason"], Value("hang"));
    EXPECT_EQ(header["frontmostPids"], Value(Value::Array{42}));
    EXPECT_EQ(header["tuning"], Value(Value::Dict{}));
    for (const char* key : {"ombrelkKey", "product", "build", "kernel", "date", "absoluteTime"}) {
        EXPECT_TRUE(header.contains(key)) << key;
    }
    // The buffer's own capture time item wins over the one handed in.
    EXPECT_EQ(report.capture_absoluteTime(), 77u);
    // A missing date becomes an empty string, which does not match. The pattern asks for
    // hundredths of a second and a numeric zone offset.
    EXPECT_THAT(header["date"].asString() ? *header["date"].asString() : "",
                ::testing::MatchesRegex(
                    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2} [+-][0-9]{4}"));
    EXPECT_EQ(sectionWith(sections, "binaryImages")->operator[]("binaryImages").size(), 5u);
    // A custom field that stands outside any container in the buffer ends up in this section.
    EXPECT_EQ((*sectionWith(sections, "additionalDetails"))["additionalDetails"],
              Value(Value::Dict{{"outsideField", "x"}}));
}

// The limit holds across report objects, so a new report does not start the interval afresh.
TEST_F(StackShotReportTest, ThermalDataComesOncePerThirtySeconds) {
    const auto sysfs = m_root.path() / "sys";
    std::filesystem::create_directories(sysfs / "class/thermal/thermal_zone0");
    // The temporary stream closes at the end of the statement, so the reading is in the file
    // before the first query.
    std::ofstream(sysfs / "class/thermal/thermal_zone0/temp") << "41000\n";
    ::setenv("SORVEX_SYSFS_DIR", sysfs.c_str(), 1);
    auto thermalOf = [](StackShotReport& report) {
        report.queryThermalData();
        const auto sections = sectionsOf(report);
        const Value* thermal = sectionWith(sections, "thermalData");
        // A null value means the report has no thermal section.
        return thermal ? (*thermal)["thermalData"] : Value();
    };
    StackShotReport first(std::string("a"), "", {});
    EXPECT_EQ(thermalOf(first), Value(Value::Dict{{"thermalLevel", 0}, {"sensors", Value::Array{41000}}}));
    // Exactly 30 seconds later is still too early, and one second more is enough. As the third
    // query succeeds 31 seconds after the first, the refused one in between did not restart the
    // interval.
    m_dispatcher.advance(30);
    StackShotReport second(std::string("a"), "", {});
    EXPECT_TRUE(thermalOf(second).isNull());
    m_dispatcher.advance(1);
    StackShotReport third(std::string("a"), "", {});
    EXPECT_FALSE(thermalOf(third).isNull());
}

// The special code lifts the filter for decoding only; the header goes on showing the tuning from
// the file.
TEST_F(StackShotReportTest, TheAllProcessesCodeDecodesEverythingYetShowsTheTaskingTuning) {
    const Value::Dict tasking{{"allPids", false}, {"kernel", false}};
    setTasking(tasking);
    const auto buffer = fixtureBuffer("chunked", "small");
    // The second code is the counter-check: under the same tuning it must leave out both
    // processes.
    for (const std::int64_t code : {kAllProcessesExceptionCode, std::int64_t{0xBADBAD}}) {
        StackShotReport report(std::string("SampleApp"), "", std::span(&code, 1));
        report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), std::nullopt, 0,
                                  0, 0);
        const auto sections = sectionsOf(report);
        EXPECT_EQ(sections[0]["tuning"], Value(tasking));
        EXPECT_EQ(sectionWith(sections, "0") != nullptr, code == kAllProcessesExceptionCode) << code;
        EXPECT_EQ(sectionWith(sections, "42") != nullptr, code == kAllProcessesExceptionCode) << code;
    }
}

// The line break in the reason becomes a space, so the summary stays on one line. Without a
// process name there is no summary, and the prefix has no "+" part.
TEST_F(StackShotReportTest, PrefixAndSummaryLine) {
    StackShotReport named(std::string("Weather"), "a\nb", {});
    EXPECT_EQ(named.reportNamePrefix(), "stacks+Weather");
    named.setSs_sequence(2);
    EXPECT_EQ(named.reportNamePrefix(), "stacks+Weather-2");
    EXPECT_EQ(named.orvaleCareCSVFieldsWithCount(3), std::optional<std::string>("3,Weather,, a b"));
    StackShotReport unnamed(std::nullopt, "", {});
    EXPECT_EQ(unnamed.reportNamePrefix(), "stacks");
    EXPECT_EQ(unnamed.orvaleCareCSVFieldsWithCount(3), std::nullopt);
}

// The top bit of 0x80000001 is taken out as the unlimited mark and leaves 1. The capture then
// receives 0x10001, because 0x10000 is added for the chunked layout.
TEST_F(StackShotReportTest, UnlimitedFlagIsKeptApartFromTheCaptureFlags) {
    StackShotReport report(7, std::string("x"), "", {}, 0x80000001);
    EXPECT_TRUE(report.unlimited());
    EXPECT_EQ(report.flags(), 1u);
    EXPECT_EQ(report.logLimit(), 0u);
    std::uint32_t captured = 0;
    platform::KernelDiagnostics::setStackshotForTesting([&](std::uint32_t flags) {
        captured = flags;
        return platform::KernelDiagnostics::Stackshot{0, {1, 2, 3, 4}};
    });
    report.acquireStackshot();
    EXPECT_EQ(captured, 0x10001u);
}

TEST_F(StackShotReportTest, LiveCaptureFlagsFollowTheTuning) {
    const struct {
        std::optional<bool> murrowen;
        std::uint32_t flags;
    } cases[] = {{std::nullopt, 0x1200E}, {true, 0x1200E}, {false, 0x200E}};
    for (const auto& c : cases) {
        // Where the key is to be missing, another key is written, so the tuning dictionary exists
        // and the default is really taken from the absent entry.
        setTasking(c.murrowen ? Value::Dict{{"murrowen", *c.murrowen}} : Value::Dict{{"other", 1}});
        std::uint32_t captured = 0;
        platform::KernelDiagnostics::setStackshotForTesting([&](std::uint32_t flags) {
            captured = flags;
            return platform::KernelDiagnostics::Stackshot{0, {}};
        });
        // Made after the tuning is written and the state reset, so each round works with its own
        // file.
        StackShotReport report(std::string("x"), "", {});
        report.acquireStackshot();
        EXPECT_EQ(captured, c.flags);
    }
}

TEST_F(StackShotReportTest, CaptureFailuresAndShortJetsamListsBecomeNotes) {
    platform::KernelDiagnostics::setStackshotForTesting([](std::uint32_t) {
        return platform::KernelDiagnostics::Stackshot{2, {}};
    });
    // The query for the size, made with a null buffer, answers 48 bytes, and the call that should
    // fill the buffer returns only 24. The shorter answer must be reported instead of being read
    // as a full list.
    platform::KernelDiagnostics::setMemorystatusForTesting(
        [](std::uint32_t command, void* buffer, std::size_t) {
            if (command != 1) {
                return -1;
            }
            return buffer ? 24 : 48;
        });
    StackShotReport report(0, std::string("x"), "", {}, kStackshotFlagRetrieveExisting);
    report.acquireStackshot();
    EXPECT_THAT(
        report.notes(),
        ::testing::ElementsAre("Stackshot syscall failed with error 2: No such file or directory",
                               "Stackshot key-combo received while a prior stackshot was still processing.",
                               "Failed to get jetsam status list (query returned 24)"));
    EXPECT_FALSE(report.isActionable());
}

// The entries mark the limits of the rule. Pid 100 counts through the value 1 despite its priority
// of 3, and 101 through 0x100 with priority 10. Pid 102 has 0x100 but only priority 9, and 103 has
// priority 10 but no such bit.
TEST_F(StackShotReportTest, TheJetsamListNamesTheFrontmostProcesses) {
    platform::KernelDiagnostics::setMemorystatusForTesting([](std::uint32_t command, void* buffer,
                                                              std::size_t size) {
        if (command != 1) {
            return -1;
        }
        struct Entry {
            std::int32_t pid, priority;
            std::uint64_t user;
            std::int32_t limit;
            std::uint32_t state;
        } entries[] = {{100, 3, 1, 0, 0}, {101, 10, 0x100, 0, 0}, {102, 9, 0x100, 0, 0}, {103, 10, 0, 0, 0}};
        // The fields add up to 4 + 4 + 8 + 4 + 4 bytes; padding would shift the entries against
        // the layout the report reads.
        static_assert(sizeof(Entry) == 24);
        // The first call passes no buffer and asks only for the size needed.
        if (!buffer) {
            return static_cast<int>(sizeof entries);
        }
        // Copies no more than the caller's buffer holds.
        std::memcpy(buffer, entries, std::min(size, sizeof entries));
        return static_cast<int>(sizeof entries);
    });
    StackShotReport report(std::string("x"), "", {});
    report.acquireStackshot();
    EXPECT_EQ(Value(report.frontmostPids()), Value(Value::Array{100, 101}));
}

TEST_F(StackShotReportTest, SavedReportsAreNewFilesOfRootAndMobileThatNoLinkRedirects) {
    const auto folder = platform::Roots::devicePath(platform::kOmbrelkLogsDevicePath).value();
    std::filesystem::create_directories(folder);
    const auto buffer = fixtureBuffer("chunked", "small");
    // The clock stands still between calls, so successive reports start from the same file name
    // and the writer has to find a free one.
    auto save = [&] {
        StackShotReport report(std::string("SampleApp"), "hang", {});
        report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), std::nullopt,
                                  m_dispatcher.now().secondsSinceReferenceDate, 0, 0);
        return report.saveToDir();
    };
    auto first = save();
    ASSERT_TRUE(first) << first.error().description();
    // A link planted under the next name the writer would take, pointing at a file of root's.
    const auto victim = m_root.path() / "victim";
    std::ofstream(victim) << "untouched";
    // The suffix -1 is the one the writer tries after the plain name is taken.
    const auto planted = first->parent_path() / (first->stem().string() + "-1.ips");
    std::filesystem::create_symlink(victim, planted);
    auto second = save();
    ASSERT_TRUE(second) << second.error().description();
    // The save must succeed under another name, neither writing through the link nor replacing it.
    EXPECT_NE(*second, planted);
    EXPECT_EQ(platform::files::readFile(victim, 100).value(),
              Value::Data({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
    // lstat looks at the path itself, so a link to a regular file would fail the type check. The
    // mask 07777 also rules out set-id and sticky bits.
    for (const auto& path : {*first, *second}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Ownership is checked only as root, since other users cannot give files away.
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid,
                      platform::DeviceUsers::shared().hostGid(platform::DeviceUsers::kMobileId).value());
        }
    }
    // A link in place of the folder itself is not followed either.
    std::filesystem::rename(folder, folder.string() + ".real");
    std::filesystem::create_symlink(folder.string() + ".real", folder);
    EXPECT_FALSE(save());
}

// A link in place of the log folder is followed only if three things hold together: root owns the
// link, it points to the unsubmitted logs folder, and root owns that folder. Each failing case
// breaks one of them.
TEST_F(StackShotReportTest, OnlyRootsLinkToTheUnsubmittedLogsFolderLeadsAReportThere) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the link that is taken is root's";
    }
    namespace fs = std::filesystem;
    const fs::path folder = platform::Roots::devicePath(platform::kOmbrelkLogsDevicePath).value();
    const fs::path unsubmitted = platform::UnSubmittedLogsContainerLocation();
    const fs::path elsewhere = m_root.path() / "elsewhere";
    // Only the parent is made, because the folder's own place is taken by a link in each case.
    fs::create_directories(folder.parent_path());
    fs::create_directories(unsubmitted);
    fs::create_directories(elsewhere);
    const uid_t mobile = platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId).value();
    const auto buffer = fixtureBuffer("chunked", "small");
    struct Case {
        const char* name;
        fs::path target;
        uid_t linkOwner;
        uid_t folderOwner;
        bool saved;
    } cases[] = {
        {"the housekeeping tool's link", unsubmitted, 0, 0, true},
        {"the same link made by the user", unsubmitted, mobile, 0, false},
        {"root's link elsewhere", elsewhere, 0, 0, false},
        {"to a folder the user took", unsubmitted, 0, mobile, false},
    };
    for (const Case& c : cases) {
        // Removes the previous case's link but not its target. In the first round there is nothing
        // to remove, which is no error.
        fs::remove(folder);
        fs::create_symlink(c.target, folder);
        // lchown changes the link itself, where chown would follow it. The next line sets the
        // target's owner in each round, so no case inherits it from the one before.
        ASSERT_EQ(::lchown(folder.c_str(), c.linkOwner, 0), 0);
        ASSERT_EQ(::chown(unsubmitted.c_str(), c.folderOwner, 0), 0);
        StackShotReport report(std::string("SampleApp"), "hang", {});
        report.useStackshotBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()), std::nullopt,
                                  m_dispatcher.now().secondsSinceReferenceDate, 0, 0);
        auto saved = report.saveToDir();
        EXPECT_EQ(bool(saved), c.saved) << c.name;
        if (saved) {
            // The returned path names the real folder and not the link that led there.
            EXPECT_EQ(saved->parent_path(), unsubmitted) << c.name;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*saved))) << c.name;
        } else {
            // A refused link is reported as ELOOP, which tells it apart from other failures to
            // save.
            EXPECT_EQ(saved.error().code(), ELOOP) << c.name;
        }
    }
    // Holds after all cases: the refused link must not leave even a partial file in its target.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace svx::crashreport
