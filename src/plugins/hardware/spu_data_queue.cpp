#include "plugins/hardware/spu_data_queue.h"

#include <cstring>

namespace svx::hardware {

namespace {

SPUDataQueue* queueOf(void* context) {
    return static_cast<SPUDataQueue*>(context);
}

const DataQueueHooks SPUDataQueueHooks = {
    [](void* context) { queueOf(context)->lock(); },
    [](void* context, int flag) { queueOf(context)->unlock(flag); },
    [](void* context, std::uint32_t offset, std::uint32_t length) {
        queueOf(context)->beginAccess(offset, length);
    },
    [](void* context, std::uint32_t offset, std::uint32_t length) {
        queueOf(context)->endAccess(offset, length);
    },
    [](void* context, std::uint32_t oldTail, std::uint32_t newTail, std::uint32_t head, std::uint32_t word) {
        queueOf(context)->didEnqueue(oldTail, newTail, head, word);
    },
};

constexpr std::uint32_t kHeader = DataQueue::kHeaderSize;

// A position the writer or reader may stand at: inside the area, on a record boundary.
bool validPosition(std::uint32_t position, std::uint32_t areaSize) {
    return position < areaSize && position % DataQueue::kAlignment == 0;
}

}  // namespace

SPUDataQueue::SPUDataQueue(void* region, std::size_t mappedSize)
    : DataQueue(region, mappedSize, &SPUDataQueueHooks, this) {}

SPUDataQueue::SPUDataQueue(void* region, std::size_t mappedSize, std::nullptr_t)
    : DataQueue(region, mappedSize, nullptr, this) {}

std::uint32_t SPUDataQueue::load(std::size_t offset) const {
    const std::uint8_t* p = m_region + offset;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void SPUDataQueue::store(std::size_t offset, std::uint32_t value) {
    std::uint8_t* p = m_region + offset;
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

bool SPUDataQueue::enqueue(std::uint32_t firstWord, std::uint32_t secondWord, const Piece* pieces,
                           std::size_t count) {
    if (count > kMaxPieces || m_region == nullptr || m_mappedSize < kHeader)
        return false;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i)
        length += pieces[i].length;
    const std::uint64_t size = recordSize(length);
    hook(&DataQueueHooks::lock);
    hook(&DataQueueHooks::beginAccess, 0, kHeader);
    const std::uint32_t areaSize = load(kSizeOffset);
    const std::uint32_t head = load(kHeadOffset);
    const std::uint32_t tail = load(kTailOffset);
    hook(&DataQueueHooks::endAccess, 0, kHeader);

    bool fits = false;
    std::uint64_t position = tail;
    // A header the other side spoiled takes no record: writing by it would leave the mapping.
    if (areaSize <= m_capacity && validPosition(head, areaSize) && validPosition(tail, areaSize) &&
        length <= UINT32_MAX) {
        if (tail < head) {
            fits = tail + size < head;
        } else if (tail + size < areaSize) {
            fits = true;
        } else if (tail + size == areaSize) {
            fits = head != 0;
        } else if (head != 0 && size < head) {
            fits = true;
            position = 0;
        }
    }
    if (!fits) {
        hook(&DataQueueHooks::unlock, 1);
        return false;
    }

    const auto at = static_cast<std::uint32_t>(position);
    hook(&DataQueueHooks::beginAccess, kHeader + at, static_cast<std::uint32_t>(size));
    std::uint8_t* record = m_region + kHeader + at;
    store(kHeader + at, static_cast<std::uint32_t>(length));
    store(kHeader + at + 4, firstWord);
    store(kHeader + at + 8, secondWord);
    store(kHeader + at + 12, 0);
    std::size_t written = kRecordHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].length > 0)
            std::memcpy(record + written, pieces[i].address, pieces[i].length);
        written += pieces[i].length;
    }
    std::memset(record + written, 0, size - written);
    hook(&DataQueueHooks::endAccess, kHeader + at, static_cast<std::uint32_t>(size));

    if (at != tail && tail + kAlignment <= areaSize) {
        hook(&DataQueueHooks::beginAccess, kHeader + tail, kAlignment);
        store(kHeader + tail, static_cast<std::uint32_t>(length));
        hook(&DataQueueHooks::endAccess, kHeader + tail, kAlignment);
    }

    const std::uint64_t end = position + size;
    hook(&DataQueueHooks::beginAccess, 0, kHeader);
    store(kTailOffset, end == areaSize ? 0 : static_cast<std::uint32_t>(end));
    hook(&DataQueueHooks::endAccess, 0, kHeader);

    hook(&DataQueueHooks::beginAccess, 0, kHeader);
    const std::uint32_t headNow = load(kHeadOffset);
    const std::uint32_t tailNow = load(kTailOffset);
    hook(&DataQueueHooks::endAccess, 0, kHeader);
    hook(&DataQueueHooks::didEnqueue, tail, tailNow, headNow, secondWord);
    hook(&DataQueueHooks::unlock, 1);
    return true;
}

template <bool kHooked>
void SPUDataQueue::readAll(Callback callback, void* reference) {
    hookIf<kHooked>(&DataQueueHooks::lock);
    hookIf<kHooked>(&DataQueueHooks::beginAccess, 0, kHeader);
    const std::uint32_t areaSize = load(kSizeOffset);
    std::uint32_t head = load(kHeadOffset);
    if (areaSize > m_capacity) {
        hookIf<kHooked>(&DataQueueHooks::endAccess, 0, kHeader);
        hookIf<kHooked>(&DataQueueHooks::unlock, 0);
        return;
    }
    // A ring holds fewer records than it has 64-byte lines; a header that sends the reader round
    // again is spoiled, and ends the reading rather than looping for ever.
    std::uint32_t recordsLeft = areaSize / kAlignment;
    for (;;) {
        const std::uint32_t tail = load(kTailOffset);
        hookIf<kHooked>(&DataQueueHooks::endAccess, 0, kHeader);
        if (head == tail || !validPosition(head, areaSize) || !validPosition(tail, areaSize) ||
            recordsLeft == 0)
            break;
        --recordsLeft;
        if (head + kRecordHeaderSize > areaSize)
            head = 0;
        hookIf<kHooked>(&DataQueueHooks::beginAccess, kHeader + head, kAlignment);
        const std::uint32_t length = load(kHeader + head);
        hookIf<kHooked>(&DataQueueHooks::endAccess, kHeader + head, kAlignment);
        const std::uint64_t size = recordSize(length);
        if (head + size > areaSize)
            head = 0;
        if (kRecordHeaderSize + std::uint64_t{length} > areaSize - head)
            break;
        const std::uint8_t* record = m_region + kHeader + head;
        hookIf<kHooked>(&DataQueueHooks::beginAccess, kHeader + head, static_cast<std::uint32_t>(size));
        callback(reference, load(kHeader + head + 4), record + kRecordHeaderSize, length,
                 load(kHeader + head + 8));
        hookIf<kHooked>(&DataQueueHooks::endAccess, kHeader + head, static_cast<std::uint32_t>(size));

        hookIf<kHooked>(&DataQueueHooks::beginAccess, 0, kHeader);
        const std::uint64_t next = head + size;
        head = next == areaSize ? 0 : static_cast<std::uint32_t>(next);
        store(kHeadOffset, head);
        hookIf<kHooked>(&DataQueueHooks::endAccess, 0, kHeader);
        hookIf<kHooked>(&DataQueueHooks::beginAccess, 0, kHeader);
    }
    hookIf<kHooked>(&DataQueueHooks::unlock, 0);
}

void SPUDataQueue::dequeueAll(Callback callback, void* reference) {
    if (m_region == nullptr || m_mappedSize < kHeader)
        return;
    // A reader without hooks (the accessor) runs a loop that has no calls to skip.
    if (m_hooks != nullptr)
        readAll<true>(callback, reference);
    else
        readAll<false>(callback, reference);
}

}  // namespace svx::hardware
