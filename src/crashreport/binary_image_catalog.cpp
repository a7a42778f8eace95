#include "crashreport/binary_image_catalog.h"

#include <algorithm>
#include <mutex>

#include "crashreport/cache_info.h"
#include "platform/format.h"

namespace svx::crashreport {

namespace {

// Each cache's library list is read once per process; readers take turns.
std::mutex gSharedCacheLoader;
std::map<ImageUUID, std::shared_ptr<CacheInfo>>& sharedCaches() {
    static auto* caches = new std::map<ImageUUID, std::shared_ptr<CacheInfo>>();
    return *caches;
}

bool contains(const SymbolInfo& info, std::uint64_t address) {
    return info.start() <= address && address - info.start() < info.size();
}

// The last segment starting at or before `address`, when it holds it.
BinaryImageSegment* binarySearch(const BinaryImageList& list, std::uint64_t address) {
    auto it = std::upper_bound(list.begin(), list.end(), address,
                               [](std::uint64_t a, const auto& s) { return a < s->symbolInfo().start(); });
    if (it == list.begin()) {
        return nullptr;
    }
    --it;
    return contains((*it)->symbolInfo(), address) ? it->get() : nullptr;
}

platform::Value frame(std::uint32_t number, std::uint64_t offset) {
    return platform::Value::Array{number, static_cast<unsigned long long>(offset)};
}

}  // namespace

BinaryImageCatalog::BinaryImageCatalog() : m_absolute_segment(0, 0, ImageUUID{}) {}

void BinaryImageCatalog::setKernelImages(const BinaryImageList& images) {
    for (const auto& image : images) {
        m_kernel_segments.push_back(std::make_shared<BinaryImageSegment>(image->symbolInfo()));
    }
    sortByAddressAndSetInferredSizes(m_kernel_segments);
}

void BinaryImageCatalog::targetSharedCache(const ImageUUID& uuid, std::uint64_t slide) {
    m_targeted_slide = slide;
    auto found = m_shared_segments.find(uuid);
    if (found != m_shared_segments.end()) {
        m_targeted_cache = &found->second;
        return;
    }
    m_targeted_cache = nullptr;
    std::shared_ptr<CacheInfo> info;
    {
        std::lock_guard lock(gSharedCacheLoader);
        auto& caches = sharedCaches();
        auto known = caches.find(uuid);
        if (known != caches.end()) {
            info = known->second;
        } else if (uuid != ImageUUID{}) {
            info = std::make_shared<CacheInfo>(uuid);
            caches.emplace(uuid, info);
        }
    }
    BinaryImageList& segments = m_shared_segments[uuid];
    if (!info) {
        return;
    }
    for (const SymbolInfo& symbol : info->symbolList()) {
        segments.push_back(std::make_shared<BinaryImageSegment>(symbol));
    }
    m_targeted_cache = &segments;
    m_notes.insert(m_notes.end(), info->notes().begin(), info->notes().end());
}

platform::Value BinaryImageCatalog::searchFrame(std::uint64_t address, const BinaryImageList& processImages) {
    if (BinaryImageSegment* kernel = binarySearch(m_kernel_segments, address)) {
        return frame(markImageAsUsed(*kernel, 'K'), address - kernel->symbolInfo().start());
    }
    if (m_targeted_cache) {
        const std::uint64_t unslid = address - m_targeted_slide;
        if (BinaryImageSegment* cached = binarySearch(*m_targeted_cache, unslid)) {
            return frame(markImageAsUsed(*cached, 'C'), unslid - cached->symbolInfo().start());
        }
    }
    for (const auto& image : processImages) {
        if (contains(image->symbolInfo(), address)) {
            if (image->source() == 0) {
                m_kept_alive.push_back(image);
            }
            return frame(markImageAsUsed(*image, 'P'), address - image->symbolInfo().start());
        }
    }
    return frame(markImageAsUsed(m_absolute_segment, 'A'), address);
}

std::uint32_t BinaryImageCatalog::markImageAsUsed(BinaryImageSegment& segment, char source) {
    if (segment.source() == 0) {
        segment.markUsed(source, static_cast<std::uint32_t>(m_used_segments.size()));
        m_used_segments.push_back(&segment);
    }
    return segment.usedIndex();
}

platform::Value::Array BinaryImageCatalog::reportUsedImages() const {
    platform::Value::Array images;
    images.reserve(m_used_segments.size());
    for (const BinaryImageSegment* segment : m_used_segments) {
        images.push_back(segment->details());
    }
    return images;
}

void BinaryImageCatalog::appendNotesTo(std::vector<std::string>& notes) const {
    notes.insert(notes.end(), m_notes.begin(), m_notes.end());
}

void BinaryImageCatalog::resetSharedCachesForTesting() {
    std::lock_guard lock(gSharedCacheLoader);
    sharedCaches().clear();
}

}  // namespace svx::crashreport
