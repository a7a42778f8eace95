// What a running process holds, as a long run reads it from outside between its rounds: resident
// memory, open descriptors, the bytes of the files under its root and, through the debugger, what
// its allocator holds and how much of that is in use.
#pragma once

#include <sys/types.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace svxbench {

struct ProcessUsage {
    // What the allocator reports: bytes in use (the live heap, mapped chunks included), bytes it
    // holds from the system, and its arenas.
    struct Heap {
        std::uint64_t inUse = 0;
        std::uint64_t held = 0;
        int arenas = 0;
    };

    std::uint64_t residentBytes = 0;
    std::size_t descriptors = 0;
    std::uintmax_t diskBytes = 0;

    // Reads `pid`'s resident memory and descriptors and the sizes of the regular files under `root`
    // (files that come and go meanwhile are skipped).
    static ProcessUsage read(pid_t pid, const std::filesystem::path& root) {
        namespace fs = std::filesystem;
        ProcessUsage usage;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                usage.residentBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error))
            ++usage.descriptors;
        error.clear();
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error),
             end;
             !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (it->is_regular_file(ignored))
                if (const std::uintmax_t size = it->file_size(ignored); !ignored)
                    usage.diskBytes += size;
        }
        return usage;
    }

    // Whether the allocator's figures can be read here: a debugger that can attach to a process,
    // and the C library's allocator in the daemons (under AddressSanitizer malloc_stats() is the
    // sanitizer's, which prints none of the figures, so every reading would wait in vain).
    static bool heapReadable() {
#if defined(__SANITIZE_ADDRESS__)
        return false;
#else
        return ::access("/usr/bin/gdb", X_OK) == 0 && ::geteuid() == 0;
#endif
    }

    // Has `pid` print its allocator's statistics to its standard error (where its reader finds
    // them with heapFrom); the process is stopped while it does. False when the debugger failed.
    static bool printHeap(pid_t pid) {
        const std::string command = "/usr/bin/gdb -p " + std::to_string(pid) +
                                    " -batch -nx -ex 'call (void) malloc_stats()' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // The last statistics the C library's malloc_stats() printed within `output`.
    static constexpr const char* kHeapEnd = "max mmap bytes";
    static std::optional<Heap> heapFrom(const std::string& output) {
        const std::size_t total = output.rfind("Total (incl. mmap):");
        if (total == std::string::npos)
            return std::nullopt;
        Heap heap;
        std::size_t arena = output.rfind(kHeapEnd, total);
        arena = arena == std::string::npos ? 0 : arena;
        for (std::size_t at = output.find("Arena ", arena); at != std::string::npos && at < total;
             at = output.find("Arena ", at + 6))
            ++heap.arenas;
        std::istringstream lines(output.substr(total));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            const std::uint64_t value = std::strtoull(line.c_str() + equals + 1, nullptr, 10);
            if (line.rfind("system bytes", 0) == 0)
                heap.held = value;
            else if (line.rfind("in use bytes", 0) == 0)
                heap.inUse = value;
        }
        return heap;
    }
};

}  // namespace svxbench
