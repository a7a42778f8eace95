// How accounts of different services are tied together: ad-hoc, linked and super accounts. Nothing
// is cached; every answer reads the records, the service definitions and the registry as they are.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"

namespace svx {

namespace {

// The one push topic whose phone-number and Orvale-ID accounts take local (type 2) ad-hoc services.
constexpr const char* kLocalAdHocPushTopic = "com.orvale.private.zelkin.pavrolin";
constexpr std::uint32_t kLocalAdHocServiceType = 2;

}  // namespace

bool SVXDAccount::matchesAccount(const SVXDAccount& other) const {
    const std::int64_t type = accountType();
    switch (type) {
        case SVXAccountTypePhoneNumber:
        case SVXAccountTypeLocal:
            return other.accountType() == type;
        case SVXAccountTypeOrvaleID: {
            if (other.accountType() != type)
                return false;
            const std::optional<std::string> mine = loginID();
            const std::optional<std::string> theirs = other.loginID();
            // A missing login and an empty one are both empty.
            const bool bothEmpty = (!mine || mine->empty()) && (!theirs || theirs->empty());
            return mine == theirs || bothEmpty;  // exact: logins differing in case are not the same
        }
        default:
            return false;
    }
}

std::vector<std::shared_ptr<SVXDAccount>> SVXDAccount::matchingAccountsOnService(
    const SVXDService& service) const {
    std::vector<std::shared_ptr<SVXDAccount>> result;
    for (std::shared_ptr<SVXDAccount>& account : m_environment->accountsOnService(service))
        if (account && matchesAccount(*account))
            result.push_back(std::move(account));
    return result;
}

std::optional<std::vector<std::shared_ptr<SVXDAccount>>> SVXDAccount::adHocAccounts() const {
    const std::optional<SVXDService::ServiceList> services = m_service->adHocServices();
    if (!services)
        return std::nullopt;
    const std::int64_t type = accountType();
    const bool identifiedAccount = type == SVXAccountTypePhoneNumber || type == SVXAccountTypeOrvaleID;
    std::vector<std::shared_ptr<SVXDAccount>> result;
    for (const std::shared_ptr<SVXDService>& service : *services) {
        if (!service)
            continue;
        if (identifiedAccount && service->adHocServiceType() == kLocalAdHocServiceType &&
            !(SVXDServiceEqualsIgnoringCase(service->pushTopic(), kLocalAdHocPushTopic) &&
              m_environment->isLocalSetupEnabled()))
            continue;
        auto matching = matchingAccountsOnService(*service);
        result.insert(result.end(), matching.begin(), matching.end());
    }
    return result;
}

std::optional<std::vector<std::shared_ptr<SVXDAccount>>> SVXDAccount::linkedAccounts() const {
    const std::optional<SVXDService::ServiceList> services = m_service->linkedServices();
    if (!services)
        return std::nullopt;
    std::vector<std::shared_ptr<SVXDAccount>> result;
    for (const std::shared_ptr<SVXDService>& service : *services) {
        if (!service)
            continue;
        auto matching = matchingAccountsOnService(*service);
        result.insert(result.end(), matching.begin(), matching.end());
    }
    return result;
}

std::vector<std::shared_ptr<SVXDAccount>> SVXDAccount::accountAndAdHocAccounts() const {
    std::vector<std::shared_ptr<SVXDAccount>> result{
        std::const_pointer_cast<SVXDAccount>(weak_from_this().lock())};
    if (auto adHoc = adHocAccounts())
        result.insert(result.end(), adHoc->begin(), adHoc->end());
    return result;
}

std::shared_ptr<SVXDAccount> SVXDAccount::superAccount() const {
    const std::optional<std::string> topic = m_service->superService();
    if (!topic || topic->empty())
        return nullptr;
    const std::shared_ptr<SVXDService> service = m_environment->serviceWithPushTopic(*topic);
    return service ? m_environment->accountOnService(*service, accountType()) : nullptr;
}

}  // namespace svx
