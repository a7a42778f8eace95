#include "platform/account_store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/text.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "AccountStore";
constexpr const char* kTypesKey = "AccountTypes";
constexpr const char* kIdentifierKey = "Identifier";
constexpr const char* kAccountsKey = "Accounts";
constexpr const char* kUsernameKey = "Username";
constexpr const char* kPropertiesKey = "Properties";
constexpr const char* kAuthenticatedKey = "Authenticated";
constexpr const char* kTokenKey = "token";
constexpr const char* kPasswordKey = "password";

// The device's types: the store knows them whatever its file holds.
constexpr const char* kDeviceTypes[] = {XqcAccountTypeIdentifierOrvaleAccount,
                                        XqcAccountTypeIdentifierSorvex};

std::optional<StoredAccount> accountFromValue(const Value& value) {
    const std::string* identifier = value[kIdentifierKey].asString();
    if (!identifier || identifier->empty())
        return std::nullopt;
    StoredAccount account;
    account.identifier = *identifier;
    if (const std::string* username = value[kUsernameKey].asString())
        account.username = *username;
    if (const Value::Dict* properties = value[kPropertiesKey].asDict())
        account.properties = *properties;
    account.authenticated = value[kAuthenticatedKey].asBool().value_or(false);
    return account;
}

Value valueFromAccount(const StoredAccount& account) {
    return Value(Value::Dict{{kIdentifierKey, Value(account.identifier)},
                             {kUsernameKey, Value(account.username)},
                             {kPropertiesKey, Value(account.properties)},
                             {kAuthenticatedKey, Value(account.authenticated)}});
}

// The types of a decoded file; none when it is not a store file at all.
std::optional<std::vector<std::pair<std::string, std::vector<StoredAccount>>>> typesFromValue(
    const Value& root) {
    const Value::Array* types = root[kTypesKey].asArray();
    if (!types)
        return std::nullopt;
    std::vector<std::pair<std::string, std::vector<StoredAccount>>> out;
    for (const Value& type : *types) {
        const std::string* identifier = type[kIdentifierKey].asString();
        if (!identifier || identifier->empty() || std::any_of(out.begin(), out.end(), [&](const auto& entry) {
                return entry.first == *identifier;
            }))
            continue;
        std::vector<StoredAccount> accounts;
        if (const Value::Array* entries = type[kAccountsKey].asArray()) {
            for (const Value& entry : *entries) {
                auto account = accountFromValue(entry);
                if (account)
                    account->accountTypeIdentifier = *identifier;
                if (account && std::none_of(accounts.begin(), accounts.end(), [&](const StoredAccount& a) {
                        return a.identifier == account->identifier;
                    }))
                    accounts.push_back(std::move(*account));
            }
        }
        out.emplace_back(*identifier, std::move(accounts));
    }
    return out;
}

}  // namespace

bool StoredAccount::boolProperty(std::string_view name) const {
    auto it = properties.find(name);
    if (it == properties.end())
        return false;
    if (auto flag = it->second.asBool())
        return *flag;
    if (auto number = it->second.asReal())
        return *number != 0;
    return false;
}

std::optional<std::string> StoredAccount::stringProperty(std::string_view name) const {
    auto it = properties.find(name);
    if (it == properties.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

std::string StoredAccount::description() const {
    return format("<Account %@ username: %@>", identifier, username);
}

AccountStore::AccountStore(std::filesystem::path file, CredentialStore* credentials)
    : m_file(std::move(file)), m_credentials(credentials) {}

AccountStore::AccountStore(FollowRoots) : m_followRoots(true) {}

AccountStore& AccountStore::shared() {
    static AccountStore* store = new AccountStore(FollowRoots{});
    return *store;
}

std::optional<std::filesystem::path> AccountStore::fileLocked() const {
    if (m_file)
        return m_file;
    if (!m_followRoots)
        return std::nullopt;
    auto path = Roots::devicePath(kAccountStoreDevicePath);
    return path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
}

CredentialStore& AccountStore::credentials() const {
    return m_credentials ? *m_credentials : CredentialStore::shared();
}

AccountStore::Types AccountStore::loadLocked() const {
    const auto file = fileLocked();
    if (!file)
        return m_types;
    Types types;
    auto bytes = files::readFile(*file, kMaxAccountStoreSize);
    if (bytes) {
        auto decoded = plist::decode(*bytes);
        auto parsed = decoded ? typesFromValue(*decoded) : std::nullopt;
        if (parsed)
            types = std::move(*parsed);
        else
            SVX_LOG_ERROR(kLogCategory, "The account store %@ is damaged; reading it as empty",
                          file->string());
    } else if (bytes.error().code() != ENOENT) {
        SVX_LOG_ERROR(kLogCategory, "Cannot read the account store: %@", bytes.error());
    }
    for (const char* type : kDeviceTypes)
        if (std::none_of(types.begin(), types.end(),
                         [type](const auto& entry) { return entry.first == type; }))
            types.emplace_back(type, std::vector<StoredAccount>{});
    return types;
}

Result<void> AccountStore::storeLocked(const Types& types) {
    const auto file = fileLocked();
    if (!file) {
        m_types = types;
        return {};
    }
    // A file that does not read as a store is kept for whoever looks into it, not overwritten.
    if (auto bytes = files::readFile(*file, kMaxAccountStoreSize); bytes || bytes.error().code() != ENOENT) {
        auto decoded = bytes ? plist::decode(*bytes) : Result<Value>(bytes.error());
        if (!decoded || !typesFromValue(*decoded)) {
            std::filesystem::path aside = *file;
            aside += ".damaged";
            std::error_code error;
            std::filesystem::rename(*file, aside, error);
            SVX_LOG_ERROR(kLogCategory, "Moved the damaged account store aside to %@ (%@)", aside.string(),
                          error ? error.message() : std::string("done"));
        }
    }
    Value::Array entries;
    for (const auto& [type, accounts] : types) {
        Value::Array list;
        for (const auto& account : accounts)
            list.push_back(valueFromAccount(account));
        entries.push_back(
            Value(Value::Dict{{kIdentifierKey, Value(type)}, {kAccountsKey, Value(std::move(list))}}));
    }
    auto bytes = plist::encodeBinary(Value(Value::Dict{{kTypesKey, Value(std::move(entries))}}));
    if (!bytes)
        return bytes.error();
    return files::writeAtomically(*file, *bytes, 0600);
}

bool AccountStore::hasAccountType(std::string_view typeIdentifier) const {
    return accountsWithAccountType(typeIdentifier).has_value();
}

std::optional<std::vector<StoredAccount>> AccountStore::accountsWithAccountType(
    std::string_view typeIdentifier) const {
    std::lock_guard lock(m_mutex);
    for (auto& [type, accounts] : loadLocked()) {
        if (type != typeIdentifier)
            continue;
        for (auto& account : accounts)
            account.accountTypeIdentifier = type;
        return std::move(accounts);
    }
    return std::nullopt;
}

std::vector<StoredAccount> AccountStore::accountsWithAccountType(std::string_view typeIdentifier,
                                                                 std::string_view orvaleID) const {
    std::vector<StoredAccount> matching;
    for (auto& account : accountsWithAccountType(typeIdentifier).value_or(std::vector<StoredAccount>{})) {
        const auto original = account.stringProperty(kXqcAccountPropertyOriginalUsername);
        if (equalsIgnoringCase(account.username, orvaleID) ||
            (original && equalsIgnoringCase(*original, orvaleID)))
            matching.push_back(std::move(account));
    }
    return matching;
}

std::optional<XqcAccountCredential> AccountStore::credentialForAccount(const StoredAccount& account) const {
    if (account.identifier.empty())
        return std::nullopt;
    auto bytes = credentials().copyItem(kAccountCredentialService, account.identifier);
    if (!bytes)
        return std::nullopt;
    auto decoded = plist::decode(*bytes);
    if (!decoded || !decoded->asDict()) {
        SVX_LOG_ERROR(kLogCategory, "The credential of account %@ does not read", account.identifier);
        return std::nullopt;
    }
    XqcAccountCredential credential;
    if (const std::string* token = (*decoded)[kTokenKey].asString())
        credential.token = *token;
    if (const std::string* password = (*decoded)[kPasswordKey].asString())
        credential.password = *password;
    return credential;
}

Result<void> AccountStore::saveAccount(std::string_view typeIdentifier, StoredAccount account) {
    if (typeIdentifier.empty())
        return Error::withDescription(files::kFileErrorDomain, EINVAL, "An account type has a name");
    if (account.identifier.empty())
        account.identifier = UUID::random().string();
    if (account.credential) {
        Value::Dict secret;
        if (account.credential->token)
            secret[kTokenKey] = Value(*account.credential->token);
        if (account.credential->password)
            secret[kPasswordKey] = Value(*account.credential->password);
        auto bytes = plist::encodeBinary(Value(std::move(secret)));
        if (!bytes)
            return bytes.error();
        if (auto stored = credentials().setItem(kAccountCredentialService, account.identifier, *bytes);
            !stored)
            return stored.error();
        account.credential.reset();
    }
    std::lock_guard lock(m_mutex);
    Types types = loadLocked();
    auto type = std::find_if(types.begin(), types.end(),
                             [&](const auto& entry) { return entry.first == typeIdentifier; });
    if (type == types.end())
        type = types.emplace(types.end(), std::string(typeIdentifier), std::vector<StoredAccount>{});
    auto existing = std::find_if(type->second.begin(), type->second.end(),
                                 [&](const StoredAccount& a) { return a.identifier == account.identifier; });
    if (existing != type->second.end())
        *existing = std::move(account);
    else
        type->second.push_back(std::move(account));
    return storeLocked(types);
}

void AccountStore::saveAccount(std::string_view typeIdentifier, StoredAccount account,
                               const SaveCompletion& completion) {
    auto saved = saveAccount(typeIdentifier, std::move(account));
    if (completion)
        completion(static_cast<bool>(saved), saved ? std::nullopt : std::optional<Error>(saved.error()));
}

Result<void> AccountStore::removeAccount(std::string_view typeIdentifier, std::string_view identifier) {
    if (auto removed = credentials().removeItem(kAccountCredentialService, identifier); !removed)
        return removed.error();
    std::lock_guard lock(m_mutex);
    Types types = loadLocked();
    for (auto& [type, accounts] : types)
        if (type == typeIdentifier)
            std::erase_if(accounts,
                          [identifier](const StoredAccount& a) { return a.identifier == identifier; });
    return storeLocked(types);
}

void AccountStore::setAccounts(std::string typeIdentifier, std::vector<StoredAccount> accounts) {
    std::lock_guard lock(m_mutex);
    Types types = loadLocked();
    auto type = std::find_if(types.begin(), types.end(),
                             [&](const auto& entry) { return entry.first == typeIdentifier; });
    if (type != types.end())
        type->second = std::move(accounts);
    else
        types.emplace_back(std::move(typeIdentifier), std::move(accounts));
    if (auto stored = storeLocked(types); !stored)
        SVX_LOG_ERROR(kLogCategory, "Cannot write the account store: %@", stored.error());
}

void AccountStore::removeAccountType(std::string_view typeIdentifier) {
    std::lock_guard lock(m_mutex);
    Types types = loadLocked();
    std::erase_if(types, [typeIdentifier](const auto& entry) { return entry.first == typeIdentifier; });
    if (auto stored = storeLocked(types); !stored)
        SVX_LOG_ERROR(kLogCategory, "Cannot write the account store: %@", stored.error());
}

}  // namespace svx::platform
