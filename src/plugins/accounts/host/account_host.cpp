#include "plugins/accounts/host/account_host.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "client/daemon_connection.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/queue.h"

namespace svx {

namespace {

using platform::StoredAccount;
using platform::Value;

constexpr const char* kLogCategory = "AccountPluginHost";
// How long the daemon may take to confirm what the plug-in sent.
constexpr double kDaemonWait = 10.0;
// The setup assistant's delegate reports its completion this long after the response (or never).
constexpr double kSetupCompletionDelay = 1.0;

std::optional<StoredAccount> accountFromCall(const Value& value) {
    const Value::Dict* map = value.asDict();
    if (!map)
        return std::nullopt;
    StoredAccount account;
    if (const std::string* identifier = value["Identifier"].asString())
        account.identifier = *identifier;
    if (const std::string* type = value["AccountType"].asString())
        account.accountTypeIdentifier = *type;
    if (const std::string* username = value["Username"].asString())
        account.username = *username;
    if (const Value::Dict* properties = value["Properties"].asDict())
        account.properties = *properties;
    return account;
}

const Value::Dict& dictOrEmpty(const Value& value) {
    static const Value::Dict empty;
    return value.asDict() ? *value.asDict() : empty;
}

}  // namespace

void SVXAccountHost::finish(int status, const std::function<void(int)>& done, bool confirmationRequired) {
    // Whichever comes first: the daemon's confirmation, or the end of the wait.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finishOnce = [this, once, status, done, confirmationRequired](bool handled) {
        if (once->exchange(true))
            return;
        if (handled) {
            done(status);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "The daemon did not confirm the requests of this call");
        if (!confirmationRequired) {
            done(status);
            return;
        }
        // What the plug-in sent may never have reached the daemon (a refused grant, a daemon gone).
        platform::Queue::main().async([this, done] {
            m_output("failure: The daemon did not confirm the account update");
            done(1);
        });
    };
    SVXDaemonConnection::sharedInstance().waitUntilHandled(finishOnce);
    platform::Queue::main().asyncAfter(kDaemonWait, [finishOnce] { finishOnce(false); });
}

void SVXAccountHost::run(const Value::Dict& call, std::function<void(int status)> done) {
    const Value request(call);
    const std::string* selector = request["call"].asString();
    auto& principal = m_plugin.principal;
    auto worker = [this, done](int status, bool confirmationRequired = false) {
        platform::Queue::main().async(
            [this, status, done, confirmationRequired] { finish(status, done, confirmationRequired); });
    };
    if (!selector) {
        SVX_LOG_ERROR(kLogCategory, "The call names no operation");
        done(2);
        return;
    }
    if (*selector == "didReceiveAuthenticationResponseParameters:accountStore:completion:" &&
        principal.authenticationDelegate) {
        principal.authenticationDelegate->didReceiveAuthenticationResponseParameters(
            dictOrEmpty(request["parameters"]), m_store,
            [this, worker, done](const std::optional<platform::Error>& failure) {
                platform::Queue::main().async([this, worker, done, failure] {
                    if (failure) {
                        SVX_LOG_ERROR(kLogCategory, "The plug-in's call failed: %@", *failure);
                        m_output("completion: failure: " + failure->description());
                        done(1);
                        return;
                    }
                    m_output("completion");
                    worker(0, true);
                });
            });
        return;
    }
    if (*selector == "account:didChangeWithType:inStore:oldAccount:" && principal.accountNotificationPlugin) {
        auto changeType = request["changeType"].asInt();
        if (!changeType) {
            SVX_LOG_ERROR(kLogCategory, "The change has no type");
            done(2);
            return;
        }
        principal.accountNotificationPlugin->account(accountFromCall(request["account"]), *changeType,
                                                     m_store, accountFromCall(request["oldAccount"]));
        principal.accountNotificationPlugin->finishPendingWork();
        worker(0);
        return;
    }
    if (*selector == "accountSetupRequestParameters" && principal.setupAssistantDelegateService) {
        auto bytes = platform::plist::encodeXML(
            Value(principal.setupAssistantDelegateService->accountSetupRequestParameters()));
        m_output(bytes ? *bytes : std::string());
        done(0);
        return;
    }
    if (*selector == "completeSetupWithResponseParameters:handler:" &&
        principal.setupAssistantDelegateService) {
        auto service = principal.setupAssistantDelegateService;
        service->completeSetupWithResponseParameters(
            dictOrEmpty(request["parameters"]), [this](bool success, const std::optional<platform::Error>&) {
                m_output(success ? "completion: success" : "completion: failure");
            });
        if (auto failAfter = request["failAfter"].asReal())
            platform::Queue::main().asyncAfter(*failAfter, [service] { service->setupOperationFailed(); });
        // The handler runs after the delay or never: the call is over once the delay has passed.
        platform::Queue::main().asyncAfter(kSetupCompletionDelay, [worker] { worker(0); });
        return;
    }
    SVX_LOG_ERROR(kLogCategory, "%@ does not implement %@", principal.className, *selector);
    done(2);
}

}  // namespace svx
