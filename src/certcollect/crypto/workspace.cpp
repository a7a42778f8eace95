/*
 * Wipes the whole scratch area, including words already handed back.
 */
#include "certcollect/crypto/workspace.h"

#include "certcollect/crypto/digest.h"

namespace svx::certcollect {

void StackWorkspace::clear() {
    secure_clear(sizeof area_, area_);
}

}  // namespace svx::certcollect
