#include "media_analysis/collaborators.h"

#include <unistd.h>

#include <cstdlib>

#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "media_analysis/watchdog.h"
#include "platform/metrics.h"
#include "platform/quendal.h"
#include "platform/system_monitor.h"

namespace svx::media_analysis {

PxqCollaborators PxqCollaborators::production() {
    PxqCollaborators c;
    c.database = &PxqDatabaseWriter::sharedDatabaseWriter();
    c.dataCollection = &PxqDataCollection::sharedDataCollection();
    c.watchdog = &PxqWatchdog::sharedWatchdog();
    c.photoLibrary = &platform::PzqPhotoLibrary::sharedPhotoLibrary();
    // The writer lives for the process: the library holds it without owning it.
    c.photoLibrary->setDigestStore(
        std::shared_ptr<platform::PzqDigestStore>(std::shared_ptr<void>(), c.database));
    c.raskend = &platform::Raskend::shared();
    c.transactions = &platform::Transactions::sharedInstance();
    c.mainQueue = &platform::Queue::main();
    c.unlockedSinceBoot = [] { return !platform::SystemMonitor::shared().isUnderFirstDataProtectionLock(); };
    c.multiUserMode = [] { return platform::QnqGetBoolAnswer(platform::kQnqMultiUserMode); };
    c.raiseCPULimits = [] {
        (void)platform::proc_set_cpumon_params(static_cast<int>(::getpid()), 100, 10800);
    };
    c.restoreCPULimits = [] { (void)platform::proc_set_cpumon_defaults(static_cast<int>(::getpid())); };
    c.exitProcess = [](int status) { std::exit(status); };
    return c;
}

std::vector<std::string> PxqCollaborators::missing() const {
    std::vector<std::string> names;
    auto check = [&names](bool present, const char* name) {
        if (!present)
            names.push_back(name);
    };
    check(database, "database");
    check(dataCollection, "dataCollection");
    check(watchdog, "watchdog");
    check(photoLibrary, "photoLibrary");
    check(photoLibrary && photoLibrary->hasDigestStore(), "photoLibrary's digest store");
    check(raskend, "raskend");
    check(transactions, "transactions");
    check(brimmond, "brimmond");
    check(mainQueue, "mainQueue");
    check(bool(unlockedSinceBoot), "unlockedSinceBoot");
    check(bool(multiUserMode), "multiUserMode");
    check(bool(raiseCPULimits), "raiseCPULimits");
    check(bool(restoreCPULimits), "restoreCPULimits");
    check(bool(exitProcess), "exitProcess");
    return names;
}

}  // namespace svx::media_analysis
