#include "crashreport/binary_image_segment.h"

#include <algorithm>

#include "platform/format.h"

namespace svx::crashreport {

namespace {

template <class T, class Range>
void inferSizes(std::vector<T>& list, Range range) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto& item = range(list[i]);
        if (item.size() != 0) {
            continue;
        }
        if (i + 1 == list.size()) {
            item.setSize(kMaxInferredImageSize);
        } else {
            const std::uint64_t distance = range(list[i + 1]).start() - item.start();
            item.setSize(std::min(distance, kMaxInferredImageSize));
        }
    }
}

}  // namespace

std::string SymbolInfo::get_uuid() const {
    const auto& b = m_uuid;
    return platform::format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                            b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                            b[14], b[15]);
}

platform::Value BinaryImageSegment::details() const {
    return platform::Value::Array{m_symbolInfo.get_uuid(),
                                  static_cast<unsigned long long>(m_symbolInfo.start()),
                                  platform::format("%c", static_cast<char>(m_source))};
}

void addSymbol(SymbolList& list, const ImageUUID& uuid, std::uint64_t address, std::uint64_t size) {
    list.emplace_back(uuid, address, size);
}

void sortSymbolsByAddressAndSetInferredSizes(SymbolList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const SymbolInfo& a, const SymbolInfo& b) { return a.start() < b.start(); });
    inferSizes(list, [](SymbolInfo& s) -> SymbolInfo& { return s; });
}

void addImage(BinaryImageList& list, const ImageUUID& uuid, std::uint64_t address, std::uint64_t size) {
    list.push_back(std::make_shared<BinaryImageSegment>(address, size, uuid));
}

void sortByAddressAndSetInferredSizes(BinaryImageList& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a->symbolInfo().start() < b->symbolInfo().start();
    });
    inferSizes(list, [](std::shared_ptr<BinaryImageSegment>& s) -> SymbolInfo& { return s->symbolInfo(); });
}

}  // namespace svx::crashreport
