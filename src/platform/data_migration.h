// The platform's data-migration step: after a system update it converts stored data to the new
// release's forms. Callers look it up once per process and, when it exists, call it and wait for
// it before they touch migrated data.
//
// Linux has no such step: the lookup finds nothing unless a test installed one.
#pragma once

#include <functional>

namespace svx::platform {

using DataMigrationFunction = std::function<void()>;

// The migration function, or an empty function when the platform has none.
DataMigrationFunction lookUpPerformMigrationIfNeeded();

// Makes the lookup find `function` (empty: nothing again). Tests only.
void setPerformMigrationIfNeededForTesting(DataMigrationFunction function);

}  // namespace svx::platform
