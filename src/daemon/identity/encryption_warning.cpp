#include "daemon/identity/encryption_warning.h"

#include "platform/log.h"

namespace svx {

void SVXEncryptionWarn(std::string_view text) {
    SVX_LOG_ERROR("Warning", "%s", text);
    SVX_LOG_ERROR("General", "%s", text);
    SVX_LOG_ERROR("Transport", "%s", text);
}

}  // namespace svx
