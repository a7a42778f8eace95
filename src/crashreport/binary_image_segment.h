// One image as a report's catalog tracks it, and the address range it covers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::crashreport {

using ImageUUID = std::array<std::uint8_t, 16>;

// One address range of one image.
class SymbolInfo {
  public:
    SymbolInfo(const ImageUUID& uuid, std::uint64_t start, std::uint64_t size)
        : m_uuid(uuid), m_start(start), m_size(size) {}

    std::uint64_t start() const { return m_start; }
    void setStart(std::uint64_t start) { m_start = start; }
    std::uint64_t size() const { return m_size; }
    void setSize(std::uint64_t size) { m_size = size; }
    const ImageUUID& uuid() const { return m_uuid; }
    // Lower-case with dashes.
    std::string get_uuid() const;

  private:
    ImageUUID m_uuid;
    std::uint64_t m_start;
    std::uint64_t m_size;
};

class BinaryImageSegment {
  public:
    explicit BinaryImageSegment(const SymbolInfo& symbol) : m_symbolInfo(symbol) {}
    BinaryImageSegment(std::uint64_t start, std::uint64_t size, const ImageUUID& uuid)
        : m_symbolInfo(uuid, start, size) {}

    SymbolInfo& symbolInfo() { return m_symbolInfo; }
    const SymbolInfo& symbolInfo() const { return m_symbolInfo; }
    // 0 while unused, else 'K', 'C', 'P' or 'A': where the image was found.
    std::int32_t source() const { return m_source; }
    std::uint32_t usedIndex() const { return m_used_index; }
    void markUsed(std::int32_t source, std::uint32_t index) {
        m_source = source;
        m_used_index = index;
    }
    // [UUID text, start, source as one character].
    platform::Value details() const;

  private:
    SymbolInfo m_symbolInfo;
    std::int32_t m_source = 0;
    std::uint32_t m_used_index = 0;
};

using SymbolList = std::vector<SymbolInfo>;
using BinaryImageList = std::vector<std::shared_ptr<BinaryImageSegment>>;

// The list helpers of both kinds: append, and sort by start with the sizes of zero-sized entries
// inferred from the next start (at most 1 GiB).
void addSymbol(SymbolList& list, const ImageUUID& uuid, std::uint64_t address, std::uint64_t size);
void sortSymbolsByAddressAndSetInferredSizes(SymbolList& list);
void addImage(BinaryImageList& list, const ImageUUID& uuid, std::uint64_t address, std::uint64_t size);
void sortByAddressAndSetInferredSizes(BinaryImageList& list);

inline constexpr std::uint64_t kMaxInferredImageSize = 0x40000000;

}  // namespace svx::crashreport
