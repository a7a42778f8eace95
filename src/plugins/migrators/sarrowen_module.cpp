// The media library migrator's module: its principal class.
#include "plugins/migrators/media_library_migrator.h"

extern "C" __attribute__((visibility("default"))) svx::migrators::Telvane* TelvaneCreatePrincipal() {
    return new svx::migrators::SzmMediaLibraryMigrator();
}
