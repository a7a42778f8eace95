/*
 * Releases both compressor contexts but leaves state, CIDs and counters unchanged.
 */
#include "daemon/locallink/controller/hc_info.h"

namespace svx {

void SVXHCInfo::invalidate() {
    m_localContext.reset();
    m_remoteContext.reset();
}

}  // namespace svx
