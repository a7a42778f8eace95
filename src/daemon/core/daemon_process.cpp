#include "daemon/core/daemon_process.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_signal_sources.h"
#include "platform/crash_report.h"
#include "platform/crypto.h"
#include "platform/heap.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/memory_pressure.h"
#include "platform/process.h"
#include "platform/queue.h"
#include "platform/root_lock.h"
#include "platform/roots.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

// The in-flight exception's message, or a stand-in for one that is not a std::exception.
std::string describeCurrentException() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "std::terminate called without an active exception";
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void SVXDaemonProcess::reportException(const char* what, bool onMainThread) {
    if (onMainThread) {
        SVX_LOG_ERROR(kLogCategory, "SVXAgent exception caught on main thread: %@", what);
    } else {
        SVX_LOG_ERROR(kLogCategory, "SVXAgent exception caught on a background thread: %@", what);
    }
    platform::Log::backtrace(kLogCategory);
    auto report = platform::CrashReport::write("sorvexd", what);
    if (report) {
        SVX_LOG_DEFAULT(kLogCategory, "Crash report written to %s", report.value().string());
    } else {
        SVX_LOG_ERROR(kLogCategory, "Could not write a crash report: %@", report.error());
    }
}

void SVXDaemonProcess::terminateHandler() {
    // Only the first thread to get here reports; a second one waits for the abort.
    static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
    if (!reporting.test_and_set()) {
        reportException(describeCurrentException().c_str(), false);
    }
    std::abort();
}

void SVXDaemonProcess::run(SVXDaemonNeighbours& neighbours) {
    platform::Log::setSubsystem("com.orvale.svx");
    std::set_terminate(&SVXDaemonProcess::terminateHandler);
    // While the process has one thread, before any arena is made.
    platform::Heap::configureForDaemon();
    platform::Queue::setWhenPoolGoesIdle([] { platform::Heap::releaseWhenIdle(); });
    // First, while the process has one thread: taking them clears their variables from the
    // environment, which no child may inherit.
    std::vector<platform::Launch::HandedSocket> handed = platform::Launch::takeHandedSockets();

    // Before anything is written: whatever the umask the daemon was started with, no other user may
    // write where its sockets, notifications and state live. Where another user could, or where the
    // directories cannot be made, the daemon does not run at all; the first is how it is set up,
    // which starting it again will not change.
    const auto notPrepared = [](const platform::Error& error, int status) {
        SVX_LOG_ERROR(kLogCategory, "Cannot prepare the state directories, not starting: %@",
                      error.localizedDescription());
        platform::exitProcess(status);
    };
    if (auto checked = platform::Roots::checkOwnership(); !checked)
        notPrepared(checked.error(), platform::kExitConfigurationError);
    // Then, before anything else: a second daemon on the same root would run its start-up against
    // the live stores and take over the push connection before failing on the sockets.
    if (auto lock = platform::RootLock::lockRootForThisProcess(); !lock) {
        SVX_LOG_ERROR(kLogCategory, "Cannot lock the state root, not starting: %@",
                      lock.error().localizedDescription());
        platform::exitProcess(EXIT_FAILURE);
    } else if (!lock->acquired) {
        SVX_LOG_ERROR(kLogCategory, "another sorvexd (pid %d) runs on this root",
                      static_cast<int>(lock->holder));
        platform::exitProcess(EXIT_FAILURE);
    }
    if (auto prepared = platform::Roots::prepareDirectories(); !prepared)
        notPrepared(prepared.error(), EXIT_FAILURE);
    // The device's unique ID, which start-up waits for, is the first item opened: its read (or,
    // on a first start, its synced write) starts now, before the daemon is even made.
    platform::prepareCryptoInBackground();
    neighbours.prepareCurrentDevice();
    // The tables of both protocols are built while the start-up runs, not by the first grant.
    platform::Queue::global(platform::QoS::UserInitiated).async([] {
        SVXDaemonProtocol();
        SVXDaemonListenerProtocol();
    });
    // Before any service opens: a socket unit that hands the wrong socket is refused as a whole.
    if (auto checkedIn = platform::Launch::checkIn(
            std::move(handed), {kSVXDaemonAuthGrantPortName, kSVXDaemonQueryAuthGrantPortName});
        !checkedIn) {
        SVX_LOG_ERROR(kLogCategory, "%@, not starting", checkedIn.error().localizedDescription());
        platform::exitProcess(platform::kExitConfigurationError);
    }

    // Set up before the daemon exists: a signal's action runs on the main queue, which turns
    // only once the daemon is there (or the process has ended).
    static auto* const signalSources = new SVXDaemonSignalSources([](int signalNumber) {
        if (SVXDaemon* daemon = SVXDaemon::sharedInstance()) {
            daemon->handleSignal(signalNumber);
        }
    });
    (void)signalSources;

    if (!SVXDaemon::createSharedInstance(neighbours, SVXDaemonEnvironment::shared())) {
        platform::exitProcess(EXIT_SUCCESS);
    }
    neighbours.installRequestHandlers(*SVXDaemon::sharedInstance());
    // Tells the system monitor's listeners (the message stores close their files) when the kernel
    // reports memory pressure; kept for the life of the process.
    static auto* const memoryPressure = new std::shared_ptr<platform::MemoryPressureWatcher>(
        platform::MemoryPressureWatcher::startWatchingSystem(platform::Queue::main()));
    (void)memoryPressure;

    platform::exitProcess(runMainLoopReportingExceptions());
}

int SVXDaemonProcess::runMainLoopReportingExceptions() {
    try {
        platform::runMainLoop();
    } catch (const std::exception& e) {
        reportException(e.what(), true);
        return EXIT_FAILURE;
    } catch (...) {
        reportException("unknown exception", true);
        return EXIT_FAILURE;
    }
    // The daemon ends the process itself on shutdown; a loop that was stopped otherwise is clean.
    return EXIT_SUCCESS;
}

}  // namespace svx
