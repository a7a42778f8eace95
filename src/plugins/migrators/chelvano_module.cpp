// The Wi-Fi settings migrator's module: its principal class.
#include "plugins/migrators/chelvano.h"

extern "C" __attribute__((visibility("default"))) svx::migrators::Telvane* TelvaneCreatePrincipal() {
    return new svx::migrators::Chelvano();
}
