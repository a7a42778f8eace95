/*
 * Checks the allocator settings and the release of free memory against the C library's real
 * allocator and the process's resident size. The allocator's state is shared by the whole process,
 * so the settings are tried in a forked child and the remaining tests run without them. The
 * release tests first build a heap with free gaps between live blocks, then compare resident
 * memory before and after.
 */
#include "platform/heap.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of any work.
#define SKIP_UNDER_ANOTHER_ALLOCATOR() \
    if (kOwnAllocator)                 \
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's"

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The arenas the allocator has made, from its own report.
int arenas() {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* report = ::open_memstream(&text, &length);
    ::malloc_info(0, report);
    std::fclose(report);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++count;
    std::free(text);
    return count;
}

TEST(Heap, ConfiguredAllocatorKeepsToItsArenasWhateverTheThreads) {
    SKIP_UNDER_ANOTHER_ALLOCATOR();
    // A child of one thread, as a daemon at its start: this process made arenas already.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit status alone and leaves through _exit, which keeps it out of the
    // rest of the test run and the parent's exit handlers.
    if (child == 0) {
        const bool configured = Heap::configureForDaemon();
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([] {
                std::vector<void*> blocks;
                for (int j = 0; j < 100; ++j)
                    blocks.push_back(std::malloc(2048));
                for (void* block : blocks)
                    std::free(block);
            });
        for (auto& thread : threads)
            thread.join();
        ::_exit(configured && arenas() <= Heap::kArenas ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Heap, UsageCountsABlockWhileItLives) {
    SKIP_UNDER_ANOTHER_ALLOCATOR();
    constexpr std::size_t kBlock = 8 << 20;
    const Heap::Usage before = Heap::usage();
    char* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    const Heap::Usage during = Heap::usage();
    std::free(block);
    const Heap::Usage after = Heap::usage();
    EXPECT_GE(during.inUse, before.inUse + kBlock);
    EXPECT_GE(during.held, during.inUse);
    EXPECT_LT(after.inUse, during.inUse - kBlock / 2);
}

// Small enough to come from an arena instead of a mapping of its own, which would vanish on free
// and leave nothing to release.
constexpr std::size_t kFreed = 64 * 1024;

// Frees `pairs` blocks of kFreed bytes, each held between two live ones: no arena's top to trim,
// only pages inside. Gives the live ones.
std::vector<char*> freeBetweenLiveBlocks(int pairs) {
    std::vector<char*> freed, kept;
    for (int i = 0; i < pairs; ++i) {
        freed.push_back(static_cast<char*>(std::malloc(kFreed)));
        kept.push_back(static_cast<char*>(std::malloc(64)));
        // Writing makes the pages resident; untouched ones could not show up in the resident size.
        std::memset(freed.back(), 1, kFreed);
    }
    // Freed only after the last allocation, or later rounds would reuse the same block.
    for (char* block : freed)
        std::free(block);
    return kept;
}

TEST(Heap, ReleasingGivesFreedMemoryBetweenLiveBlocksBack) {
    SKIP_UNDER_ANOTHER_ALLOCATOR();
    constexpr int kPairs = 256;
    const std::vector<char*> kept = freeBetweenLiveBlocks(kPairs);
    const std::size_t before = residentBytes();
    Heap::releaseFreeMemory();
    const std::size_t after = residentBytes();
    for (char* block : kept)
        std::free(block);
    // 256 blocks of 64 KB are 16 MB, of which more than half must leave. The margin is added to
    // the later figure, as an unsigned subtraction could wrap.
    EXPECT_LT(after + kPairs * kFreed / 2, before) << "resident " << before << " -> " << after;
}

TEST(Heap, WhatIsHeldBeyondTheLiveHeapGoesBackAndLittleFreeStays) {
    SKIP_UNDER_ANOTHER_ALLOCATOR();
    Heap::releaseFreeMemory();
    EXPECT_FALSE(Heap::releaseWhenHoldingBeyondLive());
    // 32 MB freed, as a drained backlog leaves it.
    constexpr int kPairs = 512;
    const std::vector<char*> kept = freeBetweenLiveBlocks(kPairs);
    const std::size_t before = residentBytes();
    // The kept blocks add only 32 KB of payload, so with a live heap of x MB about x + 32 are held
    // against a limit of 2x + 4: exceeded while x is below 28.
    EXPECT_TRUE(Heap::releaseWhenHoldingBeyondLive());
    const std::size_t after = residentBytes();
    for (char* block : kept)
        std::free(block);
    EXPECT_LT(after + kPairs * kFreed / 2, before) << "resident " << before << " -> " << after;
}

}  // namespace
}  // namespace svx::platform
