/*
 * Holds one identifier's record in the code-signing map and converts it to and from the dictionary
 * stored in the map file. initWithSerializedDictionary() and serialize() mirror each other, so a
 * field added to one belongs in the other and in isEqual(). serializedValue() caches what
 * serialize() returns, and each setter drops that cache. Absent information or an absent child
 * list stays distinct from an empty one through storing, loading and comparing.
 */
#include "containers/code_signing_entry.h"

#include <cctype>

namespace svx::containers {

using platform::Value;

namespace {

bool storedFlag(const Value::Dict& stored, const char* key) {
    auto found = stored.find(key);
    return found != stored.end() && found->second.asBool().value_or(false);
}

// A value's description on one line: log lines print entries whole.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out += text[i];
            continue;
        }
        // The whitespace after a newline goes with it, so indentation and blank lines shrink to
        // one space: "{\n    a = 1;\n}" becomes "{ a = 1; }". The cast is needed because isspace()
        // is undefined for negative char values other than EOF.
        while (i + 1 < text.size() && std::isspace(static_cast<unsigned char>(text[i + 1]))) {
            ++i;
        }
        out += ' ';
    }
    return out;
}

}  // namespace

KqmCodeSigningEntry::KqmCodeSigningEntry(std::optional<Value::Dict> codeSigningInfo,
                                         KqmContainerClass dataContainerClass)
    : m_codeSigningInfo(std::move(codeSigningInfo)), m_dataContainerClass(dataContainerClass) {}

KqmCodeSigningEntry KqmCodeSigningEntry::initWithSerializedDictionary(const Value::Dict& stored) {
    KqmCodeSigningEntry entry;
    if (auto found = stored.find(kKqmCodeSigningEntryInfoKey); found != stored.end()) {
        if (const Value::Dict* info = found->second.asDict()) {
            entry.m_codeSigningInfo = *info;
        }
    }
    if (auto found = stored.find(kKqmCodeSigningEntryChildBundleIdsKey); found != stored.end()) {
        if (const Value::Array* children = found->second.asArray()) {
            std::vector<std::string> names;
            names.reserve(children->size());
            for (const Value& child : *children) {
                // A child that is not a string is skipped: ["x", 5] loads as ["x"]. An array with
                // no strings still gives a present, empty list, not an absent one.
                if (const std::string* name = child.asString()) {
                    names.push_back(*name);
                }
            }
            entry.m_childBundleIdentifiers = std::move(names);
        }
    }
    entry.m_invalid = storedFlag(stored, kKqmCodeSigningEntryInvalidKey);
    entry.m_placeholder = storedFlag(stored, kKqmCodeSigningEntryPlaceholderKey);
    entry.m_registeredByCaller = storedFlag(stored, kKqmCodeSigningEntryRegisteredByCallerKey);
    if (auto found = stored.find(kKqmCodeSigningEntryDataContainerClassKey); found != stored.end()) {
        entry.m_dataContainerClass = found->second.asUInt().value_or(0);
    }
    return entry;
}

Value::Dict KqmCodeSigningEntry::serialize() const {
    Value::Dict stored = {
        {kKqmCodeSigningEntryInvalidKey, Value(m_invalid)},
        {kKqmCodeSigningEntryPlaceholderKey, Value(m_placeholder)},
        {kKqmCodeSigningEntryRegisteredByCallerKey, Value(m_registeredByCaller)},
        {kKqmCodeSigningEntryDataContainerClassKey,
         Value(static_cast<unsigned long long>(m_dataContainerClass))},
    };
    // The optional parts are left out when absent, while the flags and the class are written even
    // at their defaults.
    if (m_codeSigningInfo) {
        stored.emplace(kKqmCodeSigningEntryInfoKey, Value(*m_codeSigningInfo));
    }
    if (m_childBundleIdentifiers) {
        Value::Array children;
        children.reserve(m_childBundleIdentifiers->size());
        for (const std::string& child : *m_childBundleIdentifiers) {
            children.emplace_back(child);
        }
        stored.emplace(kKqmCodeSigningEntryChildBundleIdsKey, Value(std::move(children)));
    }
    return stored;
}

const Value& KqmCodeSigningEntry::serializedValue() const {
    // Filled on first use inside a const method, so threads sharing an entry need a lock of their
    // own even for this call. The returned reference holds its value until a setter resets the
    // cache.
    if (!m_serialized) {
        m_serialized = Value(serialize());
    }
    return *m_serialized;
}

bool KqmCodeSigningEntry::isEqual(const KqmCodeSigningEntry& other) const {
    if (this == &other) {
        return true;
    }
    // An absent dictionary differs from an empty one; Value's equality is deep.
    const bool sameInfo =
        m_codeSigningInfo.has_value() == other.m_codeSigningInfo.has_value() &&
        (!m_codeSigningInfo || Value(*m_codeSigningInfo) == Value(*other.m_codeSigningInfo));
    // m_serialized is left out, as it is derived from the fields compared here and may be filled
    // in just one of two equal entries. Child lists compare in order.
    return sameInfo && m_childBundleIdentifiers == other.m_childBundleIdentifiers &&
           m_invalid == other.m_invalid && m_placeholder == other.m_placeholder &&
           m_registeredByCaller == other.m_registeredByCaller &&
           m_dataContainerClass == other.m_dataContainerClass;
}

// Collections hash by their count, as the platform's do: equal entries hash alike.
std::uint32_t KqmCodeSigningEntry::hash() const {
    const auto infoHash = static_cast<std::uint32_t>(m_codeSigningInfo ? m_codeSigningInfo->size() : 0);
    const auto childHash =
        static_cast<std::uint32_t>(m_childBundleIdentifiers ? m_childBundleIdentifiers->size() : 0);
    // With three information keys, one child, the placeholder flag and class 2, this gives 3 ^ 1 =
    // 2, then 2 + 4 + 16 = 22. Absent and empty collections both count 0, so unequal entries can
    // share a hash and isEqual() must decide.
    std::uint32_t hash = infoHash ^ childHash;
    hash += m_invalid ? 2 : 0;
    hash += m_placeholder ? 4 : 0;
    hash += m_registeredByCaller ? 8 : 0;
    hash += m_dataContainerClass != 0 ? 16 : 0;
    return hash;
}

std::string KqmCodeSigningEntry::description() const {
    auto flag = [](bool set) { return set ? "Y" : "N"; };
    std::string children = "(null)";
    if (m_childBundleIdentifiers) {
        children = "(";
        for (std::size_t i = 0; i < m_childBundleIdentifiers->size(); ++i) {
            children += (i ? ", " : "") + (*m_childBundleIdentifiers)[i];
        }
        children += ")";
    }
    const std::string info = m_codeSigningInfo ? oneLine(Value(*m_codeSigningInfo).description()) : "(null)";
    // The first flag is wrapped in std::string because a literal and a const char* cannot be
    // added; from there on each + joins onto a string.
    return "<KqmCodeSigningEntry invalid: " + std::string(flag(m_invalid)) +
           ", placeholder: " + flag(m_placeholder) + ", regByCaller: " + flag(m_registeredByCaller) +
           ", dataClass: " + std::to_string(m_dataContainerClass) + ", childBundles: " + children + ", " +
           info + ">";
}

}  // namespace svx::containers
