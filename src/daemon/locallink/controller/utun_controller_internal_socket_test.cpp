// The sockets of local-link connections, on loopback: what Linux runs of a device's interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "daemon/locallink/controller/utun_controller.h"
#include "platform/interface_socket.h"

namespace svx {
namespace {

using platform::SVXSockAddrWrapper;

// A mapped IPv4 loopback address of its own, so that no other test's port 1025 is in the way.
constexpr const char* kLocal = "::ffff:127.49.12.5";

// Records what the completion handler received. The socket starts at -2 so that a handler that
// never ran can be told from a failure, which reports -1, and the call count lets each test insist
// on exactly one answer.
struct Opened {
    int calls = 0;
    int socket = -2;
    std::optional<platform::Error> error;
};

// Calls the controller and returns what its handler was given. Capturing the local result by
// reference works only because the handler runs before the call returns; an asynchronous
// completion would write to a dead object. The four arguments that carry nothing here are checked
// on each call.
Opened open(const SVXSockAddrWrapper& local, const SVXSockAddrWrapper& remote, int protocol,
            int trafficClass) {
    Opened opened;
    SVXUTunController::internalOpenSocketWithDestination(
        "device-1", local, remote, protocol, trafficClass,
        [&](const std::optional<std::string>& version, std::uint64_t flags, const std::uint8_t* instanceID,
            std::uint16_t serviceMin, int socket, const std::optional<platform::Error>& error) {
            ++opened.calls;
            EXPECT_FALSE(version);
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(instanceID, nullptr);
            EXPECT_EQ(serviceMin, 0);
            opened.socket = socket;
            opened.error = error;
        });
    return opened;
}

// Dereferences the result unchecked, so the text must be a valid address. Port 0 leaves the choice
// to the kernel.
SVXSockAddrWrapper address(const char* text, std::uint16_t port) {
    return *SVXSockAddrWrapper::wrapperWithAddressString(text, port);
}

// A listening TCP socket on the address; its port.
struct Listener {
    explicit Listener(const char* text) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = address(text, 0).toLinux(storage);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        // getsockname reads this as the buffer's capacity, so it is reset from the length that
        // bind used. The call then reveals the port the kernel picked.
        length = sizeof storage;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    // A test that closes the descriptor early must set it to -1, or this would close the number a
    // second time.
    ~Listener() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST(InternalOpenSocketTest, SocketsGetTheirOptionsByProtocolAndTrafficClass) {
    Listener listener(kLocal);
    struct Case {
        int protocol;
        int trafficClass;
        bool noDelay;
        int trafficClassByte;
    };
    // Class 550 gets the same traffic class byte as 500, 0x68, but no TCP_NODELAY, since only
    // exact hundreds qualify. The UDP rows (protocol 17) can use the TCP listener's port because
    // connecting a UDP socket only records the peer.
    for (const Case& c : {Case{6, 900, true, 0xC0}, Case{6, 500, true, 0x68}, Case{6, 300, false, 0x48},
                          Case{6, 0, false, 0x00}, Case{6, 550, false, 0x68}, Case{17, 900, false, 0xC0},
                          Case{17, 100, false, 0x20}}) {
        const Opened opened =
            open(address(kLocal, 0), address(kLocal, listener.port), c.protocol, c.trafficClass);
        ASSERT_EQ(opened.calls, 1);
        ASSERT_FALSE(opened.error) << opened.error->description();
        ASSERT_GE(opened.socket, 0);
        EXPECT_EQ(intOption(opened.socket, SOL_SOCKET, SO_TYPE), c.protocol == 6 ? SOCK_STREAM : SOCK_DGRAM);
        EXPECT_TRUE(::fcntl(opened.socket, F_GETFL) & O_NONBLOCK);
        // Port sharing has to come from SO_REUSEPORT alone, so the other reuse option must still
        // be off.
        EXPECT_EQ(intOption(opened.socket, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(intOption(opened.socket, SOL_SOCKET, SO_REUSEPORT), 1);
        EXPECT_EQ(intOption(opened.socket, IPPROTO_IPV6, IPV6_TCLASS), c.trafficClassByte) << c.trafficClass;
        if (c.protocol == 6) {
            EXPECT_EQ(intOption(opened.socket, IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay) << c.trafficClass;
        }
        ::close(opened.socket);
    }
}

TEST(InternalOpenSocketTest, ThePeersChannelsAllBindLocalPort1025) {
    // Each channel the peer asks for connects from the same local port to a port of its own.
    std::vector<std::unique_ptr<Listener>> listeners;
    // The sockets stay open until all three exist; closing each one in the first loop would never
    // put two on port 1025 at once.
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<Listener>(kLocal));
        // The remote port differs on each pass, which keeps the connections distinct although
        // local address and port are the same. Without port reuse the second bind would fail.
        const Opened opened = open(address(kLocal, 1025), address(kLocal, listeners.back()->port), 6, 300);
        ASSERT_EQ(opened.calls, 1);
        ASSERT_FALSE(opened.error) << opened.error->description();
        sockets.push_back(opened.socket);
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const int accepted = ::accept(listeners[i]->fd, nullptr, nullptr);  // the connect completed
        ASSERT_GE(accepted, 0) << i;
        // The connect may have returned while in progress, so its real outcome is read from the
        // socket after the accept.
        EXPECT_EQ(platform::InterfaceSocket::pendingError(sockets[i]), 0);
        sockaddr_in6 bound{};
        socklen_t length = sizeof bound;
        ::getsockname(sockets[i], reinterpret_cast<sockaddr*>(&bound), &length);
        EXPECT_EQ(ntohs(bound.sin6_port), 1025);
        ::close(accepted);
        ::close(sockets[i]);
    }
}

// Drives the bind and the connect into failure in turn and checks that each gives one answer,
// socket -1, the error domain and its own code.
TEST(InternalOpenSocketTest, FailuresAnswerMinusOneWithTheirCode) {
    Listener listener(kLocal);
    struct Case {
        const char* what;
        SVXSockAddrWrapper local;
        SVXSockAddrWrapper remote;
        std::int64_t code;
        const char* description;
    };
    for (const Case& c : {
             // Not an address of this host.
             Case{"bind", address("2001:db8::7", 0), address(kLocal, listener.port), 5002,
                  "device device-1: can't bind to [[2001:db8::7]:0 @ scopeid=0]: errno=99: "},
             // An IPv4 record is no address for an IPv6 socket.
             Case{"connect", address(kLocal, 0), address("127.0.0.1", listener.port), 5003,
                  "device device-1: can't connect to 127.0.0.1:"},
         }) {
        const Opened opened = open(c.local, c.remote, 6, 900);
        EXPECT_EQ(opened.calls, 1) << c.what;
        EXPECT_EQ(opened.socket, -1) << c.what;
        ASSERT_TRUE(opened.error) << c.what;
        EXPECT_EQ(opened.error->domain(), "SVXUTun");
        EXPECT_EQ(opened.error->code(), c.code) << c.what;
        // rfind from position 0 is a prefix test: the system's error text, and the listener's
        // varying port in the connect case, are left out of the comparison.
        EXPECT_EQ(opened.error->localizedDescription().rfind(c.description, 0), 0u)
            << opened.error->localizedDescription();
    }
}

TEST(InternalOpenSocketTest, AConnectStillInProgressGivesTheSocket) {
    // Nobody listens on the port yet: the non-blocking connect is in progress (or refused later),
    // which the caller learns once the socket is writable.
    Listener listener(kLocal);
    // The port is saved and the listener closed, which leaves a port that was free a moment ago
    // and has no listener.
    const std::uint16_t port = listener.port;
    ::close(listener.fd);
    // The next socket may reuse the freed descriptor number, so the destructor must not close it
    // again.
    listener.fd = -1;
    const Opened opened = open(address(kLocal, 0), address(kLocal, port), 6, 900);
    ASSERT_EQ(opened.calls, 1);
    EXPECT_FALSE(opened.error);
    ASSERT_GE(opened.socket, 0);
    ::close(opened.socket);
}

}  // namespace
}  // namespace svx
