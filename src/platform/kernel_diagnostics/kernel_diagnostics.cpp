/*
 * Answers diagnostic questions from what Linux offers: /proc for process names and memory
 * counters, uname for versions, the monotonic clock for time. The three services Linux lacks go
 * through replaceable functions instead: each call takes the mutex, runs the installed function if
 * there is one, and otherwise gives its fixed "not supported" or empty answer. The setters change
 * those functions under the same mutex, so they can be swapped while other threads ask.
 */
#include "platform/kernel_diagnostics.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/format.h"

namespace svx::platform {

namespace {

// Guards the three functions below and is held while one of them runs. It is not recursive, so an
// installed function must not call a method or setter that takes it.
std::mutex gScriptMutex;
std::function<KernelDiagnostics::Stackshot(std::uint32_t)> gStackshot;
std::function<int(std::uint32_t, void*, std::size_t)> gMemorystatus;
std::function<std::vector<KernelDiagnostics::CacheLibrary>(const std::array<std::uint8_t, 16>&)> gSharedCache;

// The statistics' fields from the /proc/vmstat counters nearest to them (summed where Linux splits
// one in two); fields Linux does not count are absent.
constexpr std::pair<const char*, const char*> kVmFields[] = {
    {"nr_free_pages", "free_count"},
    {"nr_active_anon", "active_count"},
    {"nr_active_file", "active_count"},
    {"nr_inactive_anon", "inactive_count"},
    {"nr_inactive_file", "inactive_count"},
    {"nr_mlock", "wire_count"},
    {"pgfault", "faults"},
    {"pgpgin", "pageins"},
    {"pgpgout", "pageouts"},
    {"pswpin", "swapins"},
    {"pswpout", "swapouts"},
};

}  // namespace

KernelDiagnostics::Stackshot KernelDiagnostics::captureStackshot(std::uint32_t flags) {
    std::lock_guard lock(gScriptMutex);
    if (gStackshot) {
        return gStackshot(flags);
    }
    return {ENOTSUP, {}};
}

int KernelDiagnostics::memorystatusControl(std::uint32_t command, void* buffer, std::size_t size) {
    std::lock_guard lock(gScriptMutex);
    if (gMemorystatus) {
        return gMemorystatus(command, buffer, size);
    }
    // The caller sees the same shape as a failed system call: -1, with the reason in errno.
    errno = ENOTSUP;
    return -1;
}

std::string KernelDiagnostics::processName(int pid) {
    if (pid < 0) {
        return {};
    }
    // For a process that does not exist the file does not open, getline reads nothing and the name
    // stays empty.
    std::ifstream in(format("/proc/%d/comm", pid));
    std::string name;
    std::getline(in, name);
    return name.substr(0, 31);
}

std::vector<KernelDiagnostics::CacheLibrary> KernelDiagnostics::sharedCacheLibraries(
    const std::array<std::uint8_t, 16>& uuid) {
    std::lock_guard lock(gScriptMutex);
    if (gSharedCache) {
        return gSharedCache(uuid);
    }
    return {};
}

void KernelDiagnostics::traceEvent(std::uint32_t) {}

std::uint64_t KernelDiagnostics::absoluteTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

KernelDiagnostics::Timebase KernelDiagnostics::timebase() {
    // The defaults of 1/1 hold because absoluteTime() already counts nanoseconds.
    return {};
}

std::uint32_t KernelDiagnostics::pageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which must not be cast to a huge unsigned size.
    return size > 0 ? static_cast<std::uint32_t>(size) : 4096;
}

std::optional<Value::Dict> KernelDiagnostics::vmStatistics() {
    std::ifstream in("/proc/vmstat");
    if (!in) {
        return std::nullopt;
    }
    Value::Dict stats;
    std::string name;
    unsigned long long value = 0;
    // Stops at the end of the file or at the first line that is not a name and an unsigned number;
    // what was gathered until then is returned.
    while (in >> name >> value) {
        for (const auto& [linuxName, field] : kVmFields) {
            if (name == linuxName) {
                // Adds to what an earlier counter left in the same field: nr_active_anon 300 and
                // nr_active_file 200 make active_count 500, in whichever order the lines come.
                const auto sum = stats.count(field) ? stats[field].asUInt().value_or(0) : 0;
                stats[field] = Value(static_cast<unsigned long long>(sum + value));
            }
        }
    }
    return stats;
}

std::string KernelDiagnostics::kernelVersionDescription() {
    utsname u{};
    if (::uname(&u) != 0) {
        return {};
    }
    return format("%s Kernel Version %s: %s; %s", u.sysname, u.release, u.version, u.machine);
}

std::string KernelDiagnostics::machineName() {
    utsname u{};
    if (::uname(&u) != 0) {
        return {};
    }
    return std::string(u.machine).substr(0, 64);
}

void KernelDiagnostics::setStackshotForTesting(std::function<Stackshot(std::uint32_t)> capture) {
    std::lock_guard lock(gScriptMutex);
    gStackshot = std::move(capture);
}

void KernelDiagnostics::setMemorystatusForTesting(
    std::function<int(std::uint32_t, void*, std::size_t)> control) {
    std::lock_guard lock(gScriptMutex);
    gMemorystatus = std::move(control);
}

void KernelDiagnostics::setSharedCacheForTesting(
    std::function<std::vector<CacheLibrary>(const std::array<std::uint8_t, 16>&)> libraries) {
    std::lock_guard lock(gScriptMutex);
    gSharedCache = std::move(libraries);
}

}  // namespace svx::platform
