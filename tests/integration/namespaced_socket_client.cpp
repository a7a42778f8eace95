// A client of the daemon of the root it inherits, for the two-daemon process tests: it asks the
// daemon for a socket to the default paired device and hands the descriptor to the test.
//
//   namespaced_socket_client <hand-off socket> <service> <account> <name> <protocol>
//
// Once the daemon answered, it connects to the test's Unix socket at <hand-off socket> and sends
// one byte, 'S' with the descriptor or 'F' without one; it writes "socket opened" or
// "socket open failed <code>" to stderr. Then each 'c' it reads asks the daemon to close the
// socket and is answered with 'C'; it ends when the test closes the hand-off socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/core/daemon_test_support.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace {

using svx::platform::Value;

constexpr double kTimeout = 20;

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `byte`, with `descriptor` when it is valid.
bool sendByte(int to, char byte, int descriptor) {
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    return ::sendmsg(to, &message, MSG_NOSIGNAL) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace svx;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <hand-off socket> <service> <account> <name> <protocol>\n", argv[0]);
        return 2;
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Error);
    const std::string handOff = argv[1];
    const std::string service = argv[2];
    const Value::Dict options{
        {kSVXSocketOptionServiceKey, Value(service)},
        {SVXOpenSocketOptionAccountKey, Value(std::string(argv[3]))},
        {SVXOpenSocketOptionStreamNameKey, Value(std::string(argv[4]))},
        {SVXOpenSocketOptionProtocolKey, Value(std::string(argv[5]))},
        {SVXDevicePropertyDefaultPairedDevice, Value(true)},
        {kSVXSocketOptionCompletionHandlerIDKey, Value("namespaced-client")},
    };

    auto queue = platform::Queue::createSerial("namespaced-client");
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t events = 0;
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(kTimeout),
                                [&] { return events >= count; });
    };
    auto client = daemontest::TestClient::connect(*queue, kSVXDaemonAuthGrantPortName, [&] {
        std::lock_guard lock(mutex);
        ++events;
        changed.notify_all();
    });
    if (!client) {
        std::fprintf(stderr, "cannot reach the daemon\n");
        return 1;
    }
    // The grant's reply and the set-up callback.
    queue->sync([&] {
        client->requestGrant("namespaced-client-" + std::to_string(::getpid()),
                             {{"services", Value(Value::Array{Value(service)})},
                              {"processName", Value("namespaced_socket_client")}});
    });
    if (!waitFor(2)) {
        std::fprintf(stderr, "no grant from the daemon\n");
        return 1;
    }
    std::size_t before = 0;
    queue->sync([&] {
        before = events;
        (void)client->call("openSocketWithOptions:", {Value(options)});
    });
    std::shared_ptr<const platform::qlm::UniqueFd> socket;
    std::int64_t errorCode = 0;
    for (bool answered = false; !answered;) {
        if (!waitFor(before + 1)) {
            std::fprintf(stderr, "no socket answer from the daemon\n");
            return 1;
        }
        queue->sync([&] {
            before = events;
            for (const auto& callback : client->callbacks()) {
                if (callback.selector != "qlmObject:objectContext:" || callback.arguments.size() < 2)
                    continue;
                answered = true;
                socket = callback.object;
                if (const auto error =
                        platform::Error::fromValue(callback.arguments[1][kSVXObjectContextErrorKey]))
                    errorCode = error->code();
            }
        });
    }
    const bool opened = socket && socket->valid() && errorCode == 0;
    if (opened)
        std::fprintf(stderr, "socket opened\n");
    else
        std::fprintf(stderr, "socket open failed %lld\n", static_cast<long long>(errorCode));

    const int test = connectTo(handOff);
    if (test < 0 || !sendByte(test, opened ? 'S' : 'F', opened ? socket->get() : -1)) {
        std::fprintf(stderr, "cannot hand the socket over\n");
        return 1;
    }
    char command = 0;
    while (::read(test, &command, 1) == 1) {
        if (command != 'c')
            continue;
        queue->sync([&] { (void)client->call("closeSocketWithOptions:", {Value(options)}); });
        (void)sendByte(test, 'C', -1);
    }
    ::close(test);
    queue->sync([&] { client.reset(); });
    return 0;
}
