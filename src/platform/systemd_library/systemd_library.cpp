#include "platform/systemd_library.h"

#include <dlfcn.h>

#include <type_traits>

#include "platform/log.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "Launch";
}  // namespace

const SystemdLibrary* SystemdLibrary::shared() {
    static const SystemdLibrary* const library = [] {
        auto* loaded = new SystemdLibrary();
        if (!loaded->load()) {
            delete loaded;
            return static_cast<SystemdLibrary*>(nullptr);
        }
        return loaded;
    }();
    return library;
}

bool SystemdLibrary::load() {
    // Kept for the life of the process, as a linked library would be. An absolute path: the
    // loader searches nothing for it.
    void* handle = ::dlopen(SVX_LIBSYSTEMD_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Not logged through the journal, which is what failed to load.
        const char* why = ::dlerror();
        SVX_LOG_ERROR(kLogCategory, "Cannot load %s: %s", SVX_LIBSYSTEMD_PATH, why ? why : "unknown error");
        return false;
    }
    bool complete = true;
    const auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        if (function == nullptr) {
            SVX_LOG_ERROR(kLogCategory, "%s has no %s", SVX_LIBSYSTEMD_PATH, name);
            complete = false;
        }
    };
    resolve(listenFdsWithNames, "sd_listen_fds_with_names");
    resolve(notify, "sd_notify");
    resolve(journalSendv, "sd_journal_sendv");
    resolve(journalOpen, "sd_journal_open");
    resolve(journalAddMatch, "sd_journal_add_match");
    resolve(journalSeekTail, "sd_journal_seek_tail");
    resolve(journalPrevious, "sd_journal_previous");
    resolve(journalGetRealtimeUsec, "sd_journal_get_realtime_usec");
    resolve(journalGetData, "sd_journal_get_data");
    resolve(journalClose, "sd_journal_close");
    return complete;
}

}  // namespace svx::platform
