#include "daemon/registration/server/profile_validate_invitation_context.h"

#include "daemon/registration/server/reply_for_log.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

std::optional<Value::Dict> SVXProfileValidateInvitationContext::messageBody() const {
    Value::Dict body;
    putValue(body, "base-phone-number", basePhoneNumber(), Missing::Warn);
    putValue(body, "region-id", regionID(), Missing::Warn);
    return body;
}

void SVXProfileValidateInvitationContext::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Profile validation response: %@", SVXReplyForLog(response));
    SVXProfileMessage::handleResponseDictionary(response);
    m_responseRegionID.set(platform::VroStringForKey(response, "region-id"));
    m_responseBasePhoneNumber.set(platform::VroStringForKey(response, "base-phone-number"));
    m_responseExtraInfo.set(platform::VroDictionaryForKey(response, "extra"));
}

std::string SVXProfileValidateInvitationContext::description() const {
    return describe(
        platform::format("basePhoneNumber: %@ regionID: %@ responseRegionID: %@ responseBasePhoneNumber: %@",
                         text(basePhoneNumber()), text(regionID()), text(responseRegionID()),
                         text(responseBasePhoneNumber())));
}

}  // namespace svx
