// The registry's fan-out over the accounts' other devices: fetches of the lists, identity queries
// for the accounts' own URIs, the certificate of a URI and whether a sender is the default paired
// device of an account.
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

// A list that expires within this many seconds is fetched again now.
constexpr double kDependentListExpiryMargin = 1.0;

// The destination that names the default paired device (the accounts do not reach delivery's
// constant).
constexpr const char* kDefaultPairedDeviceDestination = "SVXDefaultPairedDevice";

}  // namespace

bool SVXDAccountController::isEligibleForDependentRequests(const SVXDAccount& account) {
    return !account.isAdHocAccount() && account.isEnabled() && account.isRegistered();
}

void SVXDAccountController::issueDependentIDQueries() {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot) {
        if (!isEligibleForDependentRequests(*account))
            continue;
        std::string fromURI;
        if (auto handle = account->vqdHandle(); handle && !handle->empty())
            fromURI = *handle;
        else if (auto login = account->loginID(); login && !login->empty())
            fromURI = SVXBestGuessURI(*login);
        const std::vector<std::string> uris = account->uris();
        const auto& registration = account->registration();
        const platform::Value::Data identity =
            registration ? registration->registrationCert() : platform::Value::Data{};
        const std::string& service = account->service()->identifier();
        if (fromURI.empty() || uris.empty() || identity.empty() || service.empty())
            continue;
        if (m_collaborators.startIdentityQuery)
            m_collaborators.startIdentityQuery(uris, identity, fromURI, service);
    }
}

void SVXDAccountController::issueGetDependentRequest() {
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot)
        if (isEligibleForDependentRequests(*account))
            account->issueDependantCheck();
}

void SVXDAccountController::updateExpiredDependent() {
    const AccountList snapshot = accounts();
    const platform::Date now = platform::Clock::now();
    for (const auto& account : snapshot) {
        if (!isEligibleForDependentRequests(*account) || !account->registration())
            continue;
        const auto& expiry = account->registration()->dependantRegistrationsTTL();
        if (!expiry)
            continue;
        if (expiry->secondsSinceReferenceDate - now.secondsSinceReferenceDate < kDependentListExpiryMargin)
            account->issueDependantCheck();
    }
}

void SVXDAccountController::issueGetDependentRequestForAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (account && isEligibleForDependentRequests(*account))
        account->issueDependantCheck();
}

void SVXDAccountController::issueGetDependentAndGetHandlesRequest() {
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot) {
        if (!isEligibleForDependentRequests(*account))
            continue;
        account->issueDependantCheck();
        account->updateHandles(true);
    }
}

std::optional<platform::Value::Data> SVXDAccountController::deviceCertificateForService(
    std::string_view serviceName, std::string_view uri) {
    auto account = accountWithServiceNameAliasURI(serviceName, uri);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find account (service %@)  (uri: %@)",
                        std::string(serviceName), std::string(uri));
        return std::nullopt;
    }
    auto registration = account->primaryRegistration();
    if (!registration || registration->registrationCert().empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find device certificate (service: %@)  (uri: %@)",
                        std::string(serviceName), std::string(uri));
        return std::nullopt;
    }
    return registration->registrationCert();
}

// ----- default paired device of a sender ---------------------------------------------------

bool SVXDAccountController::defaultPairedDeviceMatchesFromID(std::string_view fromID,
                                                             std::string_view accountUniqueID,
                                                             std::string_view serviceName) const {
    // The service name only tells the log lines of different services apart.
    const std::string category = "DefaultPairedDevice-" + std::string(serviceName);
    // Clients name the paired device by the destination sentinel; the local link by its unique ID.
    if (equalsIgnoringCase(fromID, kDefaultPairedDeviceDestination) ||
        equalsIgnoringCase(fromID, SVXDeviceDefaultPairedDeviceUniqueID)) {
        SVX_LOG_DEBUG(category.c_str(), "Found default paired ID");
        return true;
    }
    const platform::Value::Data fromToken =
        SVXStripPotentialTokenURI(fromID).value_or(platform::Value::Data{});
    std::string fromDeviceUniqueID;
    if (fromID.starts_with(kSVXDeviceIDPrefix))
        fromDeviceUniqueID = SVXStripJqzIDPrefix(fromID);
    if (fromToken.empty() && fromDeviceUniqueID.empty()) {
        SVX_LOG_DEBUG(category.c_str(), "Did not find fromToken or FromDeviceUniqueID in %@",
                      platform::redactedURIForLog(fromID));
        return false;
    }
    auto account = accountWithUniqueID(accountUniqueID);
    if (!account) {
        SVX_LOG_DEBUG(category.c_str(), "Did not find an account with that ID");
        return false;
    }
    auto registration = account->defaultPairedDependentRegistration();
    if (!registration) {
        SVX_LOG_DEBUG(category.c_str(), "Did not find a default paired device on this account %@",
                      account->smallDescription());
        return false;
    }
    const platform::Value entry(*registration);
    if (const auto* token = entry[SVXDevicePropertyPushToken].asData();
        !fromToken.empty() && token && *token == fromToken) {
        SVX_LOG_DEBUG(category.c_str(), "This is the default paired device");
        return true;
    }
    if (const auto* override = entry[SVXDevicePropertyIdentifierOverride].asString();
        !fromDeviceUniqueID.empty() && override && equalsIgnoringCase(fromDeviceUniqueID, *override)) {
        SVX_LOG_DEBUG(category.c_str(), "This is the default paired device");
        return true;
    }
    SVX_LOG_DEBUG(category.c_str(), "This is not the default paired device");
    return false;
}

bool SVXDAccountController::isDefaultPairedDeviceFromID(std::string_view fromID,
                                                        std::string_view accountUniqueID,
                                                        std::string_view serviceName) {
    return sharedInstance().defaultPairedDeviceMatchesFromID(fromID, accountUniqueID, serviceName);
}

}  // namespace svx
