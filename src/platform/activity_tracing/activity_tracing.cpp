#include "platform/activity_tracing.h"

#include <mutex>

namespace svx::platform {

namespace {
std::mutex gScriptMutex;
ActivityTracing::Script gScript;

ActivityTracing::Script script() {
    std::lock_guard lock(gScriptMutex);
    return gScript;
}
}  // namespace

bool ActivityTracing::diagnosticForUniquePid(std::uint64_t uniqueID, Handler handler) {
    auto current = script();
    return current.diagnostic ? current.diagnostic(uniqueID, std::move(handler)) : false;
}

std::optional<std::uint64_t> ActivityTracing::threadIdentifier(std::uint32_t thread) {
    auto current = script();
    return current.threadIdentifier ? current.threadIdentifier(thread) : std::nullopt;
}

std::optional<std::uint64_t> ActivityTracing::activityForThread(std::uint32_t target,
                                                                std::uint64_t threadID) {
    auto current = script();
    return current.activityForThread ? current.activityForThread(target, threadID) : std::nullopt;
}

void ActivityTracing::setScriptForTesting(Script replacement) {
    std::lock_guard lock(gScriptMutex);
    gScript = std::move(replacement);
}

}  // namespace svx::platform
