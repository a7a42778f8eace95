#include "platform/halder_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "BTLinkManager";
constexpr const char* kDomain = "com.orvale.svx";
constexpr std::size_t kMaxIdentifierLength = 128;
constexpr int kHandshakeTimeoutMs = 2000;
constexpr int kRetryMs = 500;

std::optional<std::string> stringSetting(const char* key) {
    const Value value = Preferences::shared().copyValue(key, kDomain);
    if (const std::string* text = value.asString(); text && !text->empty())
        return *text;
    return std::nullopt;
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

// The other side's identifier line, read within the time-out; none on anything else.
std::optional<std::string> readIdentifier(int fd) {
    std::string line;
    while (line.size() <= kMaxIdentifierLength) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kHandshakeTimeoutMs) <= 0)
            return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}
}  // namespace

std::optional<HalderLoopback::Settings> HalderLoopback::settingsFromPreferences() {
    Settings settings;
    if (auto listen = stringSetting("PipeLoopbackSocket")) {
        std::filesystem::path path(*listen);
        settings.listenPath = path.is_absolute() ? path : Roots::runtimeDir() / path;
    }
    if (auto connect = stringSetting("PipeLoopbackConnect"))
        settings.connectPath = std::filesystem::path(*connect);
    if (!settings.listenPath && !settings.connectPath)
        return std::nullopt;
    settings.identifier = stringSetting("PipeLoopbackIdentifier").value_or("unknown");
    return settings;
}

HalderLoopback::HalderLoopback(Settings settings) : m_settings(std::move(settings)) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    if (m_settings.listenPath) {
        sockaddr_un address;
        std::error_code ec;
        std::filesystem::create_directories(m_settings.listenPath->parent_path(), ec);
        ::unlink(m_settings.listenPath->c_str());
        m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listenFd < 0 || !fillAddress(*m_settings.listenPath, address) ||
            ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listenFd, 4) != 0) {
            SVX_LOG_ERROR(kLogCategory, "pipe loopback cannot listen on %s (errno %d)",
                          m_settings.listenPath->c_str(), errno);
            if (m_listenFd >= 0)
                ::close(m_listenFd);
            m_listenFd = -1;
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "pipe loopback listening on %s", m_settings.listenPath->c_str());
        }
    }
    m_thread = std::thread([this] { run(); });
}

HalderLoopback::~HalderLoopback() {
    m_stop = true;
    if (m_wake[1] >= 0)
        (void)!::write(m_wake[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_wake[0], m_wake[1], m_listenFd})
        if (fd >= 0)
            ::close(fd);
    for (auto& connection : m_connections)
        ::close(connection.watchFd);
}

std::shared_ptr<HzqScalablePipeManager> HalderLoopback::manager() const {
    std::lock_guard lock(m_mutex);
    return m_manager.lock();
}

void HalderLoopback::attach(const std::shared_ptr<HzqScalablePipeManager>& manager) {
    std::vector<HzqScalablePipePtr> pipes;
    {
        std::lock_guard lock(m_mutex);
        m_manager = manager;
        for (const auto& connection : m_connections)
            pipes.push_back(connection.pipe);
    }
    manager->setState(kHzqManagerStatePoweredOn);
    for (auto& pipe : pipes)
        manager->connectPipe(pipe);
}

bool HalderLoopback::addConnection(int fd) {
    const std::string line = m_settings.identifier + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return false;
    }
    const auto identifier = readIdentifier(fd);
    if (!identifier) {
        SVX_LOG_DEFAULT(kLogCategory, "pipe loopback: no identifier from the other side, closing");
        ::close(fd);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "pipe loopback connected to %@", *identifier);
    Connection connection;
    connection.watchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    connection.pipe =
        std::make_shared<HzqScalablePipe>("com.orvale.svx", std::make_shared<HzqPeer>(*identifier), fd);
    {
        std::lock_guard lock(m_mutex);
        m_connections.push_back(connection);
    }
    if (auto current = manager())
        current->connectPipe(connection.pipe);
    return true;
}

void HalderLoopback::run() {
    bool connectedOut = false;
    while (!m_stop) {
        if (m_settings.connectPath && !connectedOut) {
            sockaddr_un address;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && fillAddress(*m_settings.connectPath, address) &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                // A connection that closes before the identifiers are exchanged is tried again.
                connectedOut = addConnection(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        std::vector<pollfd> entries{{m_wake[0], POLLIN, 0}};
        if (m_listenFd >= 0)
            entries.push_back({m_listenFd, POLLIN, 0});
        std::vector<Connection> connections;
        {
            std::lock_guard lock(m_mutex);
            connections = m_connections;
        }
        for (const auto& connection : connections)
            entries.push_back({connection.watchFd, POLLRDHUP, 0});
        const bool waiting = m_settings.connectPath && !connectedOut;
        if (::poll(entries.data(), entries.size(), waiting ? kRetryMs : -1) < 0 && errno != EINTR)
            return;
        if (entries[0].revents)
            continue;
        std::size_t next = 1;
        if (m_listenFd >= 0) {
            if (entries[next].revents & POLLIN) {
                const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    addConnection(fd);
            }
            ++next;
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!(entries[next + i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "pipe loopback: the other side closed %@", connections[i].pipe);
            {
                std::lock_guard lock(m_mutex);
                std::erase_if(m_connections,
                              [&](const Connection& c) { return c.watchFd == connections[i].watchFd; });
            }
            ::close(connections[i].watchFd);
            if (connections[i].pipe == nullptr)
                continue;
            if (auto current = manager())
                current->disconnectPipe(connections[i].pipe);
            if (m_settings.connectPath)
                connectedOut = false;
        }
    }
}

}  // namespace svx::platform
