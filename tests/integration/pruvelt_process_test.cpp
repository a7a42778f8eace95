// pruvelt as its unit runs it (root, the unit's environment and umask) on a temporary root with
// spool files from the fixture writer; the reports read back with python3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crash_report.h"
#include "platform/format.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kTimeout = 60;

struct Report {
    std::string file;
    std::string incident;
    std::string reason;
    std::string exception;
};

class PruveltProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "pruvelt runs as root";
        }
        // As the unit's tmpfiles line and Ollander leave them.
        m_spool = m_root.path() / "var/root/Library/Caches/gossameld/spool";
        fs::create_directories(m_spool);
        for (fs::path p = m_spool; p != m_root.path(); p = p.parent_path()) {
            ::chmod(p.c_str(), p == m_spool ? 0700 : 0755);
        }
        m_reports = platform::Roots::devicePath(platform::kOmbrelkLogsDevicePath).value();
        fs::create_directories(m_reports);
    }

    void spoolFile(const std::string& name, const std::string& blocks) {
        const std::string command = "python3 " + std::string(CRASHREPORT_FIXTURES) + " spool '" +
                                    (m_spool / name).string() + "' '" + blocks + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Runs pruvelt to its end; its stderr.
    std::string run() {
        const mode_t previous = ::umask(077);
        ProcessRunner pruvelt(PRUVELT_PATH, {}, {});
        ::umask(previous);
        EXPECT_EQ(pruvelt.waitForExit(kTimeout), 0);
        return pruvelt.output();
    }

    std::vector<Report> reports() {
        const std::string script =
            "import json,os,sys\n"
            "d=sys.argv[1]\n"
            "for n in sorted(os.listdir(d)):\n"
            "  p=os.path.join(d,n)\n"
            "  if os.path.islink(p) or not n.endswith('.ips'): continue\n"
            "  lines=open(p).read().splitlines()\n"
            "  meta=json.loads(lines[0]); head=json.loads(lines[1])\n"
            "  print('\\t'.join([n, meta['incident_id'], head['reason'], head['exception']]))\n";
        const fs::path scriptFile = m_root.path() / "read_reports.py";
        std::ofstream(scriptFile) << script;
        std::vector<Report> found;
        FILE* pipe = ::popen(("python3 " + scriptFile.string() + " " + m_reports.string()).c_str(), "r");
        if (!pipe) {
            return found;
        }
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) {
            std::istringstream fields(std::string(line, std::strlen(line) - 1));
            Report r;
            std::getline(fields, r.file, '\t');
            std::getline(fields, r.incident, '\t');
            std::getline(fields, r.reason, '\t');
            std::getline(fields, r.exception, '\t');
            found.push_back(r);
        }
        ::pclose(pipe);
        return found;
    }

    platform::ScopedTestRoot m_root;
    fs::path m_spool;
    fs::path m_reports;
};

TEST_F(PruveltProcessTest, SevenStackshotsGiveFiveReportsWithReasonsPairedByOrder) {
    spoolFile(
        "stacks+SampleApp-2016-05-12-101010.quelhang",
        R"([["reason","slow"],["stackshot","chunked:small",1],["stackshot","legacy:small",2],)"
        R"(["reason","stuck in launch"],["stackshot","chunked:small",3],["stackshot","chunked:small",4],)"
        R"(["stackshot","chunked:small",5],["stackshot","chunked:small",6],["stackshot","chunked:small",7]])");
    const std::string log = run();
    EXPECT_EQ(occurrences(log, "Ignoring stackshot - saw more than 5 (MAX_STACKSHOTS_IN_SEQUENCE)"), 2u)
        << log;
    const auto found = reports();
    ASSERT_EQ(found.size(), 5u) << log;
    const char* reasons[] = {"slow", "stuck in launch", "stacks+Gossamel-unknown: No reason given for hang",
                             "stacks+Gossamel-unknown: No reason given for hang",
                             "stacks+Gossamel-unknown: No reason given for hang"};
    for (std::size_t j = 0; j < found.size(); ++j) {
        EXPECT_THAT(found[j].file, ::testing::StartsWith(platform::format("stacks+SampleApp-%zu-", j)));
        EXPECT_EQ(found[j].reason, reasons[j]);
        EXPECT_EQ(found[j].exception, j == 1 ? "0x01badbad" : "0x00badbad");
        EXPECT_EQ(found[j].incident, found[0].incident);
    }
    EXPECT_TRUE(fs::is_empty(m_spool));
}

TEST_F(PruveltProcessTest, NamesAreTakenBeforeTheStampAndAfterTheLastPlus) {
    spoolFile("a+b+Weather-2016-05-12-101010.quelhang", R"([["stackshot","chunked:small",1]])");
    spoolFile("NoPlus-2016-05-12-101010.quelhang", R"([["stackshot","chunked:small",1]])");
    spoolFile("nodash.quelhang", R"([["stackshot","chunked:small",1]])");
    const std::string log = run();
    const auto found = reports();
    ASSERT_EQ(found.size(), 2u) << log;
    EXPECT_THAT(found[0].file, ::testing::StartsWith("stacks+NoPlus-0-"));
    EXPECT_THAT(found[1].file, ::testing::StartsWith("stacks+Weather-0-"));
    EXPECT_NE(found[0].incident, found[1].incident);
    EXPECT_TRUE(hasLineWith(log, {"Malformed file name string:", "nodash.quelhang.processing"})) << log;
    EXPECT_TRUE(fs::is_empty(m_spool));
}

TEST_F(PruveltProcessTest, AnyFaultInAFileGivesNoReportAtAll) {
    const struct {
        const char* name;
        const char* blocks;
        const char* message;
    } cases[] = {
        {"t+MidHeader-1-1.quelhang", R"([["stackshot","chunked:small",1],["raw",400,100,""],["truncate",3]])",
         "File truncted mid-block:"},
        {"t+ShortPayload-1-1.quelhang",
         R"([["stackshot","chunked:small",1],["stackshot","chunked:small",2],["truncate",5]])",
         "Contents of block (type 400.) truncated."},
        {"t+BadType-1-1.quelhang", R"([["stackshot","chunked:small",1],["raw",402,8,""]])",
         "Bad header type: 402.(192)"},
        {"t+TooLong-1-1.quelhang", R"([["raw",400,4194313,""]])", "Contents of block (type 400.) truncated."},
        {"t+TooShort-1-1.quelhang", R"([["raw",401,7,""]])",
         "Failed to allocate block for quelhang, size 7."},
        {"t+Empty-1-1.quelhang", R"([])", ""},
    };
    for (const auto& c : cases) {
        spoolFile(c.name, c.blocks);
    }
    // A spool file of the wrong magic.
    std::ofstream(m_spool / "t+Magic-1-1.quelhang") << "nope and more";
    // A valid file whose name has no room for the working suffix.
    const std::string longName = "t+" + std::string(255 - 2 - 13, 'L') + "-1-1.quelhang";
    ASSERT_EQ(longName.size(), 255u);
    spoolFile(longName, R"([["stackshot","chunked:small",1]])");
    const std::string log = run();
    EXPECT_TRUE(hasLineWith(log, {"Failed to rename quelhang file:", "File name too long"})) << log;
    EXPECT_TRUE(reports().empty()) << log;
    for (const auto& c : cases) {
        if (*c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
        }
    }
    EXPECT_NE(log.find("Wrong magic number in .quelhang file:"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(m_spool));
}

TEST_F(PruveltProcessTest, AStackshotShorterThanItsTrailerKeepsItsPlaceButGetsNoReport) {
    spoolFile(
        "p+Pairs-2016-05-12-101010.quelhang",
        R"([["reason","first"],["reason","second"],["raw",400,12,"01020304"],["stackshot","chunked:small",1]])");
    const std::string log = run();
    const auto found = reports();
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_THAT(found[0].file, ::testing::StartsWith("stacks+Pairs-1-"));
    EXPECT_EQ(found[0].reason, "second");
}

TEST_F(PruveltProcessTest, ARunKilledMidFileLeavesItsWorkingFileWhichTheNextRunLeaves) {
    spoolFile(
        "k+Killed-2016-05-12-101010.quelhang",
        R"([["stackshot","chunked:large",1],["stackshot","chunked:large",2],["stackshot","chunked:large",3]])");
    {
        ProcessRunner pruvelt(PRUVELT_PATH, {}, {"SORVEX_LOG_DEBUG=1"});
        // Killed while it writes the second of three large reports.
        ASSERT_TRUE(pruvelt.waitForOutput("emit stackshot: 1.", kTimeout)) << pruvelt.output();
        pruvelt.signal(SIGKILL);
        (void)pruvelt.waitForExit(kTimeout);
    }
    const fs::path working = m_spool / "k+Killed-2016-05-12-101010.quelhang.processing";
    EXPECT_TRUE(fs::exists(working));
    EXPECT_FALSE(fs::exists(m_spool / "k+Killed-2016-05-12-101010.quelhang"));
    const std::size_t written = reports().size();
    EXPECT_LE(written, 2u);
    run();
    EXPECT_TRUE(fs::exists(working));
    EXPECT_EQ(reports().size(), written);
}

TEST_F(PruveltProcessTest, AKilledRunsWorkingFileAndEverythingButSpoolFilesStay) {
    // What a run killed mid-file leaves: its working file.
    spoolFile("k+Killed-2016-05-12-101010.quelhang.processing", R"([["stackshot","chunked:small",1]])");
    spoolFile("o+Other-2016-05-12-101010.hang", R"([["stackshot","chunked:small",1]])");
    fs::create_directory(m_spool / "d+Dir-1-1.quelhang");
    fs::create_symlink(m_spool / "o+Other-2016-05-12-101010.hang", m_spool / "l+Link-1-1.quelhang");
    fs::create_directory(m_spool / "below");
    spoolFile("below/b+Below-2016-05-12-101010.quelhang", R"([["stackshot","chunked:small",1]])");
    const std::string log = run();
    const auto found = reports();
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_THAT(found[0].file, ::testing::StartsWith("stacks+Below-0-"));
    EXPECT_TRUE(fs::exists(m_spool / "k+Killed-2016-05-12-101010.quelhang.processing"));
    EXPECT_TRUE(fs::exists(m_spool / "o+Other-2016-05-12-101010.hang"));
    EXPECT_TRUE(fs::is_directory(m_spool / "d+Dir-1-1.quelhang"));
    EXPECT_TRUE(fs::is_symlink(m_spool / "l+Link-1-1.quelhang"));
    EXPECT_FALSE(fs::exists(m_spool / "below/b+Below-2016-05-12-101010.quelhang"));
    // The next run leaves them all again.
    run();
    EXPECT_TRUE(fs::exists(m_spool / "k+Killed-2016-05-12-101010.quelhang.processing"));
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(PruveltProcessTest, ALinkPlantedInTheReportFolderIsNotFollowed) {
    const fs::path victim = m_root.path() / "victim";
    std::ofstream(victim) << "untouched";
    // Every name the report could take in the next seconds, planted.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (std::time_t t = now; t < now + 10; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
        fs::create_symlink(victim, m_reports / platform::format("stacks+Planted-0-%s.ips", stamp));
    }
    spoolFile("x+Planted-2016-05-12-101010.quelhang", R"([["stackshot","chunked:small",1]])");
    const std::string log = run();
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched");
    const auto found = reports();
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_THAT(found[0].file, ::testing::EndsWith("-1.ips"));
}

TEST_F(PruveltProcessTest, ASpoolOthersCanChangeIsNotWalked) {
    spoolFile("s+Shared-2016-05-12-101010.quelhang", R"([["stackshot","chunked:small",1]])");
    ::chmod(m_spool.c_str(), 0777);
    const std::string log = run();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(fs::exists(m_spool / "s+Shared-2016-05-12-101010.quelhang"));
    EXPECT_NE(log.find("Error walking tree"), std::string::npos) << log;
}

}  // namespace
}  // namespace svx::testing
