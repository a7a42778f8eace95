#include "client/known_accounts.h"

#include <algorithm>
#include <utility>

#include "protocol/account_info_keys.h"

namespace svx {

namespace {

using platform::Value;

std::optional<SVXAccount> accountFrom(const Value& info) {
    const std::string* uniqueID = info[kSVXServiceDefaultsUniqueIDKey].asString();
    if (!uniqueID || uniqueID->empty() || !info.asDict())
        return std::nullopt;
    return SVXAccount{.uniqueID = *uniqueID,
                      .accountType = info[kSVXServiceDefaultsAccountTypeKey].asIntegral().value_or(-1),
                      .accountInfo = *info.asDict()};
}

std::vector<std::string> stringsOf(const Value& list) {
    std::vector<std::string> strings;
    if (const Value::Array* items = list.asArray())
        for (const Value& item : *items)
            if (const std::string* text = item.asString(); text && !text->empty())
                if (std::find(strings.begin(), strings.end(), *text) == strings.end())
                    strings.push_back(*text);
    return strings;
}

void noteChanged(std::vector<std::string>& changed, const std::string& service) {
    if (std::find(changed.begin(), changed.end(), service) == changed.end())
        changed.push_back(service);
}

}  // namespace

SVXKnownAccounts& SVXKnownAccounts::shared() {
    static auto* const accounts = new SVXKnownAccounts();
    return *accounts;
}

bool SVXKnownAccounts::hasSetupInfo() const {
    std::lock_guard lock(m_mutex);
    return m_hasSetupInfo;
}

std::vector<std::string> SVXKnownAccounts::enabledAccounts(const std::string& service) const {
    std::lock_guard lock(m_mutex);
    auto it = m_services.find(service);
    return it == m_services.end() ? std::vector<std::string>{} : it->second.enabled;
}

std::vector<SVXAccount> SVXKnownAccounts::accounts(const std::string& service) const {
    std::lock_guard lock(m_mutex);
    auto it = m_services.find(service);
    return it == m_services.end() ? std::vector<SVXAccount>{} : it->second.accounts;
}

std::vector<std::string> SVXKnownAccounts::apply(const platform::qlm::Invocation& callback) {
    const std::string& selector = callback.selector();
    std::vector<std::string> changed;
    std::lock_guard lock(m_mutex);
    if (selector == "setupCompleteWithInfo:") {
        setupComplete(callback.argument(0), changed);
    } else if (selector == "accountAdded:" || selector == "accountUpdated:") {
        store(callback.argument(0), std::nullopt, changed);
    } else if (selector == "account:accountInfoChanged:") {
        if (const std::string* uniqueID = callback.argument(0).asString())
            store(callback.argument(1), *uniqueID, changed);
    } else if (selector == "accountRemoved:") {
        remove(callback.argument(0), changed);
    } else if (selector == "accountEnabled:onService:" || selector == "accountDisabled:onService:") {
        const std::string* uniqueID = callback.argument(0).asString();
        const std::string* service = callback.argument(1).asString();
        if (!uniqueID || uniqueID->empty() || !service || service->empty())
            return changed;
        std::vector<std::string>& enabled = m_services[*service].enabled;
        const bool wasEnabled = std::find(enabled.begin(), enabled.end(), *uniqueID) != enabled.end();
        const bool enable = selector == "accountEnabled:onService:";
        if (wasEnabled == enable)
            return changed;
        if (enable)
            enabled.push_back(*uniqueID);
        else
            std::erase(enabled, *uniqueID);
        noteChanged(changed, *service);
    } else if (selector == "accountsChanged:forTopic:") {
        const Value::Array* infos = callback.argument(0).asArray();
        const std::string* topic = callback.argument(1).asString();
        if (infos && topic && !topic->empty())
            replaceAll(*topic, *infos, changed);
    }
    return changed;
}

void SVXKnownAccounts::setupComplete(const Value& info, std::vector<std::string>& changed) {
    m_hasSetupInfo = true;
    // Each connection's information covers every service the process is entitled to: what it
    // names replaces what an earlier one said.
    if (const Value::Dict* services = info["serviceInfo"].asDict())
        for (const auto& [service, infos] : *services) {
            Service& known = m_services[service];
            known.accounts.clear();
            if (const Value::Array* entries = infos.asArray())
                for (const Value& entry : *entries)
                    if (auto account = accountFrom(entry))
                        known.accounts.push_back(std::move(*account));
            noteChanged(changed, service);
        }
    if (const Value::Dict* enabled = info["enabledAccountsInfo"].asDict())
        for (const auto& [service, ids] : *enabled) {
            m_services[service].enabled = stringsOf(ids);
            noteChanged(changed, service);
        }
}

std::optional<std::string> SVXKnownAccounts::serviceOf(const Value& info, const std::string& uniqueID) const {
    if (const std::string* service = info[kSVXServiceDefaultsServiceNameKey].asString();
        service && !service->empty())
        return *service;
    for (const auto& [service, known] : m_services)
        for (const SVXAccount& account : known.accounts)
            if (account.uniqueID == uniqueID)
                return service;
    return std::nullopt;
}

bool SVXKnownAccounts::store(const Value& info, const std::optional<std::string>& uniqueIDGiven,
                             std::vector<std::string>& changed) {
    std::optional<SVXAccount> account = accountFrom(info);
    if (!account)
        return false;
    // The broadcast names the account the information is about.
    if (uniqueIDGiven && *uniqueIDGiven != account->uniqueID)
        return false;
    const std::optional<std::string> service = serviceOf(info, account->uniqueID);
    if (!service)
        return false;
    std::vector<SVXAccount>& accounts = m_services[*service].accounts;
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const SVXAccount& known) { return known.uniqueID == account->uniqueID; });
    if (it == accounts.end())
        accounts.push_back(std::move(*account));
    else
        *it = std::move(*account);
    noteChanged(changed, *service);
    return true;
}

bool SVXKnownAccounts::remove(const Value& info, std::vector<std::string>& changed) {
    const std::string* uniqueID = info[kSVXServiceDefaultsUniqueIDKey].asString();
    if (!uniqueID)
        return false;
    const std::optional<std::string> service = serviceOf(info, *uniqueID);
    if (!service)
        return false;
    auto it = m_services.find(*service);
    if (it == m_services.end())
        return false;
    const std::size_t before = it->second.accounts.size() + it->second.enabled.size();
    std::erase_if(it->second.accounts,
                  [&](const SVXAccount& account) { return account.uniqueID == *uniqueID; });
    std::erase(it->second.enabled, *uniqueID);
    if (before == it->second.accounts.size() + it->second.enabled.size())
        return false;
    noteChanged(changed, *service);
    return true;
}

void SVXKnownAccounts::replaceAll(const std::string& service, const Value::Array& infos,
                                  std::vector<std::string>& changed) {
    Service& known = m_services[service];
    known.accounts.clear();
    for (const Value& entry : infos)
        if (auto account = accountFrom(entry))
            known.accounts.push_back(std::move(*account));
    // An account the daemon no longer lists is enabled no more.
    std::erase_if(known.enabled, [&](const std::string& uniqueID) {
        return std::none_of(known.accounts.begin(), known.accounts.end(),
                            [&](const SVXAccount& account) { return account.uniqueID == uniqueID; });
    });
    noteChanged(changed, service);
}

}  // namespace svx
