// The library list of one shared library cache, read once per process.
#pragma once

#include <string>
#include <vector>

#include "crashreport/binary_image_segment.h"

namespace svx::crashreport {

class CacheInfo {
  public:
    // Reads the cache's libraries from the platform's loader: sorted, sizes inferred; a cache
    // without any gives a note.
    explicit CacheInfo(const ImageUUID& uuid);

    const ImageUUID& uuid() const { return m_uuid; }
    const std::vector<std::string>& notes() const { return m_notes; }
    const SymbolList& symbolList() const { return m_symbol_list; }
    std::string description() const;

  private:
    ImageUUID m_uuid;
    std::vector<std::string> m_notes;
    SymbolList m_symbol_list;
};

}  // namespace svx::crashreport
