// The requests that act on one account the client names by unique ID: enabling, credentials,
// aliases and registration. Each finds the account for a caller holding the registration
// entitlement for the account's service, performs one account (or registry) operation on it and
// repeats it on each linked account. None answers the client; refusals are only logged.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/account_request_handler.h"

#include "daemon/requests/request_account_lookup.h"

#include "daemon/requests/account_request_frame.h"
#include "platform/log.h"
#include "platform/password_manager.h"

namespace svx {

namespace {

using platform::Value;
using platform::qlm::Invocation;
using platform::qlm::MessageContext;

constexpr const char* kLogCategory = "Registration";
// The credential notices and the account lookup write under the daemon's own category.
constexpr const char* kDaemonLogCategory = "SVXDaemon";
void callingOutLine(const std::string& linkedUniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Calling out to linked account: %@", linkedUniqueID);
}

std::optional<std::string> stringArgument(const Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional(*text) : std::nullopt;
}

// The alias strings of the list argument; entries of another kind are not aliases and are skipped.
std::vector<std::string> aliasesArgument(const Invocation& invocation, std::size_t index) {
    std::vector<std::string> aliases;
    if (const Value::Array* list = invocation.argument(index).asArray())
        for (const Value& entry : *list)
            if (const std::string* alias = entry.asString())
                aliases.push_back(*alias);
    return aliases;
}

Value aliasesForLog(const std::vector<std::string>& aliases) {
    return Value(Value::Array(aliases.begin(), aliases.end()));
}

const std::string& orNone(const std::optional<std::string>& text) {
    static const std::string kNone = "(null)";
    return text ? *text : kNone;
}

}  // namespace

std::shared_ptr<SVXDAccount> SVXAccountRequestHandler::perAccountRequestAccount(
    const std::optional<std::string>& uniqueID, const MessageContext& messageContext) {
    // The lookup of the shared frame, on this handler's registry.
    if (!uniqueID) {
        SVX_LOG_DEFAULT(kDaemonLogCategory, "No account found for ID: %@", orNone(uniqueID));
        platform::Log::backtrace(kDaemonLogCategory);
        return nullptr;
    }
    return SVXAccountWithIdentifier(m_daemon, m_accounts(), *uniqueID, messageContext.localObject().lock(),
                                    kSVXRegistrationEntitlement);
}

bool SVXAccountRequestHandler::performOnAccountAndLinked(const std::optional<std::string>& uniqueID,
                                                         const MessageContext& messageContext,
                                                         LinkedAccountLogLine linkedLine,
                                                         const PerAccountOperation& operation) {
    const std::shared_ptr<SVXDAccount> account = perAccountRequestAccount(uniqueID, messageContext);
    if (!account)
        return false;
    // Linked accounts match by login: taken before the account's own operation, which may change
    // its login. They are not checked again: the caller's entitlement for the account covers the
    // services registered with it.
    const auto linkedAccounts =
        account->linkedAccounts().value_or(std::vector<std::shared_ptr<SVXDAccount>>{});
    operation(*account, false);
    for (const auto& linked : linkedAccounts) {
        linkedLine(linked->uniqueID());
        operation(*linked, true);
    }
    return true;
}

void SVXAccountRequestHandler::enableAccount(const std::optional<std::string>& uniqueID,
                                             const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "enableAccount %@ localObject %@", orNone(uniqueID),
                    messageContext.localObject().lock());
    SVXDAccountController& registry = m_accounts();
    if (performOnAccountAndLinked(
            uniqueID, messageContext,
            [](const std::string& linkedUniqueID) {
                SVX_LOG_DEFAULT(kLogCategory, "Enabling linked account: %@", linkedUniqueID);
            },
            [&registry](SVXDAccount& account, bool) {
                registry.enableAccountWithUniqueID(account.uniqueID());
                account.registerAccount();
            }))
        m_daemon.updateTopics();
}

void SVXAccountRequestHandler::disableAccount(const std::optional<std::string>& uniqueID,
                                              const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "disableAccount %@ localObject %@", orNone(uniqueID),
                    messageContext.localObject().lock());
    SVXDAccountController& registry = m_accounts();
    if (performOnAccountAndLinked(
            uniqueID, messageContext,
            [](const std::string& linkedUniqueID) {
                SVX_LOG_DEFAULT(kLogCategory, "Disabling linked account: %@", linkedUniqueID);
            },
            [&registry](SVXDAccount& account, bool) {
                registry.disableAccountWithUniqueID(account.uniqueID());
            }))
        m_daemon.updateTopics();
}

void SVXAccountRequestHandler::authTokenChanged(const std::optional<std::string>& authToken,
                                                const std::optional<std::string>& uniqueID,
                                                const MessageContext& messageContext) {
    // The token itself is never written to a log.
    SVX_LOG_DEFAULT(kDaemonLogCategory, "auth token changed for account uniqueID %@ localObject %@",
                    orNone(uniqueID), messageContext.localObject().lock());
    performOnAccountAndLinked(
        uniqueID, messageContext, callingOutLine, [&authToken](SVXDAccount& account, bool isLinked) {
            if (!isLinked)
                SVXSetAuthTokenAndWait(authToken.value_or(""), account.loginID().value_or(""), std::nullopt,
                                       std::nullopt, account.service()->serviceName().value_or(""));
            account.authenticationChanged();
        });
}

void SVXAccountRequestHandler::passwordChanged(const std::optional<std::string>& password,
                                               const std::optional<std::string>& uniqueID,
                                               const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kDaemonLogCategory, "password changed for account uniqueID %@ localObject %@",
                    orNone(uniqueID), messageContext.localObject().lock());
    performOnAccountAndLinked(
        uniqueID, messageContext, callingOutLine, [&password](SVXDAccount& account, bool isLinked) {
            if (!isLinked)
                SVXSetPasswordAndWait(password.value_or(""), account.loginID().value_or(""),
                                      account.service()->serviceName().value_or(""));
            account.authenticationChanged();
        });
}

void SVXAccountRequestHandler::addPerAccountRequests() {
    add("enableAccount:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.enableAccount(stringArgument(invocation, 0), context);
        });
    add("disableAccount:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.disableAccount(stringArgument(invocation, 0), context);
        });
    add("authTokenChanged:forAccount:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.authTokenChanged(stringArgument(invocation, 0), stringArgument(invocation, 1), context);
        });
    add("passwordChanged:forAccount:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.passwordChanged(stringArgument(invocation, 0), stringArgument(invocation, 1), context);
        });

    // The others: a log line of the request, then the same operation on the account and on each
    // linked account, with the same arguments.
    struct Simple {
        const char* selector;
        std::size_t uniqueIDArgument;
        // Writes the request's line; the local object is passed last.
        void (*logLine)(const Invocation&, const std::shared_ptr<platform::qlm::LocalObject>&);
        // The operation, with the request's arguments bound.
        PerAccountOperation (*operation)(const Invocation&);
    };
    using LocalObjectPointer = std::shared_ptr<platform::qlm::LocalObject>;
    static const Simple kSimpleRequests[] = {
        {"setLoginID:forAccount:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "SVXDaemon setLoginID %@ uniqueID %@ localObject %@",
                             orNone(stringArgument(i, 0)), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [loginID = stringArgument(i, 0).value_or("")](SVXDAccount& a, bool) {
                 a.setLoginID(loginID);
             };
         }},
        {"authenticateAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "authenticateAccount uniqueID %@ localObject %@",
                             orNone(stringArgument(i, 0)), lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.authenticateAccount(); };
         }},
        {"passwordUpdatedForAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "passwordUpdatedForAccount %@ localObject %@",
                             orNone(stringArgument(i, 0)), lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.passwordUpdated(); };
         }},
        {"updateAuthorizationCredentials:token:forAccount:", 2,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             // The token is a secret: the line shows only whether one came.
             SVX_LOG_DEFAULT(kLogCategory,
                             "updateAuthorizationCredentials %@ token %s forAccount %@ localObject %@",
                             orNone(stringArgument(i, 0)), stringArgument(i, 1) ? "present" : "absent",
                             orNone(stringArgument(i, 2)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [authorizationID = stringArgument(i, 0).value_or(""),
                     token = stringArgument(i, 1).value_or("")](SVXDAccount& a, bool) {
                 a.updateAuthorizationCredentials(authorizationID, token);
             };
         }},
        {"validateProfileForAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "validateProfileForAccount %@ localObject %@",
                             orNone(stringArgument(i, 0)), lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.validateProfile(); };
         }},
        {"addAliases:toAccount:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "addAliases %@ toAccount %@ localObject %@",
                             aliasesForLog(aliasesArgument(i, 0)), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [aliases = aliasesArgument(i, 0)](SVXDAccount& a, bool) { a.addAliases(aliases); };
         }},
        {"removeAliases:fromAccount:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "removeAliases %@ toAccount %@ localObject %@",
                             aliasesForLog(aliasesArgument(i, 0)), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [aliases = aliasesArgument(i, 0)](SVXDAccount& a, bool) { a.removeAliases(aliases); };
         }},
        {"validateAliases:forAccount:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "validateAliases %@ forAccount %@ localObject %@",
                             aliasesForLog(aliasesArgument(i, 0)), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [aliases = aliasesArgument(i, 0)](SVXDAccount& a, bool) { a.validateAliases(aliases); };
         }},
        {"unvalidateAliases:forAccount:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "unvalidateAliases %@ forAccount %@ localObject %@",
                             aliasesForLog(aliasesArgument(i, 0)), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             return [aliases = aliasesArgument(i, 0)](SVXDAccount& a, bool) { a.unvalidateAliases(aliases); };
         }},
        {"registerAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "registerAccount %@ localObject %@", orNone(stringArgument(i, 0)),
                             lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.registerAccount(); };
         }},
        {"unregisterAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "unregisterAccount %@ localObject %@",
                             orNone(stringArgument(i, 0)), lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.unregisterAccount(); };
         }},
        {"_reregisterAndReidentify:account:", 1,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "_reregisterAndReidentify %@ account %@ localObject %@",
                             i.argument(0), orNone(stringArgument(i, 1)), lo);
         },
         [](const Invocation& i) -> PerAccountOperation {
             // The flag is a number (a whole real too) read as a boolean; none, and anything else,
             // reads as false.
             const Value& flag = i.argument(0);
             const bool reidentify = flag.asBool().value_or(flag.asIntegral().value_or(0) != 0);
             return [reidentify](SVXDAccount& a, bool) { a.reregisterAndReidentify(reidentify); };
         }},
        {"deactivateAndPurgeIdentifyForAccount:", 0,
         [](const Invocation& i, const LocalObjectPointer& lo) {
             SVX_LOG_DEFAULT(kLogCategory, "deactivateAndPurgeIdentifyForAccount %@ localObject %@",
                             orNone(stringArgument(i, 0)), lo);
         },
         [](const Invocation&) -> PerAccountOperation {
             return [](SVXDAccount& a, bool) { a.deactivateAndPurgeIdentify(); };
         }},
    };
    for (const Simple& request : kSimpleRequests)
        add(request.selector, [&request](SVXAccountRequestHandler& self, const Invocation& invocation,
                                         const MessageContext& context) {
            request.logLine(invocation, context.localObject().lock());
            self.performOnAccountAndLinked(stringArgument(invocation, request.uniqueIDArgument), context,
                                           callingOutLine, request.operation(invocation));
        });
}

}  // namespace svx
