// A source of uniformly distributed random numbers for decisions that need no secrecy (a die
// roll, say). Tests script what it gives.
#pragma once

#include <cstdint>
#include <vector>

namespace svx::platform {

class RandomSource {
  public:
    // 32 random bits: the next scripted number while a script is set and not used up, else from
    // the system's generator. Any thread.
    static std::uint32_t next32();
    // Numbers next32() gives, in order, before it falls back to the generator; empty ends a script.
    static void setScriptForTesting(std::vector<std::uint32_t> numbers);
};

}  // namespace svx::platform
