// The account host runs the authentication plug-in against a running daemon: the account store
// names the signed-in primary cloud account (written by another tool), the plug-in's update
// reaches the daemon through the client library, and the daemon takes it for that account.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

using platform::Value;

constexpr double kTimeout = 20;
constexpr const char* kSecretToken = "it-host-token-7c21";

TEST(AccountHostProcessTest, TheAuthenticationPlugInUpdatesTheSignedInCloudAccountOfARunningDaemon) {
    if (!testing::hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    daemontest::grantThisUser({{kSVXNubraAccountEntitlement, Value(true)}});
    const std::filesystem::path store =
        platform::Roots::devicePath("/var/mobile/Library/Accounts/Accounts.plist").value();
    std::filesystem::create_directories(store.parent_path());
    const std::string script =
        "import plistlib,sys\n"
        "d={'AccountTypes':[{'Identifier':'com.orvale.account.OrvaleAccount','Accounts':["
        "{'Identifier':'cloud-1','Username':'it@example.org','Properties':{'primaryAccount':True}}]}]}\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps(d,fmt=plistlib.FMT_BINARY))\n";
    const std::filesystem::path writer = root.path() / "write_store.py";
    std::ofstream(writer) << script;
    ASSERT_EQ(std::system(("python3 " + writer.string() + " " + store.string()).c_str()), 0);

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput("Now accepting query grants, setup complete", kTimeout))
        << daemon.output();

    const Value::Dict response{{"orvale-id", Value("it@example.org")},
                               {"auth-token", Value(kSecretToken)},
                               {"profile-id", Value("P:7")}};
    const Value call(
        Value::Dict{{"call", Value("didReceiveAuthenticationResponseParameters:accountStore:completion:")},
                    {"parameters", Value(Value::Dict{{"com.orvale.private.svx", Value(response)}})}});
    const std::filesystem::path callFile = root.path() / "call.plist";
    const auto bytes = platform::plist::encodeBinary(call).value();
    std::ofstream(callFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    testing::ProcessRunner host(ACCOUNT_HOST_PATH, {QUENTERAL_MODULE_PATH, callFile.string()}, {});
    EXPECT_EQ(host.waitForExit(kTimeout), 0) << host.output();
    ASSERT_TRUE(daemon.waitForOutput("NubraUpdateForUserName it@example.org", kTimeout)) << daemon.output();
    EXPECT_EQ(host.output().find(kSecretToken), std::string::npos);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("Found no signed in primary Nubra account with username"),
              std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.output().find(kSecretToken), std::string::npos);
    // The host saved the plug-in's account beside the cloud account, in the file the daemon reads.
    const std::string stored = testing::run(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
        " print([a['Username'] for t in d['AccountTypes'] for a in t['Accounts']])\" " +
        store.string());
    EXPECT_NE(stored.find("it@example.org"), std::string::npos) << stored;
}

}  // namespace
}  // namespace svx
