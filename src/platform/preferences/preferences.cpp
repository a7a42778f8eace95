#include "platform/preferences.h"

#include <cstdio>
#include <string>

#include "platform/log.h"

namespace svx::platform {

namespace {

// A domain name as it may appear in a message: it can be long and hold any byte.
std::string printableDomain(std::string_view domain) {
    constexpr std::size_t kShown = 64;
    std::string out;
    for (std::size_t i = 0; i < domain.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(domain[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (domain.size() > kShown) {
        out += "...";
    }
    return out;
}

// Equal with the same kinds throughout: storing 1.0 over 1 is a change even though the numbers are
// equal.
bool identical(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    if (const Value::Array* aa = a.asArray()) {
        const Value::Array& ba = *b.asArray();
        if (aa->size() != ba.size()) {
            return false;
        }
        for (std::size_t i = 0; i < aa->size(); ++i) {
            if (!identical((*aa)[i], ba[i])) {
                return false;
            }
        }
        return true;
    }
    if (const Value::Dict* ad = a.asDict()) {
        const Value::Dict& bd = *b.asDict();
        if (ad->size() != bd.size()) {
            return false;
        }
        for (auto ai = ad->begin(), bi = bd.begin(); ai != ad->end(); ++ai, ++bi) {
            if (ai->first != bi->first || !identical(ai->second, bi->second)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

struct SharedState {
    std::mutex mutex;
    std::shared_ptr<Preferences> replacement;
};

SharedState& sharedState() {
    static SharedState* s = new SharedState;  // lives to the end of the process
    return *s;
}

}  // namespace

Result<void> Preferences::validateDomain(std::string_view domain) {
    auto refuse = [&](const char* why) {
        return Error::withDescription(
            kPreferencesErrorDomain, kPreferencesErrorInvalidDomain,
            "Invalid preferences domain \"" + printableDomain(domain) + "\": " + why);
    };
    if (domain.empty()) {
        return refuse("empty");
    }
    if (domain.size() > kPreferencesMaxDomainLength) {
        return refuse("too long");
    }
    if (domain.front() == '.') {
        return refuse("starts with '.'");
    }
    if (domain.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return refuse("contains '/', '\\' or NUL");
    }
    return {};
}

Value Preferences::copyValue(std::string_view key, std::string_view domain) {
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return Value();
    }
    return readableContents(domain)[key];
}

std::vector<std::string> Preferences::copyKeyList(std::string_view domain) {
    std::vector<std::string> keys;
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return keys;
    }
    Value all = readableContents(domain);
    for (const auto& [key, value] : *all.asDict()) {
        keys.push_back(key);
    }
    return keys;
}

Value::Dict Preferences::copyMultiple(const std::vector<std::string>& keys, std::string_view domain) {
    Value::Dict found;
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return found;
    }
    Value all = readableContents(domain);
    const Value::Dict& dict = *all.asDict();
    for (const std::string& key : keys) {
        if (auto it = dict.find(key); it != dict.end()) {
            found.emplace(key, it->second);
        }
    }
    return found;
}

Result<Value::Dict> Preferences::copyDomain(std::string_view domain) {
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return valid.error();
    }
    auto all = contents(domain);
    if (!all) {
        return all.error();
    }
    return *all->asDict();
}

Value Preferences::readableContents(std::string_view domain) {
    auto all = contents(domain);
    return all ? std::move(all).value() : Value(Value::Dict{});
}

Result<void> Preferences::setValue(std::string_view key, const Value& value, std::string_view domain) {
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return valid;
    }
    if (value.isNull()) {
        return change(domain, {}, {std::string(key)});
    }
    return change(domain, {{std::string(key), value}}, {});
}

Result<void> Preferences::setMultiple(const Value::Dict& toSet, const std::vector<std::string>& toRemove,
                                      std::string_view domain) {
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return valid;
    }
    return change(domain, toSet, toRemove);
}

Result<void> Preferences::synchronize(std::string_view domain) {
    if (auto valid = validateDomain(domain); !valid) {
        logInvalidDomain(valid.error());
        return valid;
    }
    dropCache(domain);
    return {};
}

bool Preferences::apply(Value::Dict& dict, const Value::Dict& toSet,
                        const std::vector<std::string>& toRemove) {
    bool changed = false;
    for (const auto& [key, value] : toSet) {
        auto it = dict.find(key);
        if (value.isNull()) {
            if (it != dict.end()) {
                dict.erase(it);
                changed = true;
            }
        } else if (it == dict.end()) {
            dict.emplace(key, value);
            changed = true;
        } else if (!identical(it->second, value)) {
            it->second = value;
            changed = true;
        }
    }
    for (const std::string& key : toRemove) {
        changed |= dict.erase(key) > 0;
    }
    return changed;
}

void Preferences::logInvalidDomain(const Error& error) {
    SVX_LOG_ERROR("Preferences", "%s", error.localizedDescription());
}

Preferences& Preferences::shared() {
    static FilePreferences* const standard = new FilePreferences();  // lives to the end of the process
    SharedState& s = sharedState();
    std::lock_guard lock(s.mutex);
    if (s.replacement) {
        return *s.replacement;
    }
    return *standard;
}

void Preferences::setSharedForTesting(std::shared_ptr<Preferences> preferences) {
    SharedState& s = sharedState();
    std::lock_guard lock(s.mutex);
    s.replacement = std::move(preferences);
}

// In memory.

Result<Value> InMemoryPreferences::contents(std::string_view domain) {
    std::lock_guard lock(m_mutex);
    auto it = m_domains.find(domain);
    return it == m_domains.end() ? Value(Value::Dict{}) : Value(it->second);
}

Result<void> InMemoryPreferences::change(std::string_view domain, const Value::Dict& toSet,
                                         const std::vector<std::string>& toRemove) {
    std::lock_guard lock(m_mutex);
    auto it = m_domains.find(domain);
    if (it == m_domains.end()) {
        it = m_domains.emplace(std::string(domain), Value::Dict{}).first;
    }
    apply(it->second, toSet, toRemove);
    return {};
}

}  // namespace svx::platform
