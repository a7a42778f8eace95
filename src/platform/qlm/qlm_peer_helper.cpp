// The second process of the inter-process tests (qlm_peer_test.cpp). Connects to the service named
// by argv[1] and, on the main queue:
//   1. sends {"op": "pipe"} with the read end of a pipe into which it wrote kPipeText;
//   2. sends {"op": "ping", "n": 41} waiting for a reply, then {"op": "got-reply", "n": <reply's n>};
//   3. on a request {"op": "die"} exits at once with status 0, without replying;
//   4. on ConnectionInvalid exits with status 3.
// Any failure to get there exits with status 2. With "--wait" instead of a service name it does
// nothing at all until it is killed (the entitled program that the fork-and-exec test runs).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/qlm.h"
#include "platform/queue.h"

using namespace svx::platform;

namespace {

constexpr const char* kPipeText = "written by the helper";

[[noreturn]] void failWith(const char* what) {
    std::fprintf(stderr, "qlm_peer_helper: %s\n", what);
    std::fflush(stderr);
    ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        failWith("usage: qlm_peer_helper <service name> | --wait");
    }
    if (std::strcmp(argv[1], "--wait") == 0) {
        for (;;) {
            ::pause();
        }
    }
    Result<std::shared_ptr<qlm::Connection>> connected = qlm::Connection::connect(argv[1], Queue::main());
    if (!connected) {
        failWith(connected.error().description().c_str());
    }
    std::shared_ptr<qlm::Connection> connection = *connected;
    connection->setEventHandler([](const qlm::Event& event) {
        if (std::holds_alternative<qlm::ErrorEvent>(event)) {
            if (std::get<qlm::ErrorEvent>(event) == qlm::ErrorEvent::ConnectionInvalid) {
                ::_exit(3);
            }
            return;
        }
        const qlm::Message& message = std::get<qlm::Message>(event);
        if (const std::string* op = message["op"].asString(); op != nullptr && *op == "die") {
            ::_exit(0);
        }
    });
    connection->resume();

    int fds[2];
    if (::pipe(fds) != 0) {
        failWith("pipe");
    }
    if (::write(fds[1], kPipeText, std::strlen(kPipeText)) != static_cast<ssize_t>(std::strlen(kPipeText))) {
        failWith("write to the pipe");
    }
    ::close(fds[1]);
    qlm::Message pipeMessage(Value::Dict{{"op", Value("pipe")}});
    if (!pipeMessage.setDescriptor("pipe", fds[0]) || !connection->send(std::move(pipeMessage))) {
        failWith("send the pipe");
    }
    ::close(fds[0]);

    qlm::Message ping(Value::Dict{{"op", Value("ping")}, {"n", Value(41)}});
    connection->sendWithReply(std::move(ping), Queue::main(), [connection](Result<qlm::Message> reply) {
        if (!reply) {
            failWith(reply.error().description().c_str());
        }
        qlm::Message report(Value::Dict{{"op", Value("got-reply")}, {"n", (*reply)["n"]}});
        if (!connection->send(std::move(report))) {
            failWith("send the report");
        }
    });
    runMainLoop();
    return 2;
}
