// The network interface tool as its template unit runs it: root, "-x", the launch event in its
// environment, in a network namespace (with its own sysfs) where a new interface appeared. What it
// stores is read back by python3's plistlib.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scoped_test_root.h"
#include "platform/system_configuration_preferences.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx::testing {
namespace {

namespace fs = std::filesystem;
constexpr double kTimeout = 30;

// The unit's command-line arguments after the program and its launch-event variables, with the
// instance (%i) left to the shell as "$index".
struct UnitStart {
    std::string arguments;
    std::string launchEvent;
};
UnitStart unitStart() {
    std::ifstream in(DREMMICK_UNIT);
    UnitStart start;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ExecStart=@SVX_PROGRAM@"))
            start.arguments = line.substr(std::string("ExecStart=@SVX_PROGRAM@").size());
        if (line.starts_with("Environment=SORVEX_LAUNCH_EVENT"))
            start.launchEvent = std::regex_replace(line.substr(std::string("Environment=").size()),
                                                   std::regex("%i"), "$$index");
    }
    return start;
}

// A command that adds the interface `name`: a dummy one, or a veth pair where the kernel has no
// dummy driver.
std::string addInterface(const std::string& name) {
    return "{ ip link add " + name + " type dummy 2>/dev/null || ip link add " + name +
           " type veth peer name " + name + "p; }";
}

TEST(DremmickProcessTest, StartedForANewInterfaceItConfiguresItAndEndsAtTheLaunchEvent) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes network namespaces and interfaces";
    if (!hasPython() || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "no python3, unshare or ip";
    platform::ScopedTestRoot root;
    const UnitStart start = unitStart();
    ASSERT_EQ(start.arguments, " -x");
    ASSERT_THAT(start.launchEvent, ::testing::HasSubstr("SORVEX_LAUNCH_EVENT_ID=$index"));

    // The administrator's flags: the new interface's driver is never primary.
    fs::create_directories(root.path() / "etc/sorvex");
    const std::string settings = (root.path() / "etc/sorvex/network-controllers.plist").string();
    ASSERT_EQ(std::system(("python3 -c 'import plistlib,sys; flags={\"NetworkInterfaceFlags\": 0x20000000}; "
                           "plistlib.dump({\"dummy\": flags, \"veth\": flags}, open(sys.argv[1], \"wb\"))' " +
                           settings)
                              .c_str()),
              0);
    fs::permissions(settings, fs::perms(0644));

    const std::string script = "set -e; mount -t sysfs sysfs /sys; " + addInterface("svxnew0") +
                               "; "
                               "index=$(cat /sys/class/net/svxnew0/ifindex); echo \"index=$index\" >&2; "
                               "export " +
                               start.launchEvent + "; exec \"$1\"" + start.arguments + " 1>&2";
    ProcessRunner tool(
        "/usr/bin/unshare",
        {"--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", DREMMICK_PATH},
        {"SORVEX_ROOT=" + root.path().string()});
    ASSERT_EQ(tool.waitForExit(kTimeout), 0) << tool.output();
    const std::string out = tool.output();
    std::smatch index;
    ASSERT_TRUE(std::regex_search(out, index, std::regex("index=([0-9]+)"))) << out;
    EXPECT_TRUE(hasLineWith(out, {"QLM support"})) << out;
    EXPECT_TRUE(hasLineWith(out, {"No existing service found. Creating new service."})) << out;
    EXPECT_TRUE(hasLineWith(out, {"Setting Primary rank to 3."})) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n(dummy|veth): enabled svxnew0\n"))) << out;
    // Loopback has no controller: it is not configured.
    EXPECT_FALSE(hasLineWith(out, {"enabled lo"})) << out;
    EXPECT_THAT(out, ::testing::EndsWith(
                         "Kicked on behalf of com.orvale.fostrel.matching: event=NetworkInterface id=" +
                         index[1].str() + "\n"));

    const std::string store =
        (root.path() / "Library/Preferences/SystemConfiguration/preferences.plist").string();
    const std::string applied =
        (root.path() / "Library/Preferences/SystemConfiguration/applied.plist").string();
    const std::string summary =
        run("python3 -c 'import plistlib,sys\n"
            "p = plistlib.load(open(sys.argv[1], \"rb\"))\n"
            "a = plistlib.load(open(sys.argv[2], \"rb\"))\n"
            "s = p[\"Sets\"][p[\"CurrentSet\"]]\n"
            "print(s[\"Name\"], len(p[\"Sets\"]), a[\"Generation\"] == p[\"Generation\"])\n"
            "for i in s[\"Services\"]:\n"
            "    v = p[\"Services\"][i]\n"
            "    print(v[\"Interface\"][\"Name\"], v[\"Interface\"][\"Type\"], v[\"PrimaryRank\"], "
            "v[\"Configured\"])\n"
            "' " +
            store + " " + applied);
    EXPECT_THAT(summary, ::testing::StartsWith("Automatic 1 True\n")) << summary;
    EXPECT_THAT(summary, ::testing::HasSubstr("svxnew0 Ethernet 3 True\n")) << summary;
    EXPECT_THAT(summary, ::testing::Not(::testing::HasSubstr("lo "))) << summary;
}

// Persistent, the tool handles an interface that appears while it runs as it handled those there.
TEST(DremmickProcessTest, PersistentItConfiguresAnInterfaceThatAppearsLater) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes network namespaces and interfaces";
    if (std::system(
            "command -v unshare >/dev/null && command -v nsenter >/dev/null && command -v ip >/dev/null") !=
        0)
        GTEST_SKIP() << "no unshare, nsenter or ip";
    platform::ScopedTestRoot root;
    const std::string script = "set -e; mount -t sysfs sysfs /sys; " + addInterface("svxnow0") +
                               "; exec \"$1\" -p -i svxnow0 svxlate0 1>&2";
    ProcessRunner tool(
        "/usr/bin/unshare",
        {"--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", DREMMICK_PATH},
        {"SORVEX_ROOT=" + root.path().string()});
    ASSERT_TRUE(tool.waitForOutput(": enabled svxnow0\n", kTimeout)) << tool.output();
    // The shell and unshare exec what follows them: the runner's child is the tool.
    ASSERT_EQ(std::system(("nsenter -t " + std::to_string(tool.pid()) + " -n sh -c '" +
                           addInterface("svxlate0") + "'")
                              .c_str()),
              0);
    ASSERT_TRUE(tool.waitForOutput(": enabled svxlate0\n", kTimeout)) << tool.output();
    EXPECT_EQ(occurrences(tool.output(), "Creating new service."), 2u) << tool.output();
    tool.signal(SIGTERM);
    tool.waitForExit(kTimeout);

    auto reader = platform::SystemConfigurationPreferences::createForNetworkConfiguration("reader");
    const auto sets = reader->copyAllSets();
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 1u);
    EXPECT_EQ(reader->servicesOfSet(sets->front())->size(), 2u);
}

}  // namespace
}  // namespace svx::testing
