// Entry points whose requests are not built yet: each refuses, so that callers see a request
// that did not start and keep the record as it was.
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

bool SVXOrvaleSVXRegistrationCenter::queryValidatedEmailsForRegistration(
    const Registration& registration, bool /*allowPasswordPrompt*/,
    QueryCompletionBlock /*completionBlock*/) {
    SVX_LOG_DEFAULT(kLogCategory, "No validated e-mail query to send for: %@", registration);
    return false;
}

void SVXOrvaleSVXRegistrationCenter::reportSpamWithMessages(const platform::Value::Array& /*messages*/,
                                                            const std::optional<std::string>& /*selfURI*/,
                                                            const Registration& /*registration*/) {}

}  // namespace svx
