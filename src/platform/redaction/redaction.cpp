#include "platform/redaction.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/log.h"

namespace svx::platform {

namespace {

// The one list of the key names under which this system keeps, sends or receives a secret. A name
// also covers every key that ends with it word by word ("token" covers "x-vc-auth-token" and
// "accessToken"), and its run-together forms in any case ("authtoken", "PUSHTOKEN").
constexpr std::string_view kSecretKeyNames[] = {
    // Passwords and shared secrets of account records and identity-server requests.
    "Password",
    "secret",
    // Auth, push, session, vetting, pairing, access and consent tokens; "sT" is a peer message's
    // session token; "va" a profile push's auth token; the SMS registration's token.
    "token",
    "tokens",
    "AuthToken",
    "push-token",
    "push-tokens",
    "session-token",
    "session-tokens",
    "vetting-token",
    "pairing-token",
    "access-token",
    "access-tokens",
    "consent-tokens",
    "sT",
    "va",
    "kDqtPhoneNumberRegistrationTokenKey",
    // Request, body, push and SMS signatures, the key-pair signature.
    "sig",
    "signature",
    "signatures",
    "kDqtPhoneNumberRegistrationSignatureKey",
    // Identity, push, authentication and registration certificates.
    "cert",
    "certs",
    "certificate",
    // Private keys of the push and registration identities; the paired device's public keys and
    // the message-protection identity a device publishes.
    "private-key",
    "EncryptionKey",
    "EncryptionClassAKey",
    "EncryptionClassCKey",
    "public-message-identity-key",
    // A device's private data.
    "private-data",
    "private-device-data",
    // The registration server's receipt of a device's certificate submission.
    "receipt",
};

// Deep enough for any record we write; a deeper hostile value is cut rather than recursed into.
constexpr int kMaxDepth = 64;

bool isUpper(char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

bool isLower(char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0;
}

// `key` in lower-case words: "x-auth-sig-0" is x, auth, sig; "EncryptionClassAKey" is
// encryption, class, a, key.
std::vector<std::string> words(std::string_view key) {
    std::vector<std::string> out;
    std::string word;
    const auto flush = [&] {
        if (!word.empty())
            out.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            flush();
            continue;
        }
        // A capital starts a word after a small letter, and ends a run of capitals when a small
        // letter follows it ("UUIDKey" is uuid, key).
        if (isUpper(c) && i > 0 &&
            (isLower(key[i - 1]) || (isUpper(key[i - 1]) && i + 1 < key.size() && isLower(key[i + 1]))))
            flush();
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    flush();
    if (out.size() > 1 && std::all_of(out.back().begin(), out.back().end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; }))
        out.pop_back();
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += word;
    return out;
}

// How many values a log copy holds: a document may stand for a million (a hostile reply, say),
// and a line that long helps nobody.
constexpr std::size_t kMaxLoggedValues = 2000;
constexpr const char* kNotShownText = "(more not shown)";

Value redacted(const Value& value, std::string_view redactedText, std::size_t longestShownData, int depth,
               std::size_t& budget) {
    if (budget > 0)
        --budget;
    if (const Value::Data* data = value.asData())
        return data->size() > longestShownData ? Value(format("<%zu bytes>", data->size())) : value;
    if (const Value::Dict* dict = value.asDict()) {
        if (depth >= kMaxDepth)
            return Value(std::string(redactedText));
        Value::Dict out;
        for (const auto& [key, entry] : *dict) {
            if (budget == 0) {
                out.emplace("...", Value(kNotShownText));
                break;
            }
            out.emplace(key, isSecretKey(key)
                                 ? Value(std::string(redactedText))
                                 : redacted(entry, redactedText, longestShownData, depth + 1, budget));
        }
        return Value(std::move(out));
    }
    if (const Value::Array* array = value.asArray()) {
        if (depth >= kMaxDepth)
            return Value(std::string(redactedText));
        Value::Array out;
        out.reserve(std::min(array->size(), budget + 1));
        for (const Value& entry : *array) {
            if (budget == 0) {
                out.push_back(Value(kNotShownText));
                break;
            }
            out.push_back(redacted(entry, redactedText, longestShownData, depth + 1, budget));
        }
        return Value(std::move(out));
    }
    return value;
}

}  // namespace

bool isSecretKey(std::string_view key) {
    static const std::vector<std::vector<std::string>>* const names = [] {
        auto* out = new std::vector<std::vector<std::string>>();
        for (std::string_view name : kSecretKeyNames)
            out->push_back(words(name));
        return out;
    }();
    const std::vector<std::string> keyWords = words(key);
    const std::string joinedKey = joined(keyWords);
    return std::any_of(names->begin(), names->end(), [&](const std::vector<std::string>& nameWords) {
        return (nameWords.size() <= keyWords.size() &&
                std::equal(nameWords.rbegin(), nameWords.rend(), keyWords.rbegin())) ||
               joined(nameWords) == joinedKey;
    });
}

Value redactedForLog(const Value& value, std::size_t longestShownData) {
    return redactedForLog(value, kRedactedText, longestShownData);
}

Value redactedForLog(const Value& value, std::string_view redactedText, std::size_t longestShownData) {
    std::size_t budget = kMaxLoggedValues;
    return redacted(value, redactedText, longestShownData, 0, budget);
}

Value redactedForLog(const Value::Dict& dict, std::size_t longestShownData) {
    return redactedForLog(Value(dict), longestShownData);
}

std::string redactedURIForLog(std::string_view uri) {
    const auto sameLetter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // A destination naming one of the account's own devices ("self-token:") carries a token too.
    for (const std::string_view prefix : {std::string_view("token:"), std::string_view("self-token:")}) {
        if (uri.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), uri.begin(), sameLetter))
            continue;
        const std::string_view rest = uri.substr(prefix.size());
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        return std::string(prefix) + "<" + std::to_string(slash / 2) + " bytes>" +
               std::string(rest.substr(slash));
    }
    return std::string(uri);
}

Value redactedURIKeysForLog(const Value::Dict& map) {
    Value::Dict shown;
    for (const auto& [uri, value] : map) {
        const std::string redacted = redactedURIForLog(uri);
        std::string key = redacted;
        for (int n = 2; shown.count(key); ++n)
            key = redacted + " (" + std::to_string(n) + ")";
        shown.emplace(std::move(key), value);
    }
    return Value(std::move(shown));
}

namespace {

Value identifierAndSize(std::string_view identifier, std::size_t entries) {
    return Value(format("%s (%zu %s)", identifier, entries, entries == 1 ? "entry" : "entries"));
}

}  // namespace

Value recordForLog(const Value& record, std::string_view identifier) {
    if (Log::isEnabled(LogLevel::Debug))
        return redactedForLog(record);
    const std::size_t entries = record.asDict()    ? record.asDict()->size()
                                : record.asArray() ? record.asArray()->size()
                                                   : 1;
    return identifierAndSize(identifier, entries);
}

Value destinationsForLog(const Value::Dict& map, std::string_view identifierKey) {
    if (Log::isEnabled(LogLevel::Debug))
        return redactedURIKeysForLog(map);
    std::string identifiers;
    for (const auto& [uri, entry] : map) {
        if (const std::string* identifier = entry[identifierKey].asString()) {
            if (!identifiers.empty())
                identifiers += ", ";
            identifiers += *identifier;
        }
    }
    return identifierAndSize(identifiers, map.size());
}

Value urisForLog(const std::vector<std::string>& uris) {
    if (Log::isEnabled(LogLevel::Debug))
        return redactedURIsForLog(uris);
    std::string shown;
    for (const std::string& uri : uris)
        shown += (shown.empty() ? "" : ", ") + redactedURIForLog(uri);
    return identifierAndSize(shown, uris.size());
}

Value namesForLog(const Value& list) {
    if (Log::isEnabled(LogLevel::Debug))
        return redactedForLog(list);
    const Value::Array* entries = list.asArray();
    if (!entries)
        return redactedForLog(list);
    std::string shown;
    for (const Value& entry : *entries)
        if (const std::string* name = entry.asString())
            shown += (shown.empty() ? "" : ", ") + *name;
    return identifierAndSize(shown, entries->size());
}

std::string redactedTokenForLog(const std::optional<Value::Data>& token) {
    return token ? "<" + std::to_string(token->size()) + " bytes>" : std::string("(null)");
}

}  // namespace svx::platform
