#include "daemon/registration/server/profile_get_default_invitation_context.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

#include "daemon/registration/server/reply_for_log.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

namespace {

// Whether a reply value counts as a non-zero integer: a number by its integer part, a truth value
// as 0 or 1, text by its leading decimal digits (after blanks and a sign), anything else as 0.
bool integerValueIsNonZero(const std::optional<Value>& value) {
    if (!value)
        return false;
    if (const std::optional<bool> flag = value->asBool())
        return *flag;
    if (const std::optional<std::int64_t> integer = value->asInt())
        return *integer != 0;
    if (const std::optional<std::uint64_t> unsignedInteger = value->asUInt())
        return *unsignedInteger != 0;
    if (const std::optional<double> real = value->asReal())
        return std::isfinite(*real) ? std::trunc(*real) != 0 : !std::isnan(*real);
    if (const std::string* text = value->asString()) {
        std::size_t i = 0;
        while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i])))
            ++i;
        if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-'))
            ++i;
        for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])); ++i)
            if ((*text)[i] != '0')
                return true;
    }
    return false;
}

}  // namespace

void SVXProfileGetDefaultInvitationContext::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Default invitation context response: %@", SVXReplyForLog(response));
    SVXProfileMessage::handleResponseDictionary(response);
    m_responseRegionID.set(platform::VroStringForKey(response, "region-id"));
    m_responseBasePhoneNumber.set(platform::VroStringForKey(response, "base-phone-number"));
    m_responseExtraInfo.set(platform::VroDictionaryForKey(response, "extra"));
    m_responseValidated.set(integerValueIsNonZero(platform::VroValueForKey(response, "validated")));
}

std::string SVXProfileGetDefaultInvitationContext::description() const {
    return describe(platform::format("responseRegionID: %@ responseBasePhoneNumber: %@ responseValidated: %s",
                                     text(responseRegionID()), text(responseBasePhoneNumber()),
                                     responseValidated() ? "YES" : "NO"));
}

}  // namespace svx
