// The daemon's monotonic time sits on hot paths of the link and local-delivery code: after the
// first call it must cost one tick read and one multiplication, with no lock and no allocation.
// Measured against the kernel clock it reads, with every allocation counted.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "daemon/core/monotonic_time.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// The kernel clock alone: the floor the daemon's reading is held against.
void ReferenceClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(ReferenceClockGettime);

void MonotonicTime(benchmark::State& state) {
    benchmark::DoNotOptimize(svx::SVXMonotonicTime());  // the first call computes the factor
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(svx::SVXMonotonicTime());
    const std::size_t allocations = g_allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0)
        state.SkipWithError("the monotonic time allocated");
}
BENCHMARK(MonotonicTime);

}  // namespace

BENCHMARK_MAIN();
