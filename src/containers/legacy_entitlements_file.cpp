/*
 * Turns the legacy entitlements dictionary into a list of entries, one for each usable identifier.
 * The special dictionaries share the top level with the identifiers, so they are taken out first
 * and what remains is read as entitlements. Each entry then picks up its children and flags from
 * them by identifier. Bad values are logged or dropped and do not fail the read; only a file that
 * cannot be read gives an error.
 */
#include "containers/legacy_entitlements_file.h"

#include "containers/code_signing_mapping.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"

namespace svx::containers {

using platform::Value;

namespace {

// A special dictionary taken out of the file; an empty one when it is missing or of another kind.
Value::Dict takeSpecial(Value::Dict& file, const char* key) {
    // The key is erased even when its value is of the wrong kind. Left in, it would be read later
    // as an identifier of its own.
    Value::Dict special;
    if (auto found = file.find(key); found != file.end()) {
        if (const Value::Dict* dict = found->second.asDict()) {
            special = *dict;
        } else {
            KQM_LOG_ERROR("Ignoring the %@ of the legacy entitlements' %@", Value(found->second.kindName()),
                          std::string(key));
        }
        file.erase(found);
    }
    return special;
}

// The pointer leads into the dictionary and lasts only as long as it does; null means the
// identifier is not there.
const Value* valueFor(const Value::Dict& dict, const std::string& identifier) {
    auto found = dict.find(identifier);
    return found == dict.end() ? nullptr : &found->second;
}

}  // namespace

KqmLegacyEntitlementsFile KqmLegacyEntitlementsFile::initWithDictionary(Value::Dict file) {
    const Value::Dict children = takeSpecial(file, kKqmLegacyChildPluginBundleIDsKey);
    const Value::Dict placeholders = takeSpecial(file, kKqmLegacyPlaceholderEntitlementsKey);
    const Value::Dict registered = takeSpecial(file, kKqmLegacyEntitlementsRegisteredByCallerKey);
    KqmLegacyEntitlementsFile read;
    for (auto& [identifier, value] : file) {
        const Value::Dict* entitlements = value.asDict();
        // An entry needs both a name and a dictionary. Skipping one leaves the rest of the file
        // usable.
        if (identifier.empty() || !entitlements) {
            KQM_LOG_ERROR("Ignoring the legacy entitlements of %@: %@", identifier, Value(value.kindName()));
            continue;
        }
        Entry entry{identifier, *entitlements, std::nullopt, false, false};
        if (const Value* list = valueFor(children, identifier)) {
            // A value that is not a list leaves the children unset, which differs from an empty
            // list. For example, ["x", 3] gives just "x", and [3] gives an empty list.
            if (const Value::Array* array = list->asArray()) {
                std::vector<std::string> names;
                for (const Value& child : *array) {
                    if (const std::string* name = child.asString()) {
                        names.push_back(*name);
                    }
                }
                entry.childBundleIdentifiers = std::move(names);
            }
        }
        // Presence alone marks a placeholder: even a false value under the identifier counts.
        entry.placeholder = valueFor(placeholders, identifier) != nullptr;
        if (const Value* flag = valueFor(registered, identifier)) {
            entry.registeredByCaller = flag->asBool().value_or(false);
        }
        read.m_entries.push_back(std::move(entry));
    }
    return read;
}

platform::Result<KqmLegacyEntitlementsFile> KqmLegacyEntitlementsFile::readAtURL(
    const std::filesystem::path& url) {
    platform::Result<Value::Dict> file =
        Kqm_dictionaryWithContentsOfURL(url, kKqmMaxCodeSigningMappingFileSize);
    if (!file) {
        return file.error();
    }
    return initWithDictionary(std::move(*file));
}

}  // namespace svx::containers
