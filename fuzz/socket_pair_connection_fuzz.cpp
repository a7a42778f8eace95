// The socket-pair connection's reader takes whatever the other device writes on a local-link
// socket. The input goes down a real socket pair in pieces (their size from the first byte) to a
// connection whose decryption hook hands an OTR frame's bytes back as they are, so inner messages
// and fragments are read too. Nothing may crash, hang, read out of bounds or reserve memory the
// bytes did not bring; a session the bytes end is ended once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "daemon/locallink/socketpair/socket_pair_connection.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace {

using namespace svx;

struct World {
    World() { platform::Log::setMinimumLevel(platform::LogLevel::Fault); }
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("fuzz.transport");
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("fuzz.priority");
};

struct Counter : SVXSocketPairConnectionDelegate {
    void connectionDidClose(SVXSocketPairConnection&) override { ++closed; }
    int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();
    if (size < 1)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        std::abort();
    auto counter = std::make_shared<Counter>();
    auto connection =
        SVXSocketPairConnection::initWithSocket(fds[0], world->queue, counter, 200, world->transport);
    if (data[0] & 0x80)
        connection->setMaxAllowedMessageSize(16000);
    connection->setFragmentationSize(8000);
    connection->setOTREncryptionBlock(nullptr, [](const SVXSocketPairMessage& m) { return m.data(); });
    connection->start();
    world->dispatcher.runUntilIdle();

    const std::size_t piece = (data[0] & 0x7F) + 1;
    for (std::size_t offset = 1; offset < size; offset += piece) {
        const std::size_t length = std::min(piece, size - offset);
        if (send(fds[1], data + offset, length, MSG_NOSIGNAL) != ssize_t(length))
            break;  // the session ended
        world->dispatcher.runUntilIdle();
    }
    close(fds[1]);  // the other side goes away: the session ends now if it has not already
    world->dispatcher.runUntilIdle();
    if (counter->closed != 1)
        std::abort();
    connection.reset();
    world->dispatcher.runUntilIdle();
    return 0;
}
