// What the daemon's analyses reach outside themselves, gathered so that a test builds its own set
// and the production wiring is checked to leave none empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/brimmond.h"
#include "platform/launch.h"
#include "platform/photo_library.h"
#include "platform/queue.h"
#include "platform/raskend.h"

namespace svx::media_analysis {

class PxqDatabaseWriter;
class PxqDataCollection;
class PxqWatchdog;

struct PxqCollaborators {
    PxqDatabaseWriter* database = nullptr;
    PxqDataCollection* dataCollection = nullptr;
    PxqWatchdog* watchdog = nullptr;
    platform::PzqPhotoLibrary* photoLibrary = nullptr;
    platform::Raskend* raskend = nullptr;
    platform::Transactions* transactions = nullptr;
    // Where the system monitor's device facts are posted, and the queue its handlers run on.
    platform::Brimmond* brimmond = nullptr;
    platform::Queue* mainQueue = nullptr;
    // Whether the device has been unlocked once since it booted.
    std::function<bool()> unlockedSinceBoot;
    // Whether the host runs several users.
    std::function<bool()> multiUserMode;
    // The kernel's CPU-usage monitor of this process: limits for a run, then the defaults.
    std::function<void()> raiseCPULimits;
    std::function<void()> restoreCPULimits;
    // Ends the process (exit(0) in production).
    std::function<void(int status)> exitProcess;

    // The process's own.
    static PxqCollaborators production();
    // The names of those left empty.
    std::vector<std::string> missing() const;
};

}  // namespace svx::media_analysis
