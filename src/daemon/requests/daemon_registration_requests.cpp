// The requests that act on the daemon's registration as a whole: hard deregistration (after which
// the daemon ends), the dependent check, SMS signature recovery, a re-register as if pushed by the
// server, and key rolling. Maintenance entry points for privileged clients: each is gated by one
// entitlement tested without a service (so only a true value grants it), and none answers.
#include <optional>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/requests/account_request_handler.h"

#include "daemon/accounts/registration_push_manager.h"
#include "platform/log.h"

namespace svx {

namespace {

using platform::qlm::Invocation;
using platform::qlm::MessageContext;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kKeyRollLogCategory = "KeyRoll";

std::optional<std::string> stringArgument(const Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

void SVXAccountRequestHandler::hardDeregisterWithMessageContext(const MessageContext& messageContext) {
    const auto localObject = messageContext.localObject().lock();
    SVX_LOG_DEFAULT(kLogCategory, "hard deregister localObject %@", localObject);
    if (!m_daemon.validateListenerForLocalObject(localObject, kSVXRegistrationResetEntitlement))
        return;
    // Set first, so that nothing a client sends while the deregistration runs is acted on and no
    // client hears of anything again.
    m_daemon.setHardReset();
    m_accounts().hardDeregister();
}

void SVXAccountRequestHandler::kickGetDependentForAccount(const std::optional<std::string>& uniqueID,
                                                          const MessageContext& messageContext) {
    const auto localObject = messageContext.localObject().lock();
    SVX_LOG_DEFAULT(kLogCategory, "Kicking get dependent for account %@ localObject %@",
                    uniqueID.value_or("(null)"), localObject);
    if (!m_daemon.validateListenerForLocalObject(localObject, kSVXNubraSignInHackEntitlement))
        return;
    m_accounts().issueGetDependentRequest();
}

void SVXAccountRequestHandler::recoverSMSSignature(const std::optional<std::string>& uniqueID,
                                                   const MessageContext& messageContext) {
    const auto localObject = messageContext.localObject().lock();
    SVX_LOG_DEFAULT(kLogCategory, "Recovering SMS signature for account %@ localObject %@",
                    uniqueID.value_or("(null)"), localObject);
    if (!m_daemon.validateListenerForLocalObject(localObject, kSVXNubraSignInHackEntitlement))
        return;
    // The entitlement is not per service, so the account is not checked against one.
    const auto account = uniqueID ? m_accounts().accountWithUniqueID(*uniqueID) : nullptr;
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "Did not find an account to recover SMS signature");
        return;
    }
    account->recoverSMSSignature();
}

void SVXAccountRequestHandler::reRegisterWithUserID(const std::optional<std::string>& userID,
                                                    std::optional<std::int64_t> action,
                                                    const std::optional<std::string>& service,
                                                    const MessageContext& messageContext) {
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXNubraSignInHackEntitlement))
        return;
    // An absent action stays absent: the push handling then does nothing.
    if (m_registrationHooks.fakeIncomingPush) {
        m_registrationHooks.fakeIncomingPush(userID, action, service);
        return;
    }
    SVXDRegistrationPushManager::sharedInstance().fakeIncomingPushForUserID(
        userID, action ? std::optional(platform::Value(static_cast<long long>(*action))) : std::nullopt,
        service);
}

void SVXAccountRequestHandler::rollKeysWithMessageContext(const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kKeyRollLogCategory, "Received request to roll keys");
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXKeyRollingEntitlement))
        return;
    if (m_registrationHooks.regenerateRegistrationIdentity)
        m_registrationHooks.regenerateRegistrationIdentity();
    else
        SVXOrvaleRegistrationKeyManager::sharedInstance().regenerateRegistrationIdentity();
}

void SVXAccountRequestHandler::addDaemonRegistrationRequests() {
    // The wire names are the client library's; the handlers keep their own.
    add("hardDeregister",
        [](SVXAccountRequestHandler& self, const Invocation&, const MessageContext& context) {
            self.hardDeregisterWithMessageContext(context);
        });
    add("kickGetDependentForAccount:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.kickGetDependentForAccount(stringArgument(invocation, 0), context);
        });
    add("recoverSMSSignature:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.recoverSMSSignature(stringArgument(invocation, 0), context);
        });
    add("reRegisterWithUserID:action:service:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            // The action is a whole number, which a client may send as a real.
            self.reRegisterWithUserID(stringArgument(invocation, 0), invocation.argument(1).asIntegral(),
                                      stringArgument(invocation, 2), context);
        });
    add("rollKeys", [](SVXAccountRequestHandler& self, const Invocation&, const MessageContext& context) {
        self.rollKeysWithMessageContext(context);
    });
}

}  // namespace svx
