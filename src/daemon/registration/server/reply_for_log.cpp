#include "daemon/registration/server/reply_for_log.h"

#include "platform/redaction.h"

namespace svx {

platform::Value SVXReplyForLog(const platform::Value::Dict& reply) {
    // A reply's bytes are certificates, signatures, tokens and keys whatever their size.
    return platform::redactedForLog(reply, 0);
}

}  // namespace svx
