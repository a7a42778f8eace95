// The workspace cursor of the _ws operations: a pointer into a scratch area, passed by address.
// An operation takes what it needs and sets the cursor back on its way out, so nested calls share
// one area without allocating.
#pragma once

#include <cstddef>

#include "certcollect/crypto/bn.h"

namespace svx::certcollect {

class Workspace {
  public:
    explicit Workspace(bn_word** cursor) : cursor_(cursor), start_(*cursor) {}
    ~Workspace() { *cursor_ = start_; }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    bn_word* take(std::size_t words) {
        bn_word* taken = *cursor_;
        *cursor_ += words;
        return taken;
    }

  private:
    bn_word** cursor_;
    bn_word* start_;
};

// A scratch area on the caller's stack for the operations that take none: enough for any
// modular operation on the largest word count.
class StackWorkspace {
  public:
    StackWorkspace() : cursor_(area_) {}
    StackWorkspace(const StackWorkspace&) = delete;
    StackWorkspace& operator=(const StackWorkspace&) = delete;

    bn_word** cursor() { return &cursor_; }
    // Zeroes the area, for callers whose scratch held secrets.
    void clear();

  private:
    static constexpr std::size_t kWords = 16 * (kBnMaxWords + 2);
    bn_word area_[kWords];
    bn_word* cursor_;
};

}  // namespace svx::certcollect
