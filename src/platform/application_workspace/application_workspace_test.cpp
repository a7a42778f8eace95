/*
 * Checks the address filter, the start of the opener and the handling of credentials without
 * opening a browser. A recording workspace stands in where only the decision matters; a missing
 * opener path or a small script stands in for xdg-open where the real hand-over is under test.
 * Captured log text tells the reasons for a refusal apart, since openURL itself returns just
 * false.
 */
#include "platform/application_workspace.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/application_workspace_fake.h"
#include "platform/log.h"

namespace svx::platform {
namespace {

TEST(ApplicationWorkspaceTest, OnlyHttpAndHttpsAddressesWithAHostAreOpened) {
    // The refused cases cover other schemes, a missing scheme, hosts that are empty once the path
    // or user part is cut off, an unclosed bracket, and white space or a line break inside the
    // address.
    const struct {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://support.orvale.example/messaging", true},
        {"HTTP://support.orvale.example", true},
        {"https://user@support.orvale.example:8443/a?b#c", true},
        {"https://[2001:db8::1]/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@orvale.example", false},
        {"ssh://support.orvale.example", false},
        {"support.orvale.example/messaging", false},
        {"https://", false},
        {"https:///path", false},
        {"https://user@/path", false},
        {"https://[::1/x", false},
        {"https://support.orvale.example/a b", false},
        {"https://support.orvale.example/\n--option", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isOpenableWebAddress(c.address), c.opened);
        RecordingApplicationWorkspace workspace;
        // Created anew for each case, so a refusal logged for an earlier address can't satisfy the
        // check for this one.
        CapturedLog log;
        EXPECT_EQ(workspace.openURL(c.address), c.opened);
        EXPECT_EQ(workspace.opened(),
                  c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{});
        // Another scheme reads like an address that does not parse.
        EXPECT_EQ(log.contains("Not a web address, nothing opened"), !c.opened);
    }
}

TEST(ApplicationWorkspaceTest, WithoutADesktopNothingIsStarted) {
    // The path doesn't exist, so the two messages show how far a call got: the desktop check comes
    // before the opener is touched.
    const std::filesystem::path missing = "/nonexistent/sorvex/xdg-open";
    ApplicationWorkspace workspace({.opener = missing, .hasDesktop = false});
    CapturedLog log;
    EXPECT_FALSE(workspace.openURL("https://support.orvale.example/"));
    EXPECT_TRUE(log.contains("No desktop session, nothing opened: https://support.orvale.example/"));
    // With a desktop the missing opener is tried and reported.
    ApplicationWorkspace withDesktop({.opener = missing, .hasDesktop = true});
    EXPECT_FALSE(withDesktop.openURL("https://support.orvale.example/"));
    EXPECT_TRUE(log.contains("Could not start /nonexistent/sorvex/xdg-open"));
}

TEST(ApplicationWorkspaceTest, TheOpenerGetsTheAddressAsItsOneArgumentWithoutAShell) {
    std::string pattern = ::testing::TempDir() + "/workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir(pattern);
    const std::filesystem::path opener = dir / "xdg-open";
    {
        // The inner scope closes the stream before the script is run. Until then its text may
        // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(opener);
        // The script writes one argument per line to a temporary name and then renames it, so the
        // loop below, which waits for "argv" to exist, can't read a half-written file.
        script << "#!/bin/sh\n"
                  "out=\"$(dirname \"$0\")/argv\"\n"
                  "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                  "mv \"$out.tmp\" \"$out\"\n";
    }
    // A newly created file has no execute permission, and the opener is started as a program.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ApplicationWorkspace workspace({.opener = opener, .hasDesktop = true});
    // Characters a shell would act on stay part of the one argument.
    const std::string address = "https://support.orvale.example/a;$(touch${IFS}injected)&b=`id`|c";
    ASSERT_TRUE(workspace.openURL(address));

    // The opener runs on its own; wait for what it wrote, within a bound.
    const std::filesystem::path argvFile = dir / "argv";
    // If the script never reports, the loop ends after 20 seconds and the empty list fails the
    // comparison, so the test doesn't hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(argvFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(argvFile);
    std::vector<std::string> argv;
    for (std::string line; std::getline(in, line);)
        argv.push_back(line);
    EXPECT_EQ(argv, std::vector<std::string>{address});
    // A shell acting on the address would create the file in its working directory, so both the
    // script's directory and the test's own are checked.
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
    EXPECT_FALSE(std::filesystem::exists("injected"));
    std::filesystem::remove_all(dir);
}

TEST(ApplicationWorkspaceTest, ATestsWorkspaceStandsInForTheDefault) {
    auto recording = std::make_shared<RecordingApplicationWorkspace>();
    ApplicationWorkspace::setDefaultForTesting(recording);
    EXPECT_TRUE(ApplicationWorkspace::defaultWorkspace().openURL("https://orvale.example"));
    // Restores the fallback, so later tests in this process don't reach this recorder. The local
    // pointer keeps the recorder alive for the last check.
    ApplicationWorkspace::setDefaultForTesting(nullptr);
    EXPECT_NE(&ApplicationWorkspace::defaultWorkspace(), recording.get());
    EXPECT_EQ(recording->opened(), std::vector<std::string>{"https://orvale.example"});
}

// An address with a credential in it never reaches a command line (every local user can read
// those) nor a log line: on Linux it opens nothing; a test's workspace still sees it.
TEST(ApplicationWorkspaceTest, AnAddressCarryingACredentialReachesNoCommandLineAndNoLog) {
    CapturedLog log;
    const std::filesystem::path never = "/nonexistent/sorvex/xdg-open";
    // With a desktop and a missing opener, an attempt to start it would log "Could not start", so
    // the absence of that message below shows that none was made.
    ApplicationWorkspace workspace({.opener = never, .hasDesktop = true});
    const std::string address = "https://settings.orvale.example/reauthorize?token=SECRET%2BTOKEN";
    EXPECT_FALSE(workspace.openURLCarryingCredential(address));
    // Refused by the scheme check, a different path from the line above, and it must keep the
    // address out of the log as well.
    EXPECT_FALSE(workspace.openURLCarryingCredential("file:///etc/SECRET"));
    EXPECT_FALSE(log.contains("SECRET"));
    EXPECT_FALSE(log.contains("Could not start"));

    // The recorder overrides the credential hook, so here the same address is accepted and kept
    // unchanged.
    RecordingApplicationWorkspace recording;
    EXPECT_TRUE(recording.openURLCarryingCredential(address));
    EXPECT_EQ(recording.opened(), std::vector<std::string>{address});
}

}  // namespace
}  // namespace svx::platform
