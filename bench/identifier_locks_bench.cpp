// The container manager's identifier locks under 8 threads doing a mix of work (identifier readers
// and writers over a few identifiers, now and then an all-identifiers reader or writer), beside
// the same mix on pthread reader/writer locks: one per identifier under one for all of them, the
// per-identifier ones made up front (ours are made and freed as identifiers come and go).
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "comparison.h"
#include "containers/locks.h"

namespace {

constexpr int kThreads = 8;
constexpr int kOperationsPerThread = 20000;
constexpr int kIdentifiers = 16;

enum class Op { IdRead, IdWrite, AllRead, AllWrite };

// The same sequence for both sides: 70% identifier reads, 24% identifier writes, 5% all-identifier
// reads, 1% all-identifier writes.
Op opFor(std::uint32_t r) {
    const std::uint32_t p = r % 100;
    return p < 70 ? Op::IdRead : p < 94 ? Op::IdWrite : p < 99 ? Op::AllRead : Op::AllWrite;
}

std::uint32_t next(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::vector<std::string> identifiers() {
    std::vector<std::string> ids;
    for (int i = 0; i < kIdentifiers; ++i)
        ids.push_back("6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5" + std::to_string(10 + i));
    return ids;
}

template <class Body>
double runThreads(Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    }
    while (ready.load() != kThreads)
        std::this_thread::yield();
    const double start = svxbench::now();
    go = true;
    for (auto& thread : threads)
        thread.join();
    return (svxbench::now() - start) / (kThreads * kOperationsPerThread);
}

std::optional<double> ours() {
    svx::containers::KqmLocks locks;
    const auto ids = identifiers();
    return runThreads([&](int t) {
        std::uint32_t state = 0x9e3779b9u + static_cast<std::uint32_t>(t);
        for (int i = 0; i < kOperationsPerThread; ++i) {
            const std::uint32_t r = next(state);
            const std::string& id = ids[(r >> 8) % kIdentifiers];
            switch (opFor(r)) {
                case Op::IdRead:
                case Op::IdWrite:
                    locks.take_one_lock(id, opFor(r) == Op::IdWrite);
                    locks.unlock_one_lock(id);
                    break;
                case Op::AllRead:
                case Op::AllWrite:
                    locks.lock_all_identifiers(opFor(r) == Op::AllWrite);
                    locks.unlock_all_identifiers();
                    break;
            }
        }
    });
}

std::optional<double> pthreadLocks() {
    pthread_rwlock_t all = PTHREAD_RWLOCK_INITIALIZER;
    std::array<pthread_rwlock_t, kIdentifiers> perIdentifier;
    for (auto& lock : perIdentifier)
        pthread_rwlock_init(&lock, nullptr);
    const double seconds = runThreads([&](int t) {
        std::uint32_t state = 0x9e3779b9u + static_cast<std::uint32_t>(t);
        for (int i = 0; i < kOperationsPerThread; ++i) {
            const std::uint32_t r = next(state);
            pthread_rwlock_t& lock = perIdentifier[(r >> 8) % kIdentifiers];
            switch (opFor(r)) {
                case Op::IdRead:
                case Op::IdWrite:
                    // Either kind holds the outer lock for reading (a rwlock has no way to also keep
                    // all-identifier readers out while an identifier writer holds, as ours does).
                    pthread_rwlock_rdlock(&all);
                    opFor(r) == Op::IdWrite ? pthread_rwlock_wrlock(&lock) : pthread_rwlock_rdlock(&lock);
                    pthread_rwlock_unlock(&lock);
                    pthread_rwlock_unlock(&all);
                    break;
                case Op::AllRead:
                case Op::AllWrite:
                    opFor(r) == Op::AllWrite ? pthread_rwlock_wrlock(&all) : pthread_rwlock_rdlock(&all);
                    pthread_rwlock_unlock(&all);
                    break;
            }
        }
    });
    for (auto& lock : perIdentifier)
        pthread_rwlock_destroy(&lock);
    return seconds;
}

}  // namespace

int main() {
    svxbench::run({"identifier locks, 8 mixed threads", "pthread_rwlock", ours, pthreadLocks});
    return 0;
}
