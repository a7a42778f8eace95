// kestrind: the container manager daemon.
#include "containers/daemon.h"

int main() {
    return svx::containers::KqmDaemonMain();
}
