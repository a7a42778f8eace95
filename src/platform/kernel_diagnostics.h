// What the kernel tells about the device's processes and memory for diagnostic reports: live
// stackshots, the memory-status service, the shared library cache's libraries, trace events, the
// absolute clock, virtual-memory statistics and the kernel's version.
//
// Linux has no stackshot call, no memory-status service and no shared library cache: a capture
// fails with ENOTSUP, the memory-status commands answer -1 (ENOTSUP), a cache knows no libraries.
// Tests script them through the setters below. Trace events go nowhere. The absolute clock is
// CLOCK_MONOTONIC in nanoseconds (a timebase of 1/1), the statistics come from /proc/vmstat and the
// version from uname.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

class KernelDiagnostics {
  public:
    struct Stackshot {
        int error = 0;  // 0, or an errno value
        std::vector<std::uint8_t> buffer;
    };
    // A stackshot of every process with the given content flags.
    static Stackshot captureStackshot(std::uint32_t flags);

    // The memory-status service: command 1 the priority list (24-byte entries), command 4 the
    // memory-pressure level. With no buffer the list's size; else the bytes written, -1 on failure.
    static int memorystatusControl(std::uint32_t command, void* buffer, std::size_t size);
    // The name of process `pid` (at most 31 bytes), empty when unknown.
    static std::string processName(int pid);

    struct CacheLibrary {
        std::array<std::uint8_t, 16> uuid{};
        std::uint64_t unslidLoadAddress = 0;
        std::uint64_t textSegmentSize = 0;
    };
    // The text segments of the libraries of the shared cache with `uuid`; none when unknown.
    static std::vector<CacheLibrary> sharedCacheLibraries(const std::array<std::uint8_t, 16>& uuid);

    // A kernel trace event with all arguments 0.
    static void traceEvent(std::uint32_t code);

    static std::uint64_t absoluteTime();
    struct Timebase {
        std::uint32_t numer = 1;
        std::uint32_t denom = 1;
    };
    static Timebase timebase();
    static std::uint32_t pageSize();

    // The 64-bit virtual-memory statistics by their field names; nothing when they cannot be read.
    static std::optional<Value::Dict> vmStatistics();
    // "<sysname> Kernel Version <release>: <version>; <machine>".
    static std::string kernelVersionDescription();
    // The kernel's hardware machine name.
    static std::string machineName();

    // Scripts, for tests; an empty function restores the device-without-it answer.
    static void setStackshotForTesting(std::function<Stackshot(std::uint32_t flags)> capture);
    static void setMemorystatusForTesting(std::function<int(std::uint32_t, void*, std::size_t)> control);
    static void setSharedCacheForTesting(
        std::function<std::vector<CacheLibrary>(const std::array<std::uint8_t, 16>&)> libraries);
};

}  // namespace svx::platform
