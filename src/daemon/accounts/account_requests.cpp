// What clients ask of one account (display name, user disable, login, set-up with a completion),
// and the account's reaction to identity queries that failed because of its own registration.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/text.h"
#include "platform/user_notification.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Account";
constexpr const char* kMessageServiceLogCategory = "MessageService";
constexpr double kClockWarningInterval = 3600;
constexpr const char* kStringTable = "SorvexLocalizable";

using platform::equalsIgnoringCase;

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "tel:+1555…" -> "+1555…", "mailto:a@b" -> "a@b"; other URIs as they are.
std::string idFromURI(std::string_view uri) {
    for (std::string_view prefix : {"tel:", "mailto:"})
        if (uri.size() >= prefix.size() && equalsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

enum class QueryDecision { None, ReRegister, ReIdentify, ClockWarning };

struct QueryFailure {
    std::int64_t code;
    const char* logLine;
    QueryDecision decision;
};

constexpr QueryFailure kQueryFailures[] = {
    {5000, "Query failed with %d  -  Unauthenticated, re-registering", QueryDecision::ReRegister},
    {5006, "Query failed with %d  -  Bad push token, re-registering", QueryDecision::ReRegister},
    {5029, "Query failed with %d  -  Not authorized, re-registering", QueryDecision::ReRegister},
    {5032, "Query failed with %d  -  Bad signature, re-identifying", QueryDecision::ReIdentify},
    {5033, "Query failed with %d  -  Requires new signature, re-identifying", QueryDecision::ReIdentify},
    {5034, "Query failed with %d  -  Requires new registration, re-registering", QueryDecision::ReRegister},
    {5087, "Query failed with %d  -  Warning", QueryDecision::ClockWarning},
};

// The user is told at most once an hour, for the whole process, that the clock is off.
void showClockWarningIfDue() {
    static std::mutex mutex;
    static std::optional<double> lastWarning;
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    {
        std::lock_guard lock(mutex);
        if (lastWarning && std::fabs(now - *lastWarning) <= kClockWarningInterval)
            return;
        lastWarning = now;
    }
    platform::UserNotice notice{
        .identifier = "ServerAlerts",
        .title = platform::localizedString("Quillo Failed", kStringTable,
                                           "Error title for date and time misconfiguration"),
        .message = platform::localizedString("Your Date & Time settings need to be updated.", kStringTable,
                                             "Error message body for date and time configuration"),
        .defaultButton = platform::localizedString("OK", kStringTable, "OK Button Title"),
        .alternateButton = platform::localizedString("Settings", kStringTable, "Settings Button Title"),
        .showOnLockScreen = true,
    };
    platform::UserNotificationCenter::shared().post(notice, [](platform::UserNoticeResponse response) {
        if (response == platform::UserNoticeResponse::Alternate)
            platform::openDateAndTimeSettings();
    });
}

}  // namespace

void SVXDAccount::setDisplayName(std::string_view name) {
    const std::optional<std::string> current = displayName();
    if (name.empty() || (current && equalsIgnoringCase(*current, name)))
        return;
    const std::vector<std::string> known = aliases();
    const bool isAlias = std::any_of(known.begin(), known.end(), [&](const std::string& alias) {
        return equalsIgnoringCase(alias, name);
    });
    if (!isAlias) {
        platform::Value::Array list(known.begin(), known.end());
        SVX_LOG_DEFAULT(kLogCategory,
                        "Requested display name: %@ is not part of valid account aliases: %@, ignoring!",
                        std::string(name), platform::Value(std::move(list)));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Display name changed for account: %@    %@ => %@", smallDescription(),
                    current.value_or(""), std::string(name));
    writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, platform::Value(std::string(name))}});
}

void SVXDAccount::clearDisplayName() {
    const std::optional<std::string> current = displayName();
    if (!current)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Request to clear Display Name on Account, Removing Display name %@",
                    *current);
    // The write path turns an empty string into removal.
    writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, platform::Value(std::string())}});
}

void SVXDAccount::setIsUserDisabled(bool disabled) {
    if (disabled)
        SVX_LOG_DEFAULT(kLogCategory, "Account with uniqueID %@ was disabled by user", m_uniqueID);
    writeAccountDefaults({{kSVXServiceDefaultsUserDisabled, platform::Value(disabled)}});
}

void SVXDAccount::setLoginID(std::string_view loginID) {
    const std::optional<std::string> current = this->loginID();
    if (current && equalsIgnoringCase(*current, loginID))
        return;
    if (!current && loginID.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Login ID changed for account: %@    %@ => %@, registering",
                    smallDescription(), current.value_or(""), std::string(loginID));
    if (loginID.empty()) {
        // An empty login has no value to keep; the next write drops the key.
        m_accountInfo.erase(kSVXServiceDefaultsLoginAsKey);
    } else {
        setObject(platform::Value(lowercased(loginID)), kSVXServiceDefaultsLoginAsKey);
    }
    registerAccount();
}

std::vector<std::string> SVXDAccount::storedAliasStrings() const {
    std::vector<std::string> result;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return result;
    for (const platform::Value& entry : *it->second.asArray())
        if (const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
            alias && !alias->empty())
            result.push_back(*alias);
    return result;
}

void SVXDAccount::setupAccountWithCompletionBlock(SetupHandler handler) {
    SVX_LOG_DEFAULT(kLogCategory, "setupAccountWithCompletionBlock: %@", m_uniqueID);
    m_environment->enableAccountWithUniqueID(m_uniqueID);
    const std::int64_t status = registrationStatus();
    if (status == SVXRegistrationStatusRegistered || status == SVXRegistrationStatusFailed) {
        SVX_LOG_DEFAULT(kLogCategory, "SVXDAccount status %d, calling handler: %@", static_cast<int>(status),
                        m_uniqueID);
        if (handler)
            handler(shared_from_this());
        return;
    }
    if (accountType() == SVXAccountTypeOrvaleID) {
        if (shouldAutoRegisterAllHandles() || shouldRegisterUsingVqdHandle()) {
            registerAccount();
        } else if (const std::vector<std::string> strings = storedAliasStrings(); !strings.empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "Can configure account with aliases: %@",
                            platform::Value(platform::Value::Array(strings.begin(), strings.end())));
            registerAccount();
            addAliases(strings);
            validateAliases(strings);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "* No aliases to configure, nothing to do here");
        }
    }
    if (handler) {
        SVX_LOG_DEFAULT(kLogCategory, "Storing setup handler %p  %@", static_cast<const void*>(&handler),
                        m_uniqueID);
        m_setupHandlers.push_back(std::move(handler));
    }
}

void SVXDAccount::authenticationChanged() {
    SVX_LOG_DEFAULT(kLogCategory, "authenticationChanged: %@", m_uniqueID);
}

void SVXDAccount::identityQueryCompleted(const std::optional<std::string>& fromURI,
                                         const std::optional<std::string>& service,
                                         const std::map<std::string, platform::Error>& errors) {
    if (!service || !fromURI)
        return;
    const std::string fromID = idFromURI(*fromURI);
    const std::vector<std::string> known = aliases();
    const bool isRelevant =
        *service == m_service->queryService() &&
        std::any_of(known.begin(), known.end(), [&](const std::string& alias) { return alias == fromID; });
    platform::Value::Dict errorList;
    for (const auto& [uri, error] : errors)
        errorList[uri] = platform::Value(error.description());
    SVX_LOG_DEFAULT(
        kMessageServiceLogCategory,
        "Received IDQueryCompletedWithFromURI for service %@ fromURI %@ fromID %@ isRelevant? %@  errors %@",
        *service, *fromURI, fromID, std::string(isRelevant ? "YES" : "NO"),
        platform::Value(std::move(errorList)));
    if (!isRelevant)
        return;

    bool reRegister = false;
    bool reIdentify = false;
    for (const auto& [uri, error] : errors) {
        if (reIdentify)
            break;
        if (error.domain() != platform::kVroErrorDomain ||
            !error.userInfo().contains(SVXPeerIDManagerFromIdentityUserInfoKey))
            continue;
        if (!isDeviceRegistered())
            continue;
        const auto failure =
            std::find_if(std::begin(kQueryFailures), std::end(kQueryFailures),
                         [code = error.code()](const QueryFailure& f) { return f.code == code; });
        if (failure == std::end(kQueryFailures))
            continue;
        const platform::Value code(static_cast<std::int64_t>(error.code()));
        if (auto line = platform::formatRuntime(failure->logLine, std::span<const platform::Value>(&code, 1)))
            SVX_LOG_DEFAULT(kMessageServiceLogCategory, "%@", *line);
        switch (failure->decision) {
            case QueryDecision::ReRegister:
                reRegister = true;
                break;
            case QueryDecision::ReIdentify:
                reIdentify = true;
                break;
            case QueryDecision::ClockWarning:
                showClockWarningIfDue();
                break;
            case QueryDecision::None:
                break;
        }
    }
    if (!reIdentify && !reRegister)
        return;
    std::shared_ptr<SVXDAccount> target = shared_from_this();
    if (isAdHocAccount())
        if (auto primary = primaryAccount())
            target = primary;
    if (reIdentify)
        target->reIdentify();
    else
        target->reregister();
}

}  // namespace svx
