// Client request validation and the entitlement test.
//
// Entitlement maps are copied from the registry at grant time, so their values are outside input:
// every value is checked for its kind before use, and a kind we do not expect grants nothing.
#include <algorithm>
#include <exception>
#include <functional>

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";

constexpr const char* kNoEntitlementsFound = "############### No entitlements found";
constexpr const char* kServiceNotFound = "############### Service not found";
constexpr const char* kUnknownEntitlementType = "############### Unknown entitlement type";
constexpr const char* kAllowingWildcardAccess = "Allowing wildcard access";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A boolean counts as a number here: the registry writes `true`, an older one may write 1.
std::optional<bool> numberTruth(const platform::Value& value) {
    if (auto b = value.asBool(); b && value.kind() == platform::Value::Kind::Bool)
        return *b;
    if (!value.isNumber())
        return std::nullopt;
    if (auto real = value.asReal())
        return *real != 0.0;
    return std::nullopt;
}

// Whether `value` is a list naming `service`; elements of other kinds are skipped.
bool listContains(const platform::Value::Array& list, std::string_view service) {
    for (const auto& element : list) {
        const std::string* text = element.asString();
        if (text && *text == service)
            return true;
    }
    return false;
}

struct TestOutcome {
    bool result = false;
    const char* reason = nullptr;
};

TestOutcome entitlementTest(const platform::Value::Dict& map, const std::optional<std::string>& service,
                            std::string_view entitlement) {
    if (map.empty())
        return {false, kNoEntitlementsFound};
    auto it = map.find(entitlement);
    const platform::Value* value = it == map.end() ? nullptr : &it->second;
    if (value && service) {
        if (const auto* list = value->asArray()) {
            const bool found = listContains(*list, *service);
            return {found, found ? nullptr : kServiceNotFound};
        }
    }
    if (value && !equalsIgnoringCase(entitlement, kSVXRegistrationEntitlement)) {
        if (auto truth = numberTruth(*value))
            return {*truth, service ? kAllowingWildcardAccess : nullptr};
    }
    return {false, kUnknownEntitlementType};
}

// One warning goes to the daemon's log and to the transport log, both at error level: there is no
// separate warning kind, and transport logging is not switchable yet, so no third copy is written.
void writeAccessWarning(const std::string& line) {
    SVX_LOG_ERROR(kLogCategory, "%s", line);
    SVX_LOG_ERROR(kTransportLogCategory, "%s", line);
}

}  // namespace

// ----- validation -------------------------------------------------------------------------------

void SVXDaemon::validateListenerForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject,
    const std::function<void(std::size_t index)>& andPerformBlock) {
    if (m_isHardReset) {
        SVX_LOG_DEFAULT(kLogCategory, "Daemon was hard reset, ignoring incoming request");
        return;
    }
    if (!localObject) {
        SVX_LOG_ERROR(kLogCategory, "** Empty local object passed in for listener check");
        return;
    }
    std::lock_guard lock(m_listenerLock);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (m_listeners[i].localObject == localObject) {
            index = i;
            break;
        }
    }
    if (!index) {
        SVX_LOG_ERROR(kLogCategory, "No listener found for local object: %@", localObject);
        return;
    }
    if (!andPerformBlock)
        return;
    // A request's work must not take the daemon down with it, nor leave the lock held.
    try {
        andPerformBlock(*index);
    } catch (const std::exception& e) {
        SVX_LOG_ERROR(kLogCategory, "Exception performing validated listener block: %@", e.what());
    } catch (...) {
        SVX_LOG_ERROR(kLogCategory, "Exception performing validated listener block: %@", "unknown exception");
    }
}

bool SVXDaemon::validateListenerForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
    bool valid = false;
    validateListenerForLocalObject(localObject, [&](std::size_t) { valid = true; });
    return valid;
}

bool SVXDaemon::validateListenerForLocalObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject,
                                               std::string_view andCheckEntitlement) {
    return validateListenerForLocalObject(localObject, andCheckEntitlement, std::nullopt);
}

bool SVXDaemon::validateListenerForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view andCheckEntitlement,
    const std::optional<std::string>& forAccessToServiceWithIdentifier) {
    bool entitled = false;
    validateListenerForLocalObject(localObject, [&](std::size_t index) {
        entitled = clientAtIndex(index, forAccessToServiceWithIdentifier, andCheckEntitlement, true);
    });
    return entitled;
}

// ----- the entitlement test ---------------------------------------------------------------------

bool SVXDaemon::clientAtIndex(std::size_t index, const std::optional<std::string>& isEntitledToAccessService,
                              std::string_view forEntitlement, bool shouldWarn) {
    if (index >= m_listeners.size())
        return false;
    const TestOutcome outcome =
        entitlementTest(m_listeners[index].entitlements, isEntitledToAccessService, forEntitlement);
    if (shouldWarn && outcome.reason)
        logAccessWarningForClientAtIndex(index, isEntitledToAccessService, forEntitlement, outcome.reason);
    return outcome.result;
}

bool SVXDaemon::entitlementDictionary(const platform::Value::Dict& map,
                                      const std::optional<std::string>& isEntitledToAccessService,
                                      std::string_view forEntitlement, std::string_view forAccount,
                                      bool shouldWarn) {
    const TestOutcome outcome = entitlementTest(map, isEntitledToAccessService, forEntitlement);
    if (shouldWarn && outcome.reason)
        logAccessWarningForAccount(forAccount, isEntitledToAccessService, forEntitlement, map,
                                   outcome.reason);
    return outcome.result;
}

// ----- the listen filter ------------------------------------------------------------------------

bool SVXDaemon::entitlementsAllowListening(const platform::Value::Dict& entitlements,
                                           std::string_view service) {
    for (const auto& [name, value] : entitlements) {
        if (const auto* list = value.asArray()) {
            if (listContains(*list, service))
                return true;
        } else if (auto truth = numberTruth(value); truth && *truth) {
            return true;
        }
    }
    return false;
}

bool SVXDaemon::entitlementsGrantAnything(const platform::Value::Dict& entitlements) {
    for (const auto& [name, value] : entitlements) {
        if (const auto* list = value.asArray()) {
            if (std::any_of(list->begin(), list->end(),
                            [](const platform::Value& element) { return element.asString() != nullptr; }))
                return true;
        } else if (auto truth = numberTruth(value); truth && *truth) {
            return true;
        }
    }
    return false;
}

std::set<std::string> SVXDaemon::allowedListenerServices(const std::set<std::string>& requested,
                                                         const platform::Value::Dict& entitlements) {
    std::set<std::string> allowed;
    for (const auto& service : requested)
        if (entitlementsAllowListening(entitlements, service))
            allowed.insert(service);
    return allowed;
}

// ----- access warnings --------------------------------------------------------------------------

void SVXDaemon::logAccessWarningForClientAtIndex(std::size_t index,
                                                 const std::optional<std::string>& withService,
                                                 std::string_view entitlement, std::string_view logMessage) {
    if (index >= m_listeners.size())
        return;
    const SVXListenerRecord& row = m_listeners[index];
    // The daemon's own command-line and test tools hold blanket grants on purpose.
    if ((row.processName == "svxtool" || row.processName == "tremmeld") &&
        logMessage == kAllowingWildcardAccess)
        return;
    writeAccessWarning(platform::format(
        "SVX access warning: %@ for service: %@ entitlement: %@ client: %@:%@:%d entitlements: %@",
        logMessage, withService, entitlement, row.listenerID, row.processName, row.pid, row.entitlements));
}

void SVXDaemon::logAccessWarningForAccount(std::string_view account,
                                           const std::optional<std::string>& withService,
                                           std::string_view entitlement,
                                           const platform::Value::Dict& clientEntitlements,
                                           std::string_view logMessage) {
    if (logMessage == kAllowingWildcardAccess)
        return;
    writeAccessWarning(platform::format(
        "SVX access warning: %@ for service: %@ entitlement: %@ account: %@ entitlements: %@", logMessage,
        withService, entitlement, account, clientEntitlements));
}

}  // namespace svx
