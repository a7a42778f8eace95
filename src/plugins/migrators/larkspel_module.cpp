// The container data migrator's module: its principal class, and (by the module's export list) the
// container manager's container-class rules.
#include "plugins/migrators/container_data_migrator.h"

extern "C" __attribute__((visibility("default"))) svx::migrators::Telvane* TelvaneCreatePrincipal() {
    return new svx::migrators::KqmContainerDataMigrator();
}
