// The sensor processor's history ring: a shared-memory region of three 64-byte header lines (data
// area size S, the reader's head, the writer's tail) and a data area of 64-byte aligned records
// (length L, two caller words, a reserved word, the payload). A record never wraps: one that does
// not fit before the end of the area starts at 0, and the writer leaves L at the old tail so that
// the reader, sizing the record there, wraps too.
//
// The region is shared with a kernel writer, so every header field and record length is checked
// before use: a bad one ends the reading, never reads outside the mapped region.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::hardware {

// The calls the ring makes around its accesses; each forwards to the hook context's virtual hook.
struct DataQueueHooks {
    void (*lock)(void* context);
    void (*unlock)(void* context, int flag);
    void (*beginAccess)(void* context, std::uint32_t offset, std::uint32_t length);
    void (*endAccess)(void* context, std::uint32_t offset, std::uint32_t length);
    void (*didEnqueue)(void* context, std::uint32_t oldTail, std::uint32_t newTail, std::uint32_t head,
                       std::uint32_t word);
};

// The ring itself: where it lies and whom it tells about its accesses.
class DataQueue {
  public:
    static constexpr std::size_t kHeaderSize = 192;
    static constexpr std::uint32_t kSizeOffset = 0;
    static constexpr std::uint32_t kHeadOffset = 64;
    static constexpr std::uint32_t kTailOffset = 128;
    static constexpr std::uint32_t kRecordHeaderSize = 16;
    static constexpr std::uint32_t kAlignment = 64;

    // The bytes a record of payload length L takes: 16 + L rounded up to 64.
    static constexpr std::uint64_t recordSize(std::uint64_t length) {
        return (length + kRecordHeaderSize + kAlignment - 1) & ~std::uint64_t{kAlignment - 1};
    }

  protected:
    DataQueue(void* region, std::size_t mappedSize, const DataQueueHooks* hooks, void* hookContext)
        : m_region(static_cast<std::uint8_t*>(region)),
          m_hooks(hooks),
          m_hookContext(hookContext),
          m_mappedSize(mappedSize),
          m_capacity(mappedSize > kHeaderSize ? mappedSize - kHeaderSize : 0) {}
    ~DataQueue() = default;

    std::uint8_t* m_region;
    const DataQueueHooks* m_hooks;
    void* m_hookContext;
    std::size_t m_mappedSize;
    std::size_t m_capacity;  // the data area the mapping holds
};

class SPUDataQueue : public DataQueue {
  public:
    // One history record: the caller words around the payload of `length` bytes.
    using Callback = void (*)(void* reference, std::uint32_t firstWord, const std::uint8_t* payload,
                              std::uint32_t length, std::uint32_t secondWord);
    struct Piece {
        const void* address;
        std::size_t length;
    };
    static constexpr std::size_t kMaxPieces = 8;

    SPUDataQueue(void* region, std::size_t mappedSize);
    virtual ~SPUDataQueue() = default;
    SPUDataQueue(const SPUDataQueue&) = delete;
    SPUDataQueue& operator=(const SPUDataQueue&) = delete;

    // Gathers up to 8 pieces into one record; false when there are more, or the ring is full.
    virtual bool enqueue(std::uint32_t firstWord, std::uint32_t secondWord, const Piece* pieces,
                         std::size_t count);
    // Hands every record from head to tail to the callback, oldest first, and moves head past it.
    virtual void dequeueAll(Callback callback, void* reference);

    virtual void spareHook() = 0;
    virtual void lock() = 0;
    virtual void unlock(int flag) = 0;
    virtual void beginAccess(std::uint32_t offset, std::uint32_t length) = 0;
    virtual void endAccess(std::uint32_t offset, std::uint32_t length) = 0;
    virtual void didEnqueue(std::uint32_t oldTail, std::uint32_t newTail, std::uint32_t head,
                            std::uint32_t word) = 0;

  protected:
    // A ring whose hooks all do nothing: its accesses call none.
    SPUDataQueue(void* region, std::size_t mappedSize, std::nullptr_t);

  private:
    template <class Slot, class... Args>
    void hook(Slot DataQueueHooks::*slot, Args... args) const {
        if (m_hooks != nullptr)
            (m_hooks->*slot)(m_hookContext, args...);
    }
    template <bool kHooked, class Slot, class... Args>
    void hookIf(Slot DataQueueHooks::*slot, Args... args) const {
        if constexpr (kHooked)
            (m_hooks->*slot)(m_hookContext, args...);
    }
    template <bool kHooked>
    void readAll(Callback callback, void* reference);
    std::uint32_t load(std::size_t offset) const;
    void store(std::size_t offset, std::uint32_t value);
};

}  // namespace svx::hardware
