// Reads the entitlements of one client as whoever runs it: listens on the socket path it is given,
// writes "ready" (to its standard error, as the programs log), accepts one connection and writes
// "holds <names>" (the entitlement names the registry of the directory it is given grants that
// peer, space-separated) and the executable it could read of the peer. For the test that runs it
// as the installed daemon's user.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/qlm_entitlement_registry.h"
#include "platform/qlm_peer_identity.h"
#include "platform/qlm_unique_fd.h"

int main(int argc, char** argv) {
    using namespace svx::platform;
    if (argc != 3)
        return 2;
    qlm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(argv[1], 0666) != 0 || ::listen(listener.get(), 1) != 0) {
        std::fprintf(stderr, "probe: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "ready\n");
    qlm::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto peer = connection ? qlm::PeerIdentity::ofSocketPeer(connection.get())
                           : Result<qlm::PeerIdentity>(Error::withDescription("probe", 1, "no connection"));
    if (!peer) {
        std::fprintf(stderr, "probe: no peer\n");
        return 1;
    }
    qlm::EntitlementRegistry registry(argv[2]);
    std::string names;
    for (const auto& [name, value] : registry.entitlementsForPeer(*peer))
        names += " " + name;
    std::fprintf(stderr, "holds%s\nexecutable \"%s\"\n", names.c_str(), peer->executablePath.c_str());
    return 0;
}
