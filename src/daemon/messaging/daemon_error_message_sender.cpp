#include "daemon/messaging/daemon_error_message_sender.h"

#include <exception>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/self_alias.h"
#include "daemon/core/current_exception.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/address_format.h"
#include "platform/caller_id.h"
#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

platform::Value stringsValue(const std::vector<std::string>& strings) {
    platform::Value::Array out(strings.begin(), strings.end());
    return platform::Value(std::move(out));
}

}  // namespace

SVXDaemonErrorMessageSender::Collaborators SVXDaemonErrorMessageSender::sharedCollaborators() {
    return {
        .accountWithUniqueID =
            [](const std::string& uniqueID) {
                return SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
            },
        .sendMessage =
            [](const std::shared_ptr<SVXDAccount>& account, const AccountMessage& m,
               SVXDAccountSend::SendCompletionBlock completion) {
                SVXDAccountSend::sendMessage(account, m.message, std::nullopt, m.fromID, m.destinations,
                                             m.useDictAsTopLevel, m.dataToEncrypt, false, m.wantsResponse,
                                             m.expirationDate, m.command, false, std::nullopt, std::nullopt,
                                             m.priority, false, nullptr, std::move(completion));
            },
    };
}

SVXDaemonErrorMessageSender::SVXDaemonErrorMessageSender(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

void SVXDaemonErrorMessageSender::sendErrorMessage(
    const platform::Value::Dict& message, const std::string& fromID,
    const std::vector<std::string>& toDestinations, const std::string& usingAccountWithUniqueID,
    bool useDictAsTopLevel, const std::optional<platform::Value::Data>& dataToEncrypt, bool wantsResponse,
    double timeout, std::optional<std::int64_t> command, std::int64_t priority,
    SVXDAccountSend::SendCompletionBlock completionBlock) {
    SVX_LOG_DEBUG(kLogCategory, "sendErrorMessage - finding Account");
    const auto account = m_collaborators.accountWithUniqueID(usingAccountWithUniqueID);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", usingAccountWithUniqueID);
        SVX_LOG_DEFAULT(kLogCategory, "%@", platform::CrashReport::currentBacktrace());
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "sendErrorMessage - got account %@", account->smallDescription());

    const auto& service = account->service();
    const auto registration = account->primaryRegistration();
    std::optional<std::string> handle;
    if (registration && registration->vqdHandle())
        handle = platform::YrxURIWithoutPrefix(*registration->vqdHandle());
    const auto aliases = account->aliasStrings();
    AccountMessage out{
        .message = message,
        .fromID = platform::SVXCopyCallerID(
                      platform::YrxURIWithoutPrefix(fromID), aliases, handle,
                      service && service->shouldRegisterUsingVqdHandle(),
                      service && platform::SVXPrefersPhoneNumbersForServiceIdentifier(service->identifier()))
                      .value_or(std::string()),
        .destinations = SVXURIsResolvingSelfAlias(toDestinations, account.get()),
        .useDictAsTopLevel = useDictAsTopLevel,
        .dataToEncrypt = dataToEncrypt,
        .wantsResponse = wantsResponse,
        .expirationDate = platform::Date{platform::Clock::now().secondsSinceReferenceDate + timeout},
        .command = command,
        .priority = priority,
    };
    SVX_LOG_DEFAULT(kLogCategory, "sendErrorMessage - using fromID %@ given aliases %@", out.fromID,
                    stringsValue(aliases));
    // Only for the log: the account makes the message's own identifiers.
    const std::string guid = platform::UUID::random().string();
    // The map is the peer's business; the log shows its keys.
    platform::Value::Array keys;
    for (const auto& [key, value] : message)
        keys.emplace_back(key);
    SVX_LOG_DEFAULT(kLogCategory, "account %@ sendErrorMessage: %@ to: %@ - guid %@",
                    account->smallDescription(), platform::Value(std::move(keys)),
                    platform::redactedURIsForLog(out.destinations), guid);
    try {
        m_collaborators.sendMessage(
            account, out,
            [guid, completionBlock](std::int64_t code, const std::optional<platform::Error>& error,
                                    bool lastCall) {
                if (completionBlock)
                    completionBlock(code, error, lastCall);
                SVX_LOG_DEBUG(kLogCategory, "Sent outgoing error message with guid %@. Last call? %@", guid,
                              lastCall ? "YES" : "NO");
            });
    } catch (...) {
        // Whatever the account throws stays here: the peer's error message is only a courtesy.
        const std::string what = SVXDescribeCurrentException();
        SVX_LOG_ERROR(kLogCategory, "Exception caught forwarding to account: %@", what);
        SVX_LOG_ERROR(kLogCategory, "%@", platform::CrashReport::currentBacktrace());
        SVX_LOG_ERROR(kLogCategory, "Simulated crash report: %@", what);
    }
}

}  // namespace svx
