#include "crashreport/cache_info.h"

#include "platform/format.h"
#include "platform/kernel_diagnostics.h"

namespace svx::crashreport {

namespace {

std::string uuidText(const ImageUUID& uuid) {
    return platform::UUID(uuid).string();
}

}  // namespace

CacheInfo::CacheInfo(const ImageUUID& uuid) : m_uuid(uuid) {
    for (const auto& library : platform::KernelDiagnostics::sharedCacheLibraries(uuid)) {
        addSymbol(m_symbol_list, library.uuid, library.unslidLoadAddress, library.textSegmentSize);
    }
    sortSymbolsByAddressAndSetInferredSizes(m_symbol_list);
    if (m_symbol_list.empty()) {
        m_notes.push_back(platform::format("no symbols found in shared cache %@", uuidText(uuid)));
    }
}

std::string CacheInfo::description() const {
    return platform::format("CacheInfo: %@ -> %d notes, %d symbols", uuidText(m_uuid),
                            static_cast<int>(m_notes.size()), static_cast<int>(m_symbol_list.size()));
}

}  // namespace svx::crashreport
