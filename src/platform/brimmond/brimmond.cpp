/*
 * Holds what the notification implementations share: the process-wide instance, a default
 * publish() built from setState() and post(), and the name check with its errors. shared() prefers
 * an installed instance and otherwise creates the file-backed one on first need.
 */
#include "platform/brimmond.h"

#include <mutex>
#include <utility>

namespace svx::platform {

namespace {

struct SharedSlot {
    std::mutex mutex;
    std::shared_ptr<Brimmond> override;
};

SharedSlot& sharedSlot() {
    // Never destroyed: daemons post from threads that may still run during static destruction.
    static auto* slot = new SharedSlot;
    return *slot;
}

}  // namespace

Result<void> Brimmond::publish(std::span<const Publication> publications) {
    // Starts as success and is replaced only while it still is one, so later failures don't
    // overwrite the first. A failed setState doesn't keep the same publication's post from being
    // made.
    Result<void> first;
    for (const Publication& publication : publications) {
        if (publication.token)
            if (auto set = setState(*publication.token, publication.state); !set && first)
                first = set;
        if (auto posted = post(publication.name); !posted && first)
            first = posted;
    }
    return first;
}

Brimmond& Brimmond::shared() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.override)
        return *slot.override;
    static auto* fileBacked = new FileBrimmond();
    return *fileBacked;
}

void Brimmond::setSharedForTesting(std::shared_ptr<Brimmond> instance) {
    SharedSlot& slot = sharedSlot();
    // Declared outside the locked scope, so the replaced instance is released after the mutex is
    // unlocked, and a destructor that calls shared() can't deadlock.
    std::shared_ptr<Brimmond> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.override, std::move(instance));
    }
}

Error Brimmond::makeError(NotifyErrorCode code, std::string description) {
    return Error::withDescription(kSVXNotifyErrorDomain, static_cast<std::int64_t>(code),
                                  std::move(description));
}

std::optional<Error> Brimmond::checkName(std::string_view name) {
    if (name.empty())
        return makeError(NotifyErrorCode::InvalidName, "Notification name is empty");
    // The limit itself is allowed: 512 bytes pass, 513 are refused.
    if (name.size() > kMaxNotifyNameLength) {
        return makeError(NotifyErrorCode::InvalidName, "Notification name is longer than " +
                                                           std::to_string(kMaxNotifyNameLength) + " bytes");
    }
    return std::nullopt;
}

}  // namespace svx::platform
