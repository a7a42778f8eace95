// svx-keystore: the key store service "OrvaleKeyStore" of the installed system. Started by its
// socket unit, which makes the socket as root in root's service directory (so that its clients,
// which trust only root or their own user as a service, take it for the service it is), it runs as
// a user of its own, keeps its keys in its key directory and answers until it is stopped. Run by
// hand it binds the service socket itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "certcollect/keystore_service/key_store_service.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace {

using namespace svx;
namespace fostrel = platform::fostrel;
constexpr const char* kCategory = "KeyStore";

// The socket handed for the service, checked to listen on the service's path; invalid when none
// was handed (a run by hand). Sets `wrong` when one was handed that does not.
platform::qlm::UniqueFd handedServiceSocket(bool* wrong) {
    const std::string expected = (fostrel::serviceDirectory() / certcollect::kKeyStoreServiceClass).string();
    platform::qlm::UniqueFd found;
    for (auto& handed : platform::Launch::takeHandedSockets()) {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        const bool fits =
            ::getsockname(handed.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sun_family == AF_UNIX &&
            ::getsockopt(handed.fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            std::strncmp(address.sun_path, expected.c_str(), sizeof address.sun_path) == 0;
        if (!fits || found) {
            SVX_LOG_ERROR(kCategory, "The socket handed as %s does not listen on %s alone", handed.name,
                          expected);
            *wrong = true;
            return {};
        }
        found = std::move(handed.fd);
    }
    return found;
}

}  // namespace

int main() {
    platform::Log::setSubsystem("com.orvale.svx.keystore");
    // The handed socket is taken while the process has one thread.
    bool wrong = false;
    platform::qlm::UniqueFd listener = handedServiceSocket(&wrong);
    if (wrong)
        return platform::kExitConfigurationError;
    auto directory = platform::Roots::devicePath(certcollect::kKeyStoreKeyDevicePath);
    if (!directory) {
        SVX_LOG_ERROR(kCategory, "%@", directory.error());
        return platform::kExitConfigurationError;
    }
    if (auto why = certcollect::KeyStoreService::whyKeyDirectoryUnusable(*directory)) {
        SVX_LOG_ERROR(kCategory, "Cannot keep keys: %s", *why);
        return platform::kExitConfigurationError;
    }
    if (!listener) {
        auto bound = fostrel::listenAsService(certcollect::kKeyStoreServiceClass);
        if (!bound) {
            SVX_LOG_ERROR(kCategory, "%@", bound.error());
            return platform::kExitConfigurationError;
        }
        listener = std::move(*bound);
    }
    certcollect::KeyStoreService service(*directory);
    SVX_LOG_DEFAULT(kCategory, "Serving %s with the keys of %s", certcollect::kKeyStoreServiceClass,
                    directory->string());
    platform::Launch::notifyReady();
    for (;;) {
        int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                ::usleep(10000);  // out of descriptors or memory for a moment: not a busy loop
            continue;
        }
        std::thread([&service, connection] {
            fostrel::serveConnection(connection,
                                     [&](const fostrel::Request& request, platform::qlm::UniqueFd*) {
                                         return service.handle(request);
                                     });
            ::close(connection);
        }).detach();
    }
}
