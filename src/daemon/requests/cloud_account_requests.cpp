// The cloud account's requests: its sign-in, update and sign-out (and the test sign-in and
// sign-out), which the registry carries out, and the one-time set-up after a data migration,
// which runs the account set-up request for each cloud-based service.
//
// Signing the cloud account in or out changes the device's own account for every client, so
// being connected is not enough: the caller must hold an entitlement that only the account
// plug-ins are granted. Passwords and tokens go to the registry, which hands them to the password
// manager; no line here shows more than whether one was given.
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/account_request_handler.h"
#include "platform/log.h"
#include "platform/service_definitions.h"
#include "platform/text.h"
#include "platform/value.h"

namespace svx {

namespace {

using platform::Value;
using platform::qlm::Invocation;
using platform::qlm::MessageContext;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";

std::optional<std::string_view> stringArgument(const Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::string stringOrEmpty(const Invocation& invocation, std::size_t index) {
    return std::string(stringArgument(invocation, index).value_or(""));
}

const Value::Dict& dictOrEmpty(const Value& value) {
    static const Value::Dict empty;
    const Value::Dict* dict = value.asDict();
    return dict ? *dict : empty;
}

// The account status as the integer the registry compares: a client may send it as any number.
// Anything else, and a number out of range, counts as absent.
std::optional<std::int64_t> accountStatusArgument(const Value& value) {
    if (auto number = value.asInt())
        return number;
    if (auto flag = value.asBool())
        return *flag ? 1 : 0;
    if (auto real = value.asReal(); real && std::isfinite(*real) && *real > -9.2e18 && *real < 9.2e18)
        return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

// "NubraService" is written as a boolean or a number; anything else counts as absent.
bool isNubraService(const Value::Dict& definition) {
    const auto found = definition.find(SVXServicePropertyNubraService);
    if (found == definition.end())
        return false;
    if (auto flag = found->second.asBool())
        return *flag;
    if (auto number = found->second.asReal())
        return *number != 0;
    return false;
}

std::string identifierOf(const Value::Dict& definition) {
    const auto found = definition.find(SVXServicePropertyIdentifier);
    const std::string* text = found == definition.end() ? nullptr : found->second.asString();
    return text ? *text : std::string();
}

// A list naming at least one service: the only form in which the registration entitlement is
// ever granted.
bool namesSomeService(const Value::Dict& entitlements) {
    const auto found = entitlements.find(kSVXRegistrationEntitlement);
    const Value::Array* services = found == entitlements.end() ? nullptr : found->second.asArray();
    if (!services)
        return false;
    for (const auto& service : *services)
        if (service.asString())
            return true;
    return false;
}

}  // namespace

void SVXAccountRequestHandler::addCloudAccountRequests() {
    add("nubraSignInWithUserName:authToken:password:accountInfo:accountStatus:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.nubraSignIn(invocation, context);
        });
    add("nubraUpdateForUserName:accountInfo:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.nubraUpdate(invocation, context);
        });
    add("nubraSignOut", [](SVXAccountRequestHandler& self, const Invocation&, const MessageContext& context) {
        self.nubraSignOut(context);
    });
    add("nubraSignInHackWithUserName:password:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.nubraSignInHack(invocation, context);
        });
    add("nubraSignOutHack", [](SVXAccountRequestHandler& self, const Invocation&,
                               const MessageContext& context) { self.nubraSignOutHack(context); });
    add("svxnubraSignInDataMigratorForID:",
        [](SVXAccountRequestHandler& self, const Invocation& invocation, const MessageContext& context) {
            self.nubraSignInDataMigrator(invocation, context);
        });
}

bool SVXAccountRequestHandler::mayChangeNubraAccount(const MessageContext& messageContext) {
    // The test without a service writes the access warning of a refusal.
    return m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                   kSVXNubraAccountEntitlement);
}

void SVXAccountRequestHandler::nubraSignIn(const Invocation& invocation,
                                           const MessageContext& messageContext) {
    const std::string userName = stringOrEmpty(invocation, 0);
    SVX_LOG_DEFAULT(kLogCategory, "NubraSignInWithUserName %@ localObject %@", userName,
                    messageContext.description());
    if (!mayChangeNubraAccount(messageContext))
        return;
    m_accounts().NubraSignInWithUserName(userName, stringArgument(invocation, 1),
                                         stringArgument(invocation, 2), dictOrEmpty(invocation.argument(3)),
                                         accountStatusArgument(invocation.argument(4)));
}

void SVXAccountRequestHandler::nubraUpdate(const Invocation& invocation,
                                           const MessageContext& messageContext) {
    const std::string userName = stringOrEmpty(invocation, 0);
    SVX_LOG_DEFAULT(kLogCategory, "NubraUpdateForUserName %@ localObject %@", userName,
                    messageContext.description());
    if (!mayChangeNubraAccount(messageContext))
        return;
    m_accounts().NubraUpdateForUserName(userName, dictOrEmpty(invocation.argument(1)));
}

void SVXAccountRequestHandler::nubraSignOut(const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "NubraSignOut %@", messageContext.description());
    if (!mayChangeNubraAccount(messageContext))
        return;
    m_accounts().NubraSignOut();
}

void SVXAccountRequestHandler::nubraSignInHack(const Invocation& invocation,
                                               const MessageContext& messageContext) {
    const std::string userName = stringOrEmpty(invocation, 0);
    const auto password = stringArgument(invocation, 1);
    SVX_LOG_DEFAULT(kLogCategory, "Nubra sign in hack with userName %@ and password %@ localObject %@",
                    userName, password ? "YES" : "NO", messageContext.description());
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXNubraSignInHackEntitlement))
        return;
    m_accounts().NubraSignInHackWithUserName(userName, password);
}

void SVXAccountRequestHandler::nubraSignOutHack(const MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "Nubra sign out hack with localObject %@", messageContext.description());
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXNubraSignInHackEntitlement))
        return;
    m_accounts().NubraSignOutHack();
}

bool SVXAccountRequestHandler::mayRunDataMigratorSetup(const MessageContext& messageContext) {
    // A test of the registration entitlement without a service never passes, so the gate is a
    // grant for some service: each set-up it starts checks the caller for its own service.
    bool entitled = false;
    m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(), [&](std::size_t index) {
        const Value::Dict& entitlements = m_daemon.listenerRecords()[index].entitlements;
        entitled = namesSomeService(entitlements);
        if (!entitled)
            m_daemon.logAccessWarningForClientAtIndex(index, std::nullopt, kSVXRegistrationEntitlement,
                                                      entitlements.empty()
                                                          ? "############### No entitlements found"
                                                          : "############### Unknown entitlement type");
    });
    return entitled;
}

void SVXAccountRequestHandler::setupCloudServiceAccount(const std::string& loginID,
                                                        const std::string& serviceName,
                                                        const MessageContext& messageContext) {
    if (m_cloudServiceSetup) {
        m_cloudServiceSetup(loginID, serviceName, messageContext);
        return;
    }
    // The set-up request as a client would send it: an Orvale-ID account, nothing else given.
    auto invocation = platform::qlm::Invocation::make(
        SVXDaemonProtocol(), kSetupSelector,
        {Value(loginID), serviceName.empty() ? Value() : Value(serviceName),
         Value(static_cast<long long>(SVXAccountTypeOrvaleID)), Value(), Value(), Value(), Value()});
    if (!invocation) {
        SVX_LOG_ERROR(kLogCategory, "Cannot set up service %@: %@", serviceName, invocation.error());
        return;
    }
    handleRequest(invocation.value(), messageContext);
}

void SVXAccountRequestHandler::nubraSignInDataMigrator(const Invocation& invocation,
                                                       const MessageContext& messageContext) {
    const std::string orvaleID = stringOrEmpty(invocation, 0);
    SVX_LOG_DEFAULT(kLogCategory, "svxNubraSignInDataMigratorForID %@ localObject %@", orvaleID,
                    messageContext.description());
    if (!mayRunDataMigratorSetup(messageContext))
        return;

    SVXDAccountController& accounts = m_accounts();
    for (const auto& definition : platform::SVXServiceDictionaries()) {
        const std::string identifier = identifierOf(definition);
        const bool nubraService = isNubraService(definition);
        SVX_LOG_DEFAULT(kLogCategory, "Found service plist: %@", Value(definition));
        SVX_LOG_DEFAULT(kLogCategory, "Setting up service: %@", identifier);
        SVX_LOG_DEFAULT(kLogCategory, "  Nubra Service: %@", nubraService ? "YES" : "NO");
        if (!nubraService)
            continue;

        // Asked afresh for each service: an earlier set-up may have made this one's account as a
        // linked account.
        bool haveAccount = false;
        const std::set<std::string, std::less<>> enabled = accounts.enabledAccounts();
        for (const auto& uniqueID : enabled) {
            const auto account = accounts.accountWithUniqueID(uniqueID);
            if (account && account->accountType() == SVXAccountTypeOrvaleID && account->service() &&
                platform::equalsIgnoringCase(account->service()->identifier(), identifier)) {
                haveAccount = true;
                break;
            }
        }
        if (haveAccount) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We already have an enabled Orvale ID based account for this service, skipping");
            continue;
        }
        setupCloudServiceAccount(orvaleID, identifier, messageContext);
    }
}

}  // namespace svx
