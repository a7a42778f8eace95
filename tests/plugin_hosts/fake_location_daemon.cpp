// The location daemon as its launch-event provider sees it, for process tests: serves
// "com.orvale.yestreld.registration", posts "com.orvale.yestreld.started" once it listens, and
// prints one line per event on stdout ("ready", "connected", "received <name>"). Lines on stdin
// are commands: "wake <client>" sends a wake message for the client to every connection,
// "wake-invalid" one whose info is not a keyed archive.
//
//     fake_location_daemon [--as-user <name>]
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/brimmond.h"
#include "platform/fd_watcher.h"
#include "platform/keyed_archive.h"
#include "platform/process.h"
#include "platform/qlm.h"
#include "plugins/events/yestreld_events.h"

namespace {

namespace qlm = svx::platform::qlm;
namespace events = svx::events;
using svx::platform::Value;

void printLine(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::vector<std::shared_ptr<qlm::Connection>> gConnections;
std::string gInput;

void sendWake(const Value& info) {
    for (const auto& connection : gConnections) {
        if (connection->isValid())
            (void)connection->send(qlm::Message(
                {{events::kYqlConnectionMessageNameKey, Value(events::kYqlConnectionMessageWakeClient)},
                 {events::kYqlConnectionMessageInfoKey, info}}));
    }
}

void command(const std::string& line) {
    if (line.starts_with("wake ")) {
        auto archive = svx::platform::KeyedArchive::archive(
            Value(Value::Dict{{events::kYqlConnectionMessageClientNameKey, Value(line.substr(5))}}));
        if (archive)
            sendWake(Value(std::move(*archive)));
    } else if (line == "wake-invalid") {
        sendWake(Value(Value::Data{'n', 'o', 't'}));
    }
}

bool dropTo(const char* user) {
    const passwd* entry = ::getpwnam(user);
    return entry != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 &&
           ::setuid(entry->pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--as-user") == 0 && !dropTo(argv[2])) {
        std::fprintf(stderr, "cannot run as %s\n", argv[2]);
        return 1;
    }
    auto& queue = svx::platform::Queue::main();
    auto listener = qlm::Listener::create(events::kYestreldRegistrationService, queue, [](auto connection) {
        gConnections.push_back(connection);
        connection->setEventHandler([](const qlm::Event& event) {
            if (const auto* message = std::get_if<qlm::Message>(&event)) {
                if (const auto* name = (*message)[events::kYqlConnectionMessageNameKey].asString())
                    printLine("received " + *name);
            }
        });
        connection->resume();
        printLine("connected");
    });
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().description().c_str());
        return 1;
    }
    auto input =
        svx::platform::FdWatcher::create(queue, STDIN_FILENO, svx::platform::FdWatcher::Event::Readable, [] {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0)
                svx::platform::exitProcess(0);
            gInput.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = gInput.find('\n')) != std::string::npos; gInput.erase(0, end + 1))
                command(gInput.substr(0, end));
        });
    (void)svx::platform::Brimmond::shared().post(events::kYestreldStartedNotification);
    printLine("ready");
    svx::platform::runMainLoop();
    return 0;
}
