#include "platform/halder_loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

constexpr int kWaitMs = 5000;

int listenAt(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// The next connection to `listening`, waited for a bounded time; -1 when none came.
int acceptWithin(int listening, int milliseconds) {
    pollfd entry{listening, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1)
        return -1;
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

// The identifier line the connecting side sends first.
std::string readLine(int fd) {
    std::string line;
    for (char c = 0; line.size() < 128;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kWaitMs) != 1 || ::read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// The connecting side tries again whenever its connection goes, also when the other side closed
// it before answering with its identifier.
TEST(HalderLoopbackTest, TheConnectingSideTriesAgainAfterAConnectionThatClosed) {
    struct Case {
        const char* what;
        bool answerFirst;
    };
    for (const Case c : {Case{"closed before the identifiers were exchanged", false},
                         Case{"closed after the identifiers were exchanged", true}}) {
        ScopedTestRoot root;
        const std::filesystem::path path = root.path() / "pipe.sock";
        const int listening = listenAt(path);
        ASSERT_GE(listening, 0) << c.what;
        HalderLoopback loopback(HalderLoopback::Settings{std::nullopt, path, "CONNECTING-SIDE"});

        const int first = acceptWithin(listening, kWaitMs);
        ASSERT_GE(first, 0) << c.what;
        EXPECT_EQ(readLine(first), "CONNECTING-SIDE") << c.what;
        if (c.answerFirst) {
            ASSERT_EQ(::write(first, "LISTENING-SIDE\n", 15), 15);
        }
        ::close(first);

        const int second = acceptWithin(listening, kWaitMs);
        EXPECT_GE(second, 0) << c.what;
        if (second >= 0) {
            EXPECT_EQ(readLine(second), "CONNECTING-SIDE") << c.what;
            ::close(second);
        }
        ::close(listening);
    }
}

}  // namespace
}  // namespace svx::platform
