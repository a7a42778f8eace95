// The inter-process layer against the floor under it: the same frames echoed between two
// processes by an epoll loop on a raw Unix socket. Three loads: one 95-byte frame at a time,
// one 741-byte frame (20 keys) at a time, and 741-byte frames kept 64 in flight.
//
// The program is its own peer: started with --serve-qlm or --serve-raw it is the echoing server,
// told it may go by the end of its stdin.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "comparison.h"
#include "echo_listener.h"
#include "platform/qlm.h"
#include "platform/queue.h"

namespace qlm = svx::platform::qlm;
using svx::platform::Queue;
using svx::platform::Value;

namespace {

// The server listens under this name and QLMClient connects to it, so the two uses have to match.
constexpr const char* kService = "com.orvale.svx.bench.echo";

// A body whose frame is exactly `frameSize` bytes: `keys` string entries, the last padded.
Value::Dict bodyForFrame(std::size_t frameSize, int keys) {
    // Pads by one more byte each time and encodes again, so the encoder itself decides the size
    // and no layout arithmetic is needed here. The bound is enough, since a body padded by
    // frameSize bytes would already overshoot.
    for (std::size_t pad = 0; pad < frameSize; ++pad) {
        Value::Dict body;
        for (int i = 0; i < keys; ++i) {
            char key[16];
            // Two digits keep the keys the same length up to 100 entries: with 20 keys they run
            // from key00 to key19, and the last value starts as value-150461 before its padding.
            std::snprintf(key, sizeof key, "key%02d", i);
            std::string value = "value-" + std::to_string(i * 7919);
            if (i == keys - 1)
                value += std::string(pad, 'x');
            body.emplace(key, Value(std::move(value)));
        }
        // The same header fields as in frameBytes, so the size matched here is the size of the
        // bytes the raw client sends.
        qlm::FrameHeader header;
        header.flags = qlm::kFrameFlagWantsReply;
        header.messageID = 1;
        auto frame = qlm::encodeFrame(header, body, {});
        if (frame && frame->size() == frameSize)
            return body;
    }
    std::fprintf(stderr, "no body makes a frame of %zu bytes\n", frameSize);
    std::exit(1);
}

Value::Data frameBytes(const Value::Dict& body) {
    qlm::FrameHeader header;
    header.flags = qlm::kFrameFlagWantsReply;
    header.messageID = 1;
    return *qlm::encodeFrame(header, body, {});
}

// SORVEX_ROOT must be set before this is called. main sets it before starting the servers, so the
// raw server and the raw client arrive at the same path.
std::string rawSocketPath() {
    return (std::filesystem::path(std::getenv("SORVEX_ROOT")) / "raw.sock").string();
}

// ---- servers ------------------------------------------------------------------------------

int serveQLM() {
    auto queue = Queue::createSerial("bench.server");
    // The answer is the request's own body, so both directions carry the same entries. The
    // listener and its queue are locals and live until the input ends.
    auto listener = svxbench::listenAndAnswer(kService, *queue,
                                              [](const qlm::Message& message) { return message.body(); });
    if (!listener)
        return 1;
    // Said once the listener exists: the parent connects after reading this line. A failed listen
    // returns without it, and the parent then sees something other than "ready".
    svxbench::sayReady();
    svxbench::waitForEndOfInput();
    return 0;
}

// Echoes whole frames back as they complete, as many as one read brought, in one write.
int serveRaw() {
    const std::string path = rawSocketPath();
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    // A socket file left at this path would make bind fail, hence the unlink just before.
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 16) != 0)
        return 1;
    // The socket is already listening, so a client that connects before the first accept waits in
    // the backlog.
    svxbench::sayReady();
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listening;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listening, &event);
    // The end of stdin also makes it readable, which is how the parent stops the loop. epoll_ctl
    // copies the event, so one struct can be reused for each registration.
    event.data.fd = STDIN_FILENO;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &event);
    std::vector<std::uint8_t> buffer;
    int connection = -1;
    for (;;) {
        epoll_event ready[4];
        // The registrations are level-triggered: bytes left over after one recv make the next wait
        // return at once. A wait that fails gives -1, runs no iteration and is repeated.
        const int n = ::epoll_wait(epoll, ready, 4, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == STDIN_FILENO)
                return 0;
            if (fd == listening) {
                // One client is served at a time. A new one replaces the old, and the buffer is
                // cleared so that half a frame from the old connection is not put before the new
                // one's bytes.
                if (connection >= 0) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection, nullptr);
                    ::close(connection);
                }
                connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                buffer.clear();
                event.data.fd = connection;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &event);
                continue;
            }
            std::uint8_t chunk[64 * 1024];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                connection = -1;
                continue;
            }
            buffer.insert(buffer.end(), chunk, chunk + got);
            // Counts the bytes of complete frames at the front of the buffer. With 741-byte frames
            // and 1582 bytes buffered, whole stops at 1482; those are echoed and the last 100 stay
            // for the next read.
            std::size_t whole = 0;
            while (buffer.size() - whole >= qlm::kFrameHeaderSize) {
                std::uint32_t length;
                // The four bytes at offset 12 of the header give the length of what follows the
                // header. memcpy is used because a frame can start at an unaligned position in the
                // buffer.
                std::memcpy(&length, buffer.data() + whole + 12, 4);
                if (buffer.size() - whole < qlm::kFrameHeaderSize + length)
                    break;
                whole += qlm::kFrameHeaderSize + length;
            }
            for (std::size_t sent = 0; sent < whole;) {
                // The socket is blocking, but a send may still take fewer bytes than offered, so
                // the loop goes on from sent. MSG_NOSIGNAL turns a vanished peer into an error
                // return instead of SIGPIPE.
                const ssize_t w = ::send(fd, buffer.data() + sent, whole - sent, MSG_NOSIGNAL);
                if (w <= 0)
                    return 1;
                sent += static_cast<std::size_t>(w);
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }
}

// ---- clients ------------------------------------------------------------------------------

// Keeps `window` requests in flight until `total` have been answered; each reply handler sends
// the next request, so nothing but the two processes' queues sits between them.
class QLMClient {
  public:
    bool connect() {
        auto connection = qlm::Connection::connect(kService, *m_queue);
        if (!connection)
            return false;
        m_connection = *connection;
        // Events are ignored; a failed request shows up in its reply handler instead. The handler
        // is set before resume, so it is in place when the connection starts.
        m_connection->setEventHandler([](const qlm::Event&) {});
        m_connection->resume();
        return true;
    }

    // Returns the seconds per request, or nothing if a reply failed. Total must be at least 1,
    // because the last reply is what ends the wait, and body must outlive the call, since just its
    // address is kept.
    std::optional<double> run(const Value::Dict& body, int window, int total) {
        m_body = &body;
        m_toSend = total;
        m_toReceive = total;
        m_failed = false;
        m_done = false;
        const double start = svxbench::now();
        // The first requests are sent from the queue too, so the counters are touched there alone
        // until the run is over. With window 64 and total 20000, this loop sends 64, the first
        // 19936 replies each send one more, and the last 64 replies just count down.
        m_queue->async([this, window] {
            for (int i = 0; i < window && m_toSend > 0; ++i)
                sendOne();
        });
        std::unique_lock lock(m_mutex);
        // The predicate covers the case where the last reply arrives before this thread starts to
        // wait.
        m_cv.wait(lock, [this] { return m_done; });
        const double elapsed = svxbench::now() - start;
        // m_failed needs no lock of its own: it is written before m_done is set under the mutex,
        // and read after m_done was seen under it.
        return m_failed ? std::nullopt : std::optional(elapsed / total);
    }

  private:
    // Must run on m_queue, because the counters it and its handler change have no lock.
    void sendOne() {
        --m_toSend;
        m_connection->sendWithReply(qlm::Message(*m_body), *m_queue,
                                    [this](svx::platform::Result<qlm::Message> reply) {
                                        // A failed reply is recorded but still counted, so the run
                                        // drains to the end instead of waiting for ever.
                                        if (!reply)
                                            m_failed = true;
                                        if (m_toSend > 0)
                                            sendOne();
                                        // Reaches zero once per run, at the last reply, so the
                                        // mutex is taken once and adds nothing to each round trip.
                                        if (--m_toReceive == 0) {
                                            std::lock_guard lock(m_mutex);
                                            m_done = true;
                                            m_cv.notify_all();
                                        }
                                    });
    }

    // Given to the connection and to each request for its replies; being serial, it keeps the
    // handlers from overlapping.
    std::shared_ptr<Queue> m_queue = Queue::createSerial("bench.client");
    std::shared_ptr<qlm::Connection> m_connection;
    const Value::Dict* m_body = nullptr;
    int m_toSend = 0;
    int m_toReceive = 0;
    bool m_failed = false;
    // Guards m_done for the thread waiting in run.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// The same exchange by hand: the frame written as it is, replies read with an epoll loop.
class RawClient {
  public:
    // Closes whatever connect managed to open, including the socket of a failed attempt; -1 marks
    // a descriptor never opened.
    ~RawClient() {
        if (m_socket >= 0)
            ::close(m_socket);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    bool connect() {
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, rawSocketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_socket;
        return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_socket, &event) == 0;
    }

    std::optional<double> run(const Value::Data& frame, int window, int total) {
        int sent = 0;
        std::size_t received = 0;
        // The echo returns the bytes unchanged, so the end is known by count alone: 20000 frames
        // of 741 bytes are 14,820,000 bytes.
        const std::size_t expected = frame.size() * static_cast<std::size_t>(total);
        const double start = svxbench::now();
        for (; sent < window && sent < total; ++sent)
            if (!sendFrame(frame))
                return std::nullopt;
        // Room for a full window in one read: 64 frames of 741 bytes are 47,424 bytes, against
        // 65,536 here.
        std::vector<std::uint8_t> chunk(64 * 1024);
        while (received < expected) {
            epoll_event ready;
            if (::epoll_wait(m_epoll, &ready, 1, -1) != 1)
                return std::nullopt;
            const ssize_t got = ::recv(m_socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got <= 0)
                return std::nullopt;
            // One read can end inside a frame, so completed frames are found by dividing the
            // running total. With 95-byte frames, going from 50 to 150 bytes moves the quotient
            // from 0 to 1 and sends one new frame.
            const std::size_t before = received / frame.size();
            received += static_cast<std::size_t>(got);
            for (std::size_t done = received / frame.size(); done > before && sent < total; --done, ++sent)
                if (!sendFrame(frame))
                    return std::nullopt;
        }
        return (svxbench::now() - start) / total;
    }

  private:
    // A send that takes just part of the frame counts as a failure, because the server would read
    // the next frame's header from the wrong place.
    bool sendFrame(const Value::Data& frame) {
        return ::send(m_socket, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }

    int m_socket = -1;
    int m_epoll = -1;
};

}  // namespace

int main(int argc, char** argv) {
    // The server modes are handled before a directory is made, so a child uses the root its parent
    // set.
    if (argc > 1 && std::strcmp(argv[1], "--serve-qlm") == 0)
        return serveQLM();
    if (argc > 1 && std::strcmp(argv[1], "--serve-raw") == 0)
        return serveRaw();

    // A writable array, because mkdtemp replaces the X characters in place.
    char root[] = "/tmp/svx-qlm-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr)
        return 1;
    ::setenv("SORVEX_ROOT", root, 1);
    // The program's real path, so the children start whatever argv[0] or the working directory is.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = 1;
    {
        // The inner block destroys the clients first and then the servers, all before the
        // directory holding the socket is removed.
        svxbench::ChildProcess qlmServer(self, {"--serve-qlm"});
        svxbench::ChildProcess rawServer(self, {"--serve-raw"});
        QLMClient ours;
        RawClient theirs;
        // Evaluated left to right: both servers have reported ready before either client connects.
        if (qlmServer.readLine() != "ready" || rawServer.readLine() != "ready" || !ours.connect() ||
            !theirs.connect()) {
            std::fprintf(stderr, "the echo servers did not start\n");
        } else {
            const Value::Dict small = bodyForFrame(95, 1);
            const Value::Dict large = bodyForFrame(741, 20);
            // Encoded outside the timed runs, so the raw client pays for moving bytes and not for
            // building them.
            const Value::Data smallFrame = frameBytes(small), largeFrame = frameBytes(large);
            svxbench::run({"round trip, two processes, 95 B frame", "epoll loop on a raw Unix socket",
                           [&] { return ours.run(small, 1, 2000); },
                           [&] { return theirs.run(smallFrame, 1, 2000); }});
            svxbench::run({"round trip, 741 B frame (20 keys)", "raw socket",
                           [&] { return ours.run(large, 1, 2000); },
                           [&] { return theirs.run(largeFrame, 1, 2000); }});
            svxbench::run({"64 frames of 741 B in flight (per frame)", "raw socket",
                           [&] { return ours.run(large, 64, 20000); },
                           [&] { return theirs.run(largeFrame, 64, 20000); }});
            status = 0;
        }
    }
    std::filesystem::remove_all(root);
    return status;
}
