/*
 * Supplies the one process-wide instance, which has the base class's no-carrier answers.
 */
#include "platform/entitlement_support.h"

namespace svx::platform {

EntitlementSupport& EntitlementSupport::shared() {
    static EntitlementSupport* support = new EntitlementSupport();
    return *support;
}

}  // namespace svx::platform
