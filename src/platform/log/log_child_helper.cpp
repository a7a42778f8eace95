// The child of the logging tests (log_test.cpp). Logs "line 0" to "line 4" at default level, then
// ends as argv[1] says: "abort", "segv" (raised), "exit", "return" or "exitProcess". With
// "kill" it logs kKillLines lines, waits for a byte on stdin, logs kKillLines more, writes "ready"
// on stdout and waits to be killed. With "levels" it logs one more line at error and one at fault.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "platform/process.h"

using namespace svx::platform;

namespace {

constexpr int kKillLines = 200;

void logLines(int from, int to) {
    for (int i = from; i < to; ++i)
        SVX_LOG_DEFAULT("Test", "line %d of the child, with some text to make it longer", i);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "kill") {
        logLines(0, kKillLines);
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) != 1)
            return 2;
        logLines(kKillLines, 2 * kKillLines);
        if (::write(STDOUT_FILENO, "ready", 5) != 5)
            return 2;
        for (;;)
            ::pause();
    }
    logLines(0, 5);
    if (mode == "levels") {
        SVX_LOG_ERROR("Test", "an error line");
        SVX_LOG_FAULT("Test", "a fault line");
        return 0;
    }
    if (mode == "abort")
        std::abort();
    if (mode == "segv")
        ::raise(SIGSEGV);
    if (mode == "exit")
        std::exit(0);
    if (mode == "exitProcess")
        exitProcess(0);
    return mode == "return" ? 0 : 2;
}
