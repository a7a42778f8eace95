// One block for the payloads of the values a decoder makes.
//
// While a PayloadArenaScope lives on a thread, the strings, data, arrays and dictionaries made
// there keep their payloads (with their reference counts) in one block taken when the scope
// opened, instead of one allocation each; the block is freed when the scope has closed and the
// last payload in it has died, on whatever thread that happens. A payload that finds the block
// full goes to the heap as usual. Values keep their meaning: only where their payloads live
// changes. Each payload that outlives the others holds the whole block, so a decoder opens a
// scope only for documents of a few objects (a message), where the block is small.
#pragma once

#include <cstddef>

namespace svx::platform::detail {

class PayloadArena;

class PayloadArenaScope {
  public:
    // Room for `payloads` payloads; 0 opens none, and values made inside go to the heap.
    explicit PayloadArenaScope(std::size_t payloads);
    ~PayloadArenaScope();
    PayloadArenaScope(const PayloadArenaScope&) = delete;
    PayloadArenaScope& operator=(const PayloadArenaScope&) = delete;

  private:
    PayloadArena* m_arena = nullptr;
    PayloadArena* m_outer = nullptr;
};

}  // namespace svx::platform::detail
