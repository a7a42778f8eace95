// What the code-signing map keeps for one identifier: the code-signing information the installer
// (or the caller itself) registered, the identifiers of its child bundles, three state flags and
// the class of its data container. Entries are compared to decide whether the map file must be
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/core/container_class.h"
#include "platform/value.h"

namespace svx::containers {

// Keys of an entry's stored form inside the map file.
inline constexpr const char* kKqmCodeSigningEntryInfoKey = "CodeSigningInfo";
inline constexpr const char* kKqmCodeSigningEntryChildBundleIdsKey = "ChildBundleIds";
inline constexpr const char* kKqmCodeSigningEntryInvalidKey = "Invalid";
inline constexpr const char* kKqmCodeSigningEntryPlaceholderKey = "Placeholder";
inline constexpr const char* kKqmCodeSigningEntryRegisteredByCallerKey = "RegisteredByCaller";
inline constexpr const char* kKqmCodeSigningEntryDataContainerClassKey = "DataContainerClass";

class KqmCodeSigningEntry {
  public:
    // The empty entry: the map's "nothing stored".
    KqmCodeSigningEntry() = default;
    KqmCodeSigningEntry(std::optional<platform::Value::Dict> codeSigningInfo,
                        KqmContainerClass dataContainerClass);
    // Reads the stored form. The file is only as trustworthy as its directory: a value of the wrong
    // kind reads as missing (a child list keeps only its strings), never as something else.
    static KqmCodeSigningEntry initWithSerializedDictionary(const platform::Value::Dict& stored);
    platform::Value::Dict serialize() const;
    // The stored form as one value, kept until a setter changes the entry: a map rewrites every
    // entry at each change, and almost all of them are as they were.
    const platform::Value& serializedValue() const;

    const std::optional<platform::Value::Dict>& codeSigningInfo() const { return m_codeSigningInfo; }
    void setCodeSigningInfo(std::optional<platform::Value::Dict> info) {
        m_codeSigningInfo = std::move(info);
        m_serialized.reset();
    }
    const std::optional<std::vector<std::string>>& childBundleIdentifiers() const {
        return m_childBundleIdentifiers;
    }
    void setChildBundleIdentifiers(std::optional<std::vector<std::string>> children) {
        m_childBundleIdentifiers = std::move(children);
        m_serialized.reset();
    }
    bool isInvalid() const { return m_invalid; }
    void setInvalid(bool invalid) {
        m_invalid = invalid;
        m_serialized.reset();
    }
    bool isPlaceholder() const { return m_placeholder; }
    void setPlaceholder(bool placeholder) {
        m_placeholder = placeholder;
        m_serialized.reset();
    }
    bool isRegisteredByCaller() const { return m_registeredByCaller; }
    void setRegisteredByCaller(bool registered) {
        m_registeredByCaller = registered;
        m_serialized.reset();
    }
    KqmContainerClass dataContainerClass() const { return m_dataContainerClass; }
    void setDataContainerClass(KqmContainerClass containerClass) {
        m_dataContainerClass = containerClass;
        m_serialized.reset();
    }

    bool isEqual(const KqmCodeSigningEntry& other) const;
    friend bool operator==(const KqmCodeSigningEntry& a, const KqmCodeSigningEntry& b) {
        return a.isEqual(b);
    }
    std::uint32_t hash() const;
    // One line: "<KqmCodeSigningEntry invalid: N, placeholder: N, regByCaller: N, dataClass: 2,
    // childBundles: (null), {…}>".
    std::string description() const;

  private:
    std::optional<platform::Value::Dict> m_codeSigningInfo;
    std::optional<std::vector<std::string>> m_childBundleIdentifiers;
    bool m_invalid = false;
    bool m_placeholder = false;
    bool m_registeredByCaller = false;
    KqmContainerClass m_dataContainerClass = 0;
    mutable std::optional<platform::Value> m_serialized;
};

}  // namespace svx::containers
