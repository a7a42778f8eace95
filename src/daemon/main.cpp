// sorvexd: the messaging and identity daemon.
#include "daemon/core/daemon_process.h"
#include "daemon/daemon_neighbours_impl.h"

int main() {
    static svx::SVXDaemonNeighboursImpl neighbours;
    svx::SVXDaemonProcess::run(neighbours);
}
