// Work done as another user by a process that runs as root: on a short-lived thread whose own
// credentials alone (user, group and supplementary groups) are switched, so that the kernel checks
// every file the work touches against that user's rights, while the rest of the process keeps its
// identity. The raw system calls are used, not the C library's, which would switch every thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace svx::platform {

struct ThreadIdentityFailure {
    enum class Stage { Create, Switch, Join };
    Stage stage;
    int errnum;  // of the failed call
};

// Runs `block` on a new thread as `uid` and `gid` (the only group it keeps) and waits for it. None
// when it ran; a failure when the thread could not be made or joined, or could not switch (then the
// block did not run).
std::optional<ThreadIdentityFailure> runOnThreadAsUser(uid_t uid, gid_t gid, const std::function<void()>& block);

// The primary group of a host user; the user's number when it has no entry.
gid_t primaryGroupOf(uid_t uid);

}  // namespace svx::platform
