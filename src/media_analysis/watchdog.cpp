#include "media_analysis/watchdog.h"

#include <signal.h>
#include <unistd.h>

namespace svx::media_analysis {

namespace {

// exit() could wait forever on a lock the interrupted thread holds; _exit takes none.
void alarmFired(int) {
    _exit(1);
}

}  // namespace

PxqWatchdog& PxqWatchdog::sharedWatchdog() {
    static PxqWatchdog watchdog;
    return watchdog;
}

PxqWatchdog::PxqWatchdog() {
    struct sigaction action {};
    action.sa_handler = alarmFired;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
}

void PxqWatchdog::enable() {
    ::alarm(kTimeoutSeconds);
}

void PxqWatchdog::pet() {
    ::alarm(kTimeoutSeconds);
}

void PxqWatchdog::disable() {
    ::alarm(0);
}

}  // namespace svx::media_analysis
