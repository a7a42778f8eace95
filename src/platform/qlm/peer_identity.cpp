#include "platform/qlm_peer_identity.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/qlm_message.h"
#include "platform/qlm_unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older headers lack it
#endif

namespace svx::platform::qlm {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        char buffer[4096];
        in.read(buffer, sizeof buffer);
        text.assign(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end != text.data();
}

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold spaces and parentheses, so
// counting starts after its last ')'.
std::uint64_t startTime(pid_t pid) {
    std::string stat = readSmallFile(procPath(pid, "stat"));
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            std::uint64_t ticks = 0;
            return parseNumber(field, ticks) ? ticks : 0;
        }
    }
    return 0;
}

// The real (first) id of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::uint32_t realID(const std::string& status, std::string_view label, std::uint32_t fallback) {
    std::size_t at = status.find(label);
    if (at == std::string::npos) {
        return fallback;
    }
    std::size_t begin = status.find_first_not_of(" \t", at + label.size());
    if (begin == std::string::npos) {
        return fallback;
    }
    std::uint32_t id = 0;
    return parseNumber(std::string_view(status).substr(begin), id) ? id : fallback;
}

// Whether the process behind `pidfd` still exists: while it does, its pid cannot have been given
// to another process, so what /proc/<pid> showed in the meantime was this process.
bool stillRunning(int pidfd) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) {
        return true;
    }
    return errno == EPERM;  // another user's process: it exists, we may not signal it
}

UniqueFd openPidfd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

PeerIdentity identify(pid_t pid, uid_t uid, gid_t gid, const UniqueFd& pidfd) {
    PeerIdentity identity;
    identity.pid = pid;
    identity.uid = uid;
    identity.gid = gid;

    // Read the start time on both sides of the other reads, and check through the pidfd that the
    // process outlived them: if the pid changed hands meanwhile, or the pidfd could not be had,
    // the token gets no version and the identity is not established.
    std::uint64_t started = pid > 0 ? startTime(pid) : 0;
    if (started != 0) {
        char target[4096];
        ssize_t length = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target - 1);
        if (length > 0) {
            identity.executablePath.assign(target, static_cast<std::size_t>(length));
        }
    }
    std::string status = readSmallFile(procPath(pid, "status"));
    std::uint32_t loginUID = 0xFFFFFFFFu;
    std::string loginText = readSmallFile(procPath(pid, "loginuid"));
    if (!parseNumber(std::string_view(loginText), loginUID)) {
        loginUID = 0xFFFFFFFFu;
    }
    pid_t session = ::getsid(pid);
    if (started == 0 || startTime(pid) != started || !pidfd || !stillRunning(pidfd.get())) {
        started = 0;
        identity.executablePath.clear();
    }
    // Another user's executable is hidden from a daemon without the right to inspect that user's
    // processes (the kernel's ptrace read check): the peer is still this very process, so its
    // credentials count; only entries that name an executable cannot match it.
    identity.established = started != 0;

    identity.token = AuditToken(AuditToken::Words{
        loginUID,
        static_cast<std::uint32_t>(uid),
        static_cast<std::uint32_t>(gid),
        realID(status, "\nUid:", uid),
        realID(status, "\nGid:", gid),
        static_cast<std::uint32_t>(pid),
        session < 0 ? 0u : static_cast<std::uint32_t>(session),
        static_cast<std::uint32_t>(started),
    });
    return identity;
}

}  // namespace

std::string AuditToken::description() const {
    return format("pid %d (version %u) euid %u egid %u", pid(), pidVersion(), euid(), egid());
}

PeerIdentity PeerIdentity::ofProcess(pid_t pid, uid_t uid, gid_t gid) {
    return identify(pid, uid, gid, openPidfd(pid));
}

Result<PeerIdentity> PeerIdentity::ofSocketPeer(int socket) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        int error = errno;
        return Error(kQLMErrorDomain, kQLMErrorSystem,
                     {{kErrorDescriptionKey, Value(format("SO_PEERCRED failed: %s", std::strerror(error)))},
                      {"errno", Value(error)}});
    }
    // The kernel's own reference to the process that connected; where it has none to give, the
    // recorded pid is opened instead (a pid reused between connect and here would then be read
    // as the peer, still with the connect-time credentials).
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        int error = errno;
        pidfd = -1;
        if (error == ENOPROTOOPT || error == EINVAL) {
            return identify(cred.pid, cred.uid, cred.gid, openPidfd(cred.pid));
        }
    }
    return identify(cred.pid, cred.uid, cred.gid, UniqueFd(pidfd));
}

}  // namespace svx::platform::qlm
