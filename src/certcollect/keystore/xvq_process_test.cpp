// The key-store client as a process of its own against the stand-in key store as another, both
// started on one temporary runtime directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "key_store_stand_in.h"
#include "platform/scoped_test_root.h"

namespace svx::certcollect {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kStandIn = SVX_BINARY_DIR "/tests/support/key_store_stand_in";
const std::string kClient = SVX_BINARY_DIR "/src/certcollect/keystore/xvq_client_test_helper";
// A guard against a child that never answers: the test fails rather than hangs.
constexpr int kGuardMilliseconds = 20000;

// A child process whose standard output the test reads line by line.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    // The next line, or "" at the end or when the guard runs out.
    std::string line() {
        for (;;) {
            if (auto at = m_buffer.find('\n'); at != std::string::npos) {
                std::string line = m_buffer.substr(0, at);
                m_buffer.erase(0, at + 1);
                return line;
            }
            pollfd p{m_out, POLLIN, 0};
            char chunk[4096];
            if (::poll(&p, 1, kGuardMilliseconds) <= 0)
                return "";
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The "label hex" lines until the end, by label.
    std::map<std::string, std::string> labelled() {
        std::map<std::string, std::string> lines;
        for (std::string l = line(); !l.empty(); l = line()) {
            const auto space = l.find(' ');
            lines[l.substr(0, space)] = space == std::string::npos ? "" : l.substr(space + 1);
        }
        return lines;
    }
    void kill() { ::kill(m_pid, SIGKILL); }
    int wait() {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
            m_pid = -1;
        return status;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

TEST(KeyStoreProcessTest, ClientProcessCreatesSignsAndCollects) {
    platform::ScopedTestRoot root;
    Child standIn({kStandIn});
    ASSERT_EQ(standIn.line(), "ready");
    const std::string digest(64, 'a');
    Child client({kClient, "sign", digest});
    auto lines = client.labelled();
    EXPECT_EQ(client.wait(), 0) << lines["status"];
    const Bytes pub = fromHex(lines["pub"]);
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_TRUE(testing::opensslVerifiesP256(pub, fromHex(digest), fromHex(lines["sig"])));
    const Bytes sik = fromHex(lines["sik"]);
    EXPECT_EQ(der_dict_find_value(der_key_sik_pub, nullptr, sik.data(), sik.data() + sik.size()), 1);
}

TEST(KeyStoreProcessTest, KeyStoreKilledMidCallGivesAnErrorNotAHang) {
    platform::ScopedTestRoot root;
    Child standIn({kStandIn, "--stall", "7"});
    ASSERT_EQ(standIn.line(), "ready");
    Child client({kClient, "lock-state"});
    ASSERT_EQ(client.line(), "connected");
    standIn.kill();
    standIn.wait();
    EXPECT_EQ(client.line(), "status e00002bc");
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(KeyStoreProcessTest, KeyStoreStartingAfterTheClientIsWaitedFor) {
    platform::ScopedTestRoot root;
    Child client({kClient, "lock-state"});  // finds no service and waits for the first match
    Child standIn({kStandIn, "--answer", "7", "0"});
    ASSERT_EQ(standIn.line(), "ready");
    EXPECT_EQ(client.line(), "connected");
    EXPECT_EQ(client.wait(), 0);
}

TEST(KeyStoreProcessTest, FileSavedByOneProcessIsLoadedByTheNext) {
    platform::ScopedTestRoot root;
    const std::string path = (root.path() / "restore-bag").string();
    Child saver({kClient, "save", path, "00ff10"});
    EXPECT_EQ(saver.wait(), 0);
    Child loader({kClient, "load", path});
    EXPECT_EQ(loader.line(), "data 00ff10");
    EXPECT_EQ(loader.wait(), 0);
}

}  // namespace
}  // namespace svx::certcollect
