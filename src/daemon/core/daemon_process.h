// The sorvexd process frame: signal sources, the program's daemon object, the main loop, and what
// happens to an exception that nobody caught.
#pragma once

namespace svx {

class SVXDaemonNeighbours;

class SVXDaemonProcess {
  public:
    // Runs the daemon until it ends the process. Exit status 0 on shutdown and when the system is
    // shutting down at start; EXIT_FAILURE after an exception reached the main loop (logged, with
    // a crash report), so that a crash never looks like a clean exit. An exception escaping on
    // any other thread is reported the same way and aborts.
    [[noreturn]] static void run(SVXDaemonNeighbours& neighbours);

    // The terminate handler installed by run(): reports the exception in flight, if any, and aborts.
    [[noreturn]] static void terminateHandler();

    // Logs the exception as the daemon's crash, with a backtrace, and writes its crash report.
    static void reportException(const char* what, bool onMainThread);

    // Runs the main loop; the exit status the process must end with when it returns, which only
    // an exception that escaped a main-queue task makes it do (reported as above).
    static int runMainLoopReportingExceptions();
};

}  // namespace svx
