// libsystemd, loaded when the process first needs the service manager or the journal instead of
// by the dynamic loader at every start: with its own dependencies (libgcrypt, the compressors,
// libcap) it is the largest part of what a start spends before main(), and a program started by
// hand or by a test (no handed sockets, no notification socket, stderr not the journal) never
// calls it. It is loaded from the fixed path of the library the build found
// (SVX_LIBSYSTEMD_PATH), never through a search path the environment could steer.
#pragma once

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace svx::platform {

class SystemdLibrary {
  public:
    // The loaded library; null when it cannot be loaded (logged once). The first call loads it;
    // any thread may call. Not from a signal handler: a caller that may run in one loads it first.
    static const SystemdLibrary* shared();

    // The library's functions, named without their "sd_" prefix.
    decltype(&::sd_listen_fds_with_names) listenFdsWithNames = nullptr;
    decltype(&::sd_notify) notify = nullptr;
    decltype(&::sd_journal_sendv) journalSendv = nullptr;
    decltype(&::sd_journal_open) journalOpen = nullptr;
    decltype(&::sd_journal_add_match) journalAddMatch = nullptr;
    decltype(&::sd_journal_seek_tail) journalSeekTail = nullptr;
    decltype(&::sd_journal_previous) journalPrevious = nullptr;
    decltype(&::sd_journal_get_realtime_usec) journalGetRealtimeUsec = nullptr;
    decltype(&::sd_journal_get_data) journalGetData = nullptr;
    decltype(&::sd_journal_close) journalClose = nullptr;

  private:
    SystemdLibrary() = default;
    bool load();
};

}  // namespace svx::platform
