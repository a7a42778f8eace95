#include "platform/fd_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

using namespace std::chrono_literals;

class SocketPair {
  public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        close(fds[0]);
        close(fds[1]);
    }
    void send(const char* bytes) { ASSERT_EQ(write(fds[1], bytes, strlen(bytes)), ssize_t(strlen(bytes))); }
    // Reads one byte from the watched end; 0 when nothing is there.
    char readOne() {
        char byte = 0;
        return read(fds[0], &byte, 1) == 1 ? byte : 0;
    }
    int fds[2] = {-1, -1};
};

TEST(ManualFdWatcher, HandlerRunsWhileReadableAndFollowsSuspendResumeCancel) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.reader");
    SocketPair pair;
    std::string received;
    bool onQueue = true;
    auto watcher = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Readable, [&] {
        onQueue = onQueue && queue->isCurrent();
        received += pair.readOne();  // one byte per call: level-triggered delivery brings the rest
    });
    EXPECT_EQ(watcher->fd(), pair.fds[0]);
    EXPECT_EQ(dispatcher.runUntilIdle(), 0u);

    pair.send("abc");
    EXPECT_EQ(dispatcher.runUntilIdle(), 3u);
    EXPECT_EQ(received, "abc");
    EXPECT_TRUE(onQueue);

    watcher->suspend();
    pair.send("d");
    dispatcher.runUntilIdle();
    EXPECT_EQ(received, "abc");
    watcher->resume();
    dispatcher.runUntilIdle();
    EXPECT_EQ(received, "abcd");

    watcher->cancel();
    pair.send("e");
    EXPECT_EQ(dispatcher.runUntilIdle(), 0u);
    EXPECT_EQ(received, "abcd");
}

TEST(ManualFdWatcher, WriterAndReaderOnOneDescriptorAndCancelFromTheHandler) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.socket");
    SocketPair pair;
    int writable = 0, readable = 0;
    std::shared_ptr<FdWatcher> writer;
    writer = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Writable, [&] {
        ++writable;
        writer->cancel();  // always writable: a writer stops watching once it has nothing queued
    });
    auto reader = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Readable, [&] {
        ++readable;
        pair.readOne();
    });
    pair.send("x");
    dispatcher.runUntilIdle();
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(readable, 1);
}

TEST(RealFdWatcher, SocketBecomingReadableRunsOneHandlerCallAtATime) {
    auto queue = Queue::createSerial("test.reader");
    SocketPair pair;
    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    int emptyCalls = 0;
    auto watcher = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Readable, [&] {
        // The descriptor is not watched while this call is pending, so every call finds a byte:
        // a poller that kept reporting it would queue calls that find nothing.
        char byte = pair.readOne();
        std::lock_guard lock(mutex);
        if (byte) {
            received += byte;
        } else {
            ++emptyCalls;
        }
        cv.notify_all();
    });
    pair.send("hello");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return received.size() == 5; }));
    }
    queue->sync([] {});
    watcher->cancel();
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(emptyCalls, 0);
}

// The thread that hears of a descriptor may run its handler itself; a handler that waits must
// not keep other descriptors' handlers from running.
TEST(RealFdWatcher, AHandlerThatWaitsDoesNotHoldUpOtherDescriptors) {
    auto slowQueue = Queue::createSerial("test.slow");
    auto fastQueue = Queue::createSerial("test.fast");
    SocketPair slow, fast;
    std::mutex mutex;
    std::condition_variable cv;
    bool slowStarted = false, fastRan = false, slowSawFast = false;
    auto slowWatcher = FdWatcher::create(*slowQueue, slow.fds[0], FdWatcher::Event::Readable, [&] {
        slow.readOne();
        std::unique_lock lock(mutex);
        slowStarted = true;
        cv.notify_all();
        slowSawFast = cv.wait_for(lock, 20s, [&] { return fastRan; });
    });
    auto fastWatcher = FdWatcher::create(*fastQueue, fast.fds[0], FdWatcher::Event::Readable, [&] {
        fast.readOne();
        std::lock_guard lock(mutex);
        fastRan = true;
        cv.notify_all();
    });
    slow.send("s");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return slowStarted; }));
    }
    fast.send("f");
    slowQueue->sync([] {});
    fastQueue->sync([] {});
    slowWatcher->cancel();
    fastWatcher->cancel();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fastRan);
    EXPECT_TRUE(slowSawFast);
}

// A reader and a writer of one socket cost the process no descriptor of their own (a process full
// of connections holds one per connection), and each hears of its own event.
TEST(RealFdWatcher, AReaderAndAWriterShareTheirDescriptorAndEachHearsItsEvent) {
    auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            ++n;
        }
        return n;
    };
    auto queue = Queue::createSerial("test.reader-writer");
    SocketPair pair;
    std::mutex mutex;
    std::condition_variable cv;
    int readable = 0;
    int writable = 0;
    FdWatcher::create(*queue, pair.fds[1], FdWatcher::Event::Readable, [] {})->cancel();  // the poller's own
    const std::size_t before = openDescriptors();
    std::shared_ptr<FdWatcher> writer;
    auto reader = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Readable, [&] {
        pair.readOne();
        std::lock_guard lock(mutex);
        ++readable;
        cv.notify_all();
    });
    {
        // The handler may run before create() returns: it waits for `writer` under the lock.
        std::lock_guard lock(mutex);
        writer = FdWatcher::create(*queue, pair.fds[0], FdWatcher::Event::Writable, [&] {
            std::lock_guard lock(mutex);
            writer->suspend();  // always writable: once is enough
            ++writable;
            cv.notify_all();
        });
    }
    EXPECT_EQ(openDescriptors(), before);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return writable == 1; }));
        EXPECT_EQ(readable, 0);
    }
    pair.send("x");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return readable == 1; }));
    }
    queue->sync([] {});
    reader->cancel();
    writer->cancel();
    std::lock_guard lock(mutex);
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(readable, 1);
}

}  // namespace
}  // namespace svx::platform
