// Serialized OTR sessions come back from the credential store, where anything with access to its
// files may have changed them. Nothing may crash or read out of bounds, and whatever decodes
// serializes to a form that decodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/otr_session.h"

namespace {

using namespace svx::platform;

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto session = otr::OTRSessionCreateFromData(std::span<const std::uint8_t>(data, size));
    if (!session)
        return 0;
    Value::Data once;
    check(otr::OTRSessionAppendSerialization(**session, once) == otr::kOTRStatusSuccess);
    auto again = otr::OTRSessionCreateFromData(once);
    check(again.ok());
    Value::Data twice;
    check(otr::OTRSessionAppendSerialization(**again, twice) == otr::kOTRStatusSuccess);
    check(once == twice);
    check(otr::OTRSessionIsReadyForMessages(**session) == otr::OTRSessionIsReadyForMessages(**again));
    return 0;
}
