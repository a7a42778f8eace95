// The account's spam report: received messages that a client reports as spam go to the identity
// server with the account's registration record.
#include <string>

#include "daemon/accounts/account.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "QuilloSpam";
}  // namespace

void SVXDAccount::reportSpamWithMessages(const platform::Value::Array& messages, std::string_view toURI) {
    // The registration controller's spam report, which sends the request, is not built yet. The
    // messages are the user's: only their count is written.
    SVX_LOG_DEFAULT(kLogCategory,
                    "Spam report of %zu message(s) to %@ for account %@ (registration: %@) not sent: no spam "
                    "report sender yet",
                    messages.size(), std::string(toURI), m_uniqueID,
                    m_registration ? m_registration->description() : std::string("none"));
}

}  // namespace svx
