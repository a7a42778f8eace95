// The account's aliases and their validation.
#include <algorithm>
#include <cctype>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/text.h"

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

std::vector<std::string> SVXDAccount::aliasStringsInternal() const {
    return aliases();
}

std::int64_t SVXDAccount::validationStatusForAlias(std::string_view alias) const {
    return validationStatusForAliasInternal(alias);
}

std::int64_t SVXDAccount::validationStatusForAliasInternal(std::string_view alias) const {
    const std::vector<std::string> vetted = vettedAliases();
    if (std::find(vetted.begin(), vetted.end(), alias) != vetted.end())
        return kSVXAliasValidationStatusValidated;
    if (platform::equalsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias))
        return kSVXAliasValidationStatusValidated;
    if (alias.empty())
        return kSVXAliasValidationStatusAdded;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return kSVXAliasValidationStatusAdded;
    for (const platform::Value& entry : *it->second.asArray())
        if (const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString(); text && *text == alias)
            return entry[kSVXServiceDefaultsAliasStatusKey].asInt().value_or(kSVXAliasValidationStatusAdded);
    return kSVXAliasValidationStatusAdded;
}

void SVXDAccount::setValidationStatus(std::int64_t status, std::int64_t error, std::string_view alias,
                                      const std::optional<platform::Value::Dict>& info,
                                      bool addToCurrentHandlesIfNeeded, bool forceAdd) {
    if (alias.empty())
        return;
    // The sentinel stands for the account itself: always validated.
    if (platform::equalsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias)) {
        status = kSVXAliasValidationStatusValidated;
        error = -1;
    }
    platform::Value::Array entries;
    if (auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
        it != m_accountInfo.end() && it->second.asArray())
        entries = *it->second.asArray();
    auto found = std::find_if(entries.begin(), entries.end(), [&](const platform::Value& entry) {
        const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString();
        return entry.asDict() && text && *text == alias;
    });
    const bool known = found != entries.end();
    if (!known && !(status == kSVXAliasValidationStatusValidated && addToCurrentHandlesIfNeeded) && !forceAdd)
        return;
    platform::Value::Dict entry = known ? *found->asDict() : platform::Value::Dict{};
    entry[kSVXServiceDefaultsAliasStatusKey] = platform::Value(static_cast<long long>(status));
    entry[kSVXServiceDefaultsAliasKey] = platform::Value(std::string(alias));
    if (status == kSVXAliasValidationStatusFailed && error != -1)
        entry[kSVXServiceDefaultsAliasValidationErrorCodeKey] =
            platform::Value(static_cast<long long>(error));
    else
        entry.erase(std::string(kSVXServiceDefaultsAliasValidationErrorCodeKey));
    if (known)
        *found = platform::Value(std::move(entry));
    else
        entries.push_back(platform::Value(std::move(entry)));
    platform::Value::Dict changes{{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}};
    // No info leaves the last one stored as it was.
    if (info)
        changes[kSVXServiceDefaultsAliasValidationAlertInfoKey] = platform::Value(*info);
    writeAccountDefaults(changes, false);
}

namespace {

std::string trimmedLowercase(std::string_view alias) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!alias.empty() && isSpace(alias.front()))
        alias.remove_prefix(1);
    while (!alias.empty() && isSpace(alias.back()))
        alias.remove_suffix(1);
    std::string out(alias);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

platform::Value stringsValue(const std::vector<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

}  // namespace

std::string SVXDAccount::normalizedAlias(std::string_view alias) const {
    std::string out = trimmedLowercase(alias);
    if (platform::isPhoneNumberAddress(out))
        out = m_environment->canonicalAlias(platform::stripFormattingFromAddress(out));
    return out;
}

void SVXDAccount::addAliasesInternal(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, " => Add aliases: %@", stringsValue(aliases));
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty alias, ignoring");
        return;
    }
    // The device's own number is the phone-number record's, never an alias of another account.
    std::optional<std::string> ownNumber;
    for (const auto& tracked : m_environment->trackedRegistrations())
        if (tracked && tracked->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
            ownNumber = tracked->phoneNumber();
            break;
        }
    const std::vector<std::string> current = aliasStringsInternal();
    SVX_LOG_DEFAULT(kLogCategory, "Request to add aliases: %@", stringsValue(aliases));
    SVX_LOG_DEFAULT(kLogCategory, " => Found my phone number: %@",
                    ownNumber ? platform::Value(*ownNumber) : platform::Value());
    SVX_LOG_DEFAULT(kLogCategory, " => Current aliases: %@", stringsValue(current));

    std::vector<std::string> added;
    for (const std::string& alias : aliases) {
        const std::string plain = trimmedLowercase(alias);
        if (!m_environment->supportsSMSIdentification() &&
            platform::equalsIgnoringCase(plain, kSVXServiceDefaultsSentinelAlias))
            continue;
        if (ownNumber && plain == *ownNumber)
            continue;
        if (std::find(current.begin(), current.end(), plain) != current.end())
            continue;
        const std::string normal = normalizedAlias(alias);
        if (normal.empty() || std::find(added.begin(), added.end(), normal) != added.end())
            continue;
        added.push_back(normal);
    }

    platform::Value::Array entries;
    if (auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
        it != m_accountInfo.end() && it->second.asArray())
        entries = *it->second.asArray();
    writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}}, false);
    const std::vector<std::string> vetted = vettedAliases();
    SVX_LOG_DEFAULT(kLogCategory, " => Vetted aliases: %@", stringsValue(vetted));
    for (const std::string& alias : added) {
        SVX_LOG_DEFAULT(kLogCategory, " => Adding alias: %@  (and as candidate)", alias);
        if (m_registration)
            m_registration->addCandidateEmail(alias);
        const bool isVetted = std::find(vetted.begin(), vetted.end(), alias) != vetted.end();
        setValidationStatus(isVetted ? kSVXAliasValidationStatusValidated : kSVXAliasValidationStatusAdded,
                            -1, alias, std::nullopt, true, true);
    }
}

void SVXDAccount::removeAliasesInternal(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, " => Remove aliases: %@   for: %@", stringsValue(aliases), m_uniqueID);
    std::vector<std::string> normal;
    for (const std::string& alias : aliases)
        normal.push_back(normalizedAlias(alias));
    SVX_LOG_DEFAULT(kLogCategory, "Request to remove aliases: %@", stringsValue(normal));
    if (normal.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty aliases, ignoring");
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    const bool hadAliases = it != m_accountInfo.end() && it->second.asArray();
    platform::Value::Array entries = hadAliases ? *it->second.asArray() : platform::Value::Array{};
    bool needsReregister = false;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const std::string* text = entries[i][kSVXServiceDefaultsAliasKey].asString();
        // An entry stored as it was given (a vetted alias is) is matched in its normal form too.
        if (!text || std::find(normal.begin(), normal.end(), normalizedAlias(*text)) == normal.end())
            continue;
        const std::string alias = *text;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        if (!m_registrationActive || !m_registration)
            continue;
        const auto& candidates = m_registration->candidateEmails();
        if (std::find(candidates.begin(), candidates.end(), alias) != candidates.end()) {
            m_registration->removeCandidateEmail(alias);
            SVX_LOG_DEFAULT(kLogCategory, "Removing candidate email: %@", alias);
            needsReregister = true;
        }
        const auto confirmed = m_registration->confirmedEmails();
        if (confirmed && std::find(confirmed->begin(), confirmed->end(), alias) != confirmed->end()) {
            SVX_LOG_DEFAULT(kLogCategory, "Removing confirmed email: %@", alias);
            if (isDeviceRegistered()) {
                const std::string uri = SVXBestGuessURI(alias);
                std::vector<std::string> uris = m_registration->uris();
                if (std::find(uris.begin(), uris.end(), uri) != uris.end()) {
                    SVX_LOG_DEFAULT(kLogCategory, "Alias is registered, needs re-register for: %@", alias);
                    uris.erase(std::remove(uris.begin(), uris.end(), uri), uris.end());
                    m_registration->setUris(std::move(uris));
                    needsReregister = true;
                } else {
                    SVX_LOG_DEFAULT(kLogCategory, "Alias wasn't registered, moving along: %@", alias);
                }
            }
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Email was unconfirmed, just removing: %@", alias);
        }
    }
    if (hadAliases)
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}}, false);
    if (needsReregister)
        reregisterInternal();
}

void SVXDAccount::validateAliasesInternal(const std::vector<std::string>& aliases) {
    validateAliases(aliases);
}

}  // namespace svx
