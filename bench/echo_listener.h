// The QLM server side of the benchmarks that run their own echo server in a child process: every
// request is answered by a reply whose body a function gives; the child talks to its parent
// through its stdin and stdout (see child_process.h).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/qlm.h"
#include "platform/queue.h"

namespace svxbench {

using Answer = std::function<svx::platform::Value::Dict(const svx::platform::qlm::Message&)>;

// Listens under `service`, answering on `queue`; the connections it accepts live as long as the
// process.
inline svx::platform::Result<std::shared_ptr<svx::platform::qlm::Listener>> listenAndAnswer(
    std::string_view service, svx::platform::Queue& queue, Answer answer) {
    namespace qlm = svx::platform::qlm;
    static std::mutex mutex;
    static std::vector<std::shared_ptr<qlm::Connection>> connections;
    return qlm::Listener::create(service, queue, [answer](std::shared_ptr<qlm::Connection> connection) {
        std::weak_ptr<qlm::Connection> weak = connection;
        connection->setEventHandler([weak, answer](const qlm::Event& event) {
            const auto* message = std::get_if<qlm::Message>(&event);
            auto live = weak.lock();
            if (message == nullptr || !live)
                return;
            if (auto reply = message->createReply()) {
                reply->setBody(answer(*message));
                (void)live->send(std::move(*reply));
            }
        });
        connection->resume();
        std::lock_guard lock(mutex);
        connections.push_back(std::move(connection));
    });
}

inline void sayReady() {
    std::printf("ready\n");
    std::fflush(stdout);
}

// The next line from the parent, without its newline.
inline std::string readLineFromParent() {
    std::string line;
    for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';)
        line += c;
    return line;
}

// Returns when the parent closes the child's stdin (or goes).
inline void waitForEndOfInput() {
    for (char c; ::read(STDIN_FILENO, &c, 1) > 0;) {
    }
}

}  // namespace svxbench
