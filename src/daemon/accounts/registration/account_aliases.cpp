// The account's aliases and their validation.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

}  // namespace

void SVXDAccount::validateAliases(const std::vector<std::string>& aliases) {
    // A validated alias carries status 3; the others wait for the registration center, which
    // validates what it is handed.
    std::vector<std::string> pending;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    for (const std::string& alias : aliases) {
        bool validated = false;
        if (it != m_accountInfo.end() && it->second.asArray())
            for (const platform::Value& entry : *it->second.asArray())
                if (const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString();
                    text && SVXDServiceEqualsIgnoringCase(*text, alias))
                    validated = entry[kSVXServiceDefaultsAliasStatusKey].asInt().value_or(0) == 3;
        if (!validated && !alias.empty())
            pending.push_back(alias);
    }
    if (pending.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Validating aliases %@ on account %@",
                    platform::Value(platform::Value::Array(pending.begin(), pending.end())), m_uniqueID);
}

std::vector<std::string> SVXDAccount::aliases() const {
    std::vector<std::string> result;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return result;
    for (const platform::Value& entry : *it->second.asArray()) {
        const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
        if (alias && !alias->empty())
            result.push_back(m_environment->canonicalAlias(*alias));
    }
    return result;
}

std::vector<std::string> SVXDAccount::vettedAliases() const {
    std::vector<std::string> result;
    auto it = m_accountInfo.find(kSVXServiceDefaultsVettedAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return result;
    for (const platform::Value& alias : *it->second.asArray())
        if (const std::string* text = alias.asString())
            result.push_back(*text);
    return result;
}

void SVXDAccount::addAliases(const std::vector<std::string>& aliases) {
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No aliases to add to account %@, ignoring", m_uniqueID);
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    platform::Value::Array entries;
    if (it != m_accountInfo.end() && it->second.asArray())
        entries = *it->second.asArray();
    const std::vector<std::string> existing = this->aliases();
    bool changed = false;
    for (const std::string& alias : aliases) {
        const bool known = std::any_of(existing.begin(), existing.end(), [&](const std::string& have) {
            return SVXDServiceEqualsIgnoringCase(have, m_environment->canonicalAlias(alias));
        });
        if (alias.empty() || known)
            continue;
        // A new alias is a candidate until its validation says otherwise.
        entries.push_back(platform::Value(platform::Value::Dict{
            {kSVXServiceDefaultsAliasKey, platform::Value(alias)},
            {kSVXServiceDefaultsAliasStatusKey, platform::Value(0)},
        }));
        changed = true;
    }
    if (changed)
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}}, false);
}

void SVXDAccount::removeAliases(const std::vector<std::string>& aliases) {
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No aliases to remove from account %@, ignoring", m_uniqueID);
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return;
    platform::Value::Array kept;
    for (const platform::Value& entry : *it->second.asArray()) {
        const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
        const bool removed =
            alias && std::any_of(aliases.begin(), aliases.end(), [&](const std::string& gone) {
                return SVXDServiceEqualsIgnoringCase(*alias, gone);
            });
        if (!removed)
            kept.push_back(entry);
    }
    if (kept.size() != it->second.asArray()->size())
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(kept))}}, false);
}

// Least forms until the alias validation is built.
std::int64_t SVXDAccount::validationStatusForAlias(std::string_view alias) const {
    return validationStatusForAliasInternal(alias);
}

std::int64_t SVXDAccount::validationStatusForAliasInternal(std::string_view) const {
    return 0;
}

void SVXDAccount::setValidationStatus(std::int64_t, std::int64_t, std::string_view,
                                      const std::optional<platform::Value::Dict>&, bool, bool) {}

void SVXDAccount::addAliasesInternal(const std::vector<std::string>& aliases) {
    addAliases(aliases);
}

void SVXDAccount::removeAliasesInternal(const std::vector<std::string>& aliases) {
    removeAliases(aliases);
}

void SVXDAccount::validateAliasesInternal(const std::vector<std::string>& aliases) {
    validateAliases(aliases);
}

}  // namespace svx
