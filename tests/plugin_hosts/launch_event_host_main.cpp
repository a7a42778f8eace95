// The launch service as a program, for process tests: loads a launch-event provider module, adds
// one event per client name given, and prints what happens on stdout, one line each:
// "added <client> <token>" and "fired <token>".
//
//     launch_event_host <module> <entry> <provider> [<client>...]
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "launch_event_host.h"
#include "platform/queue.h"

namespace {

void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <module> <entry> <provider> [<client>...]\n", argv[0]);
        return 2;
    }
    auto host = svx::testing::LaunchEventHost::load(argv[1], argv[2], argv[3]);
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().description().c_str());
        return 1;
    }
    (*host)->setOnFire([](const svx::testing::LaunchEventHost::Fired& fired) {
        printLine("fired " + std::to_string(static_cast<std::int64_t>(fired.first)));
    });
    for (int i = 4; i < argc; ++i) {
        const auto token = (*host)->addEvent(svx::platform::Value(
            svx::platform::Value::Dict{{"ClientName", svx::platform::Value(std::string(argv[i]))}}));
        printLine(std::string("added ") + argv[i] + " " + std::to_string(token));
    }
    svx::platform::runMainLoop();
    return 0;
}
