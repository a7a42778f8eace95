// Makes and configures the platform's TUN interface as whoever runs it, then writes what the
// kernel shows of it: its MTU, its addresses and whether it sends router solicitations. For the
// test that runs it as the daemon's user with only the capability the installed service keeps.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ostravel.h"
#include "platform/qlm_unique_fd.h"

int main() {
    using namespace svx::platform;
    auto interface = OqnVirtualInterface::create(kOqnVirtualInterfaceTypeIP);
    if (!interface) {
        std::fprintf(stderr, "probe: cannot make the interface: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string name = interface->copyName();
    if (!interface->setMTU(1400) || !interface->addAddress("fe80::5:6%" + name)) {
        std::fprintf(stderr, "probe: cannot configure %s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    qlm::UniqueFd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int mtu = ::ioctl(control.get(), SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : -1;
    std::fprintf(stderr, "probe: %s mtu %d\n", name.c_str(), mtu);
    std::ifstream addresses("/proc/net/if_inet6");
    for (std::string line; std::getline(addresses, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            std::fprintf(stderr, "probe: %s address %s\n", name.c_str(), line.substr(0, 32).c_str());
    std::ifstream solicitations("/proc/sys/net/ipv6/conf/" + name + "/router_solicitations");
    int count = -1;
    solicitations >> count;
    std::fprintf(stderr, "probe: %s router_solicitations %d\n", name.c_str(), count);
    return 0;
}
