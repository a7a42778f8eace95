/*
 * The block and ids reach the new thread in a ThreadParams on the caller's stack; the outcome
 * comes back through the thread's exit value and switchErrno. Joining before returning keeps that
 * struct alive while the thread uses it.
 */
#include "platform/thread_identity.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace svx::platform {

namespace {

struct ThreadParams {
    const std::function<void()>* block;
    uid_t uid;
    gid_t gid;
    int switchErrno = 0;
};

void* threadBody(void* argument) {
    auto* params = static_cast<ThreadParams*>(argument);
    // Groups first, the user last: once the user is switched, the groups can no longer be.
    const gid_t groups[1] = {params->gid};
    // Real, effective and saved ids are all set, leaving the block no earlier id to switch back
    // to.
    if (::syscall(SYS_setgroups, 1, groups) != 0 ||
        ::syscall(SYS_setresgid, params->gid, params->gid, params->gid) != 0 ||
        ::syscall(SYS_setresuid, params->uid, params->uid, params->uid) != 0) {
        // errno is per thread, so the caller could not read this one after the join.
        params->switchErrno = errno;
        return reinterpret_cast<void*>(1);
    }
    (*params->block)();
    return nullptr;
}

}  // namespace

std::optional<ThreadIdentityFailure> runOnThreadAsUser(uid_t uid, gid_t gid, const std::function<void()>& block) {
    using Stage = ThreadIdentityFailure::Stage;
    ThreadParams params{&block, uid, gid};
    pthread_t thread;
    // The pthread calls return their error number instead of setting errno.
    if (const int created = ::pthread_create(&thread, nullptr, threadBody, &params); created != 0) {
        return ThreadIdentityFailure{Stage::Create, created};
    }
    void* exitValue = nullptr;
    if (const int joined = ::pthread_join(thread, &exitValue); joined != 0) {
        return ThreadIdentityFailure{Stage::Join, joined};
    }
    if (exitValue != nullptr) {
        return ThreadIdentityFailure{Stage::Switch, params.switchErrno};
    }
    return std::nullopt;
}

gid_t primaryGroupOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed lookup, such as an entry too large for the buffer, also takes the fallback below.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_gid;
    }
    return static_cast<gid_t>(uid);
}

}  // namespace svx::platform
