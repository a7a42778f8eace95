#include "platform/data_migration.h"

#include <mutex>
#include <utility>

namespace svx::platform {

namespace {

std::mutex& migrationMutex() {
    static std::mutex mutex;
    return mutex;
}

DataMigrationFunction& installedMigration() {
    static DataMigrationFunction function;
    return function;
}

}  // namespace

DataMigrationFunction lookUpPerformMigrationIfNeeded() {
    std::lock_guard lock(migrationMutex());
    return installedMigration();
}

void setPerformMigrationIfNeededForTesting(DataMigrationFunction function) {
    std::lock_guard lock(migrationMutex());
    installedMigration() = std::move(function);
}

}  // namespace svx::platform
