// Who is on the other end of a connection, as the kernel reports it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace svx::platform::qlm {

// A 32-byte token naming one process for its whole life: eight 32-bit words, in this order
//   0 audit user id (the login uid, 0xFFFFFFFF when unset)
//   1 effective uid   2 effective gid   3 real uid   4 real gid
//   5 pid
//   6 session id
//   7 pid version: the process's start time in clock ticks since boot (/proc/<pid>/stat), so a
//     reused pid gives a different token
// A default token is all zero and names no process.
class AuditToken {
  public:
    static constexpr std::size_t kWordCount = 8;
    using Words = std::array<std::uint32_t, kWordCount>;

    AuditToken() = default;
    explicit AuditToken(const Words& words) : m_words(words) {}

    const Words& words() const { return m_words; }
    std::uint32_t auditUserID() const { return m_words[0]; }
    uid_t euid() const { return m_words[1]; }
    gid_t egid() const { return m_words[2]; }
    uid_t ruid() const { return m_words[3]; }
    gid_t rgid() const { return m_words[4]; }
    pid_t pid() const { return static_cast<pid_t>(m_words[5]); }
    std::uint32_t sessionID() const { return m_words[6]; }
    std::uint32_t pidVersion() const { return m_words[7]; }
    bool isNull() const { return m_words == Words{}; }

    // "pid 123 (version 4567) euid 0 egid 0"
    std::string description() const;

    friend bool operator==(const AuditToken&, const AuditToken&) = default;
    friend auto operator<=>(const AuditToken&, const AuditToken&) = default;

  private:
    Words m_words{};
};

// Taken when the connection is made (accept or connect), never from anything the peer sends.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;  // effective, as the kernel recorded it at connect time
    gid_t gid = 0;
    AuditToken token;
    // What /proc/<pid>/exe named when the connection was made; empty when it could not be read
    // (the process was already gone, or it is another user's and this process may not inspect
    // it). Ends in " (deleted)" when the file was replaced since.
    std::string executablePath;
    // Whether what was read (the executable, when it could be, and the token's pid version) came
    // from the very process the kernel recorded (through a pidfd, the process alive and its start
    // time unchanged across the reads). A peer without it holds no entitlement: its identity is in
    // doubt. One with an empty executable holds only entries that name no executable.
    bool established = false;

    // The identity of the process at the other end of a connected Unix socket: the credentials
    // the kernel recorded at connect (SO_PEERCRED) and, through a pidfd for that process
    // (SO_PEERPIDFD, or pidfd_open on the recorded pid where the kernel lacks it), its executable.
    static Result<PeerIdentity> ofSocketPeer(int socket);
    // The identity of a running process with the given credentials.
    static PeerIdentity ofProcess(pid_t pid, uid_t uid, gid_t gid);
};

}  // namespace svx::platform::qlm
