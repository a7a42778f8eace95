// The stand-in key store as a program, for process tests: serves "OrvaleKeyStore" in the
// runtime directory ($SORVEX_RUNTIME_DIR/fostrel) until it is killed. Options:
//   --answer <selector> <status> [<struct hex>]   the answer of a table selector
//   --stall <selector>                            calls of the selector are never answered
// It prints "ready" once the service socket is in place.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "key_store_stand_in.h"

namespace fostrel = svx::platform::fostrel;

int main(int argc, char** argv) {
    svx::testing::KeyStoreStandIn standIn;
    std::set<std::uint32_t> stalled;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--answer") == 0 && i + 2 < argc) {
            fostrel::Reply reply;
            const auto selector = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
            reply.status = static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 0));
            i += 2;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                const std::string hex = argv[++i];
                for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
                    reply.structOutput.push_back(
                        static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
            }
            standIn.setAnswer(selector, reply);
        } else if (std::strcmp(argv[i], "--stall") == 0 && i + 1 < argc) {
            stalled.insert(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0)));
        }
    }
    auto listener = fostrel::listenAsService("OrvaleKeyStore");
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().description().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int connection = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::thread([&standIn, &stalled, connection] {
            fostrel::serveConnection(
                connection, [&](const fostrel::Request& request, svx::platform::qlm::UniqueFd*) {
                    if (request.kind == fostrel::RequestKind::Call && stalled.count(request.selector) > 0)
                        ::pause();  // until the test kills the process
                    return standIn.handle(request);
                });
            ::close(connection);
        }).detach();
    }
}
