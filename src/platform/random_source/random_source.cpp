/*
 * Hands out numbers from a process-wide script until it is drained, then from a Mersenne Twister,
 * with one mutex guarding both.
 */
#include "platform/random_source.h"

#include <deque>
#include <mutex>
#include <random>

namespace svx::platform {

namespace {

struct State {
    std::mutex mutex;
    std::deque<std::uint32_t> script;                // guarded by mutex
    std::mt19937 generator{std::random_device{}()};  // guarded by mutex
};

State& state() {
    // Never deleted, so calls during static destruction still find a live mutex.
    static State* shared = new State();
    return *shared;
}

}  // namespace

std::uint32_t RandomSource::next32() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.script.empty()) {
        const std::uint32_t number = s.script.front();
        s.script.pop_front();
        return number;
    }
    // The cast loses nothing: mt19937 yields 32-bit values even where uint_fast32_t is wider.
    return static_cast<std::uint32_t>(s.generator());
}

void RandomSource::setScriptForTesting(std::vector<std::uint32_t> numbers) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces any unused numbers: {3, 5} then {7} leaves just 7.
    s.script.assign(numbers.begin(), numbers.end());
}

}  // namespace svx::platform
