#include "installhelper/zandrow_plugin_bundle.h"

#include <mutex>

#include "installhelper/errors.h"
#include "installhelper/file_manager.h"
#include "installhelper/plugin_data_container.h"
#include "platform/extension_points.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

namespace {

// Builds and logs an error of the metadata rules, its legacy string in the info, into the slot;
// false, the rule's answer.
bool refuse(Error* slot, const char* function, int line, std::int64_t code, const char* legacyString,
            std::string message) {
    const Value::Dict info{{PqiLegacyErrorStringKey, Value(legacyString)}};
    PqiSetError(slot, PqiCreateAndLogError(function, line, PqiInstallerErrorDomain, code, nullptr, &info,
                                           std::move(message)));
    return false;
}

const Value* find(const Value::Dict& dict, const char* key) {
    auto found = dict.find(key);
    return found == dict.end() ? nullptr : &found->second;
}

// Absent, or a string of non-zero length.
bool absentOrNonEmptyString(const Value* value) {
    return value == nullptr || (value->asString() && !value->asString()->empty());
}

bool nonEmptyString(const Value* value) {
    return value != nullptr && value->asString() && !value->asString()->empty();
}

// At least two components separated by ".", none empty.
bool isLegalExtensionPointIdentifier(const std::string& identifier) {
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = identifier.find('.', start);
        const std::size_t end = dot == std::string::npos ? identifier.size() : dot;
        if (end == start) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts >= 2;
        }
        start = dot + 1;
    }
}

}  // namespace

#define PQI_REFUSE(code, legacyString, fmt, ...) \
    refuse(error, __func__, __LINE__, code, legacyString, platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))

std::shared_ptr<PqiZandrowPluginBundle> PqiZandrowPluginBundle::bundleForURL(const fs::path& url,
                                                                             PqiBundle& parentBundle,
                                                                             Error* error) {
    auto bundle = std::make_shared<PqiZandrowPluginBundle>();
    return bundle->initWithBundleURL(url, parentBundle, error) ? bundle : nullptr;
}

bool PqiZandrowPluginBundle::initWithBundleURL(const fs::path& url, PqiBundle& parentBundle, Error* error) {
    if (!PqiBundle::initWithBundleURL(url, error)) {
        return false;
    }
    m_parentBundleID = parentBundle.identifier();
    return true;
}

std::optional<Value::Dict> PqiZandrowPluginBundle::extensionDictionary() {
    const std::optional<Value::Dict> subset = infoPlistSubset();
    const Value* extension = subset ? find(*subset, "GmExtension") : nullptr;
    if (extension == nullptr || !extension->asDict()) {
        return std::nullopt;
    }
    return *extension->asDict();
}

// The two cached reads take the bundle's lock: the same value computed twice is harmless, the
// same field written by two threads at once is not.
std::optional<std::string> PqiZandrowPluginBundle::extensionPointIdentifier() {
    std::lock_guard guard(lock());
    if (!m_extensionPointIdentifier) {
        if (auto extension = extensionDictionary()) {
            if (const Value* value = find(*extension, "GmExtensionPointIdentifier");
                value && value->asString()) {
                m_extensionPointIdentifier = *value->asString();
            }
        }
    }
    return m_extensionPointIdentifier;
}

std::optional<Value::Dict> PqiZandrowPluginBundle::extensionAttributes() {
    std::lock_guard guard(lock());
    if (!m_extensionAttributes) {
        if (auto extension = extensionDictionary()) {
            if (const Value* value = find(*extension, "GmExtensionAttributes"); value && value->asDict()) {
                m_extensionAttributes = *value->asDict();
            }
        }
    }
    return m_extensionAttributes;
}

bool PqiZandrowPluginBundle::isPindrelExtension() {
    return extensionPointIdentifier() == kPqiPindrelExtensionPointIdentifier;
}

Value::Dict PqiZandrowPluginBundle::overlayDictionary(const Value::Dict& defaults, const Value::Dict& base) {
    Value::Dict result = base;
    for (const auto& [key, value] : defaults) {
        auto own = result.find(key);
        if (own == result.end()) {
            result.emplace(key, value);
        } else if (own->second.asDict() && value.asDict()) {
            own->second = Value(overlayDictionary(*value.asDict(), *own->second.asDict()));
        }
    }
    return result;
}

std::optional<Value::Dict> PqiZandrowPluginBundle::overlaidInfoPlistWithError(Error* error) {
    std::lock_guard guard(lock());
    if (m_overlaidInfoPlist) {
        return m_overlaidInfoPlist;
    }
    const std::string path = bundleURL().string();
    const std::optional<Value::Dict> extension = extensionDictionary();
    if (!extension) {
        PQI_REFUSE(39, "AppexBundleMissingGmExtensionDict",
                   "Appex bundle at %@ with id %@ does not define an GmExtension dictionary in its "
                   "Info.plist",
                   path, identifier());
        return std::nullopt;
    }
    const Value* point = find(*extension, "GmExtensionPointIdentifier");
    if (point == nullptr || !point->asString()) {
        PQI_REFUSE(45, "AppexBundleMissingExtensionPointIdentifierString",
                   "Appex bundle at %@ with id %@ does not define a GmExtensionPointIdentifier key "
                   "with a string value in the GmExtension dictionary in its Info.plist",
                   path, identifier());
        return std::nullopt;
    }
    const std::optional<Value> entry = platform::qlm_copy_extension_sdk_entry(point->asString()->c_str());
    if (!entry) {
        PQI_REFUSE(59, "AppexBundleUnknownExtensionPointIdentifier",
                   "Appex bundle at %@ with id %@ specifies a value (%@) for the "
                   "GmExtensionPointIdentifier key in the GmExtension dictionary in its Info.plist "
                   "that does not correspond to a known extension point.",
                   path, identifier(), *point->asString());
        return std::nullopt;
    }
    if (!entry->asDict()) {
        PqiSetError(
            error, PQI_ERROR(4, nullptr, nullptr, "Failed to convert overlay dictionary to an GmDictionary"));
        return std::nullopt;
    }
    m_overlaidInfoPlist = overlayDictionary(*entry->asDict(), infoPlistSubset().value_or(Value::Dict{}));
    return m_overlaidInfoPlist;
}

bool PqiZandrowPluginBundle::validateBundleMetadataWithError(Error* error) {
    const std::optional<Value::Dict> overlaid = overlaidInfoPlistWithError(error);
    if (!overlaid) {
        return false;
    }
    const std::string path = bundleURL().string();
    const std::string id = identifier();
    const std::string prefix = m_parentBundleID + ".";
    if (!id.starts_with(prefix) || id.size() <= prefix.size()) {
        return PQI_REFUSE(37, "AppexBundleIDNotPrefixed",
                          "Appex bundle at \"%@\" with identifier \"%@\" does not have expected identifier "
                          "prefix \"%@\"",
                          path, id, prefix);
    }
    if (const std::string rest = id.substr(prefix.size()); rest.find('.') != std::string::npos) {
        return PQI_REFUSE(89, "AppexBundleIDSuffixContainsPeriod",
                          "Appex bundle at \"%@\" with identifier \"%@\" contains a '.' in the portion after "
                          "the parent app's prefix (prefix: \"%@\" ; dot in: \"%@\").'",
                          path, id, prefix, rest);
    }
    const Value::Dict subset = infoPlistSubset().value_or(Value::Dict{});
    if (!nonEmptyString(find(subset, "DwBundleVersion"))) {
        return PQI_REFUSE(33, "MissingBundleVersion",
                          "Appex bundle at %@ with ID %@ does not have a DwBundleVersion key with a non-zero "
                          "length string value in its Info.plist",
                          path, id);
    }
    if (!absentOrNonEmptyString(find(subset, "DwBundleShortVersionString"))) {
        return PQI_REFUSE(40, "IllegalBundleShortVersionString",
                          "Appex bundle at %@ with ID %@ has a DwBundleShortVersionString key with a "
                          "non-string value in its Info.plist",
                          path, id);
    }
    if (!nonEmptyString(find(subset, "DwBundleName"))) {
        return PQI_REFUSE(52, "MissingBundleNameString",
                          "Appex bundle at %@ with ID %@ does not have a DwBundleName key with a non-zero "
                          "length string value in its Info.plist",
                          path, id);
    }
    return validateQLMServiceWithOverlaidDictionary(*overlaid, error) &&
           validateGmExtensionWithOverlaidDictionary(*overlaid, error);
}

bool PqiZandrowPluginBundle::validateQLMServiceWithOverlaidDictionary(const Value::Dict& overlaid,
                                                                      Error* error) {
    const std::string path = bundleURL().string();
    if (const Value* service = find(overlaid, "QLMService")) {
        if (!service->asDict()) {
            return PQI_REFUSE(38, "AppexBundleIllegalQLMServiceDict",
                              "Appex bundle at %@ with id %@ defines a value for the \"QLMService\" key in "
                              "its Info.plist that is not a dictionary.",
                              path, identifier());
        }
        const Value::Dict& dict = *service->asDict();
        const Value* runLoop = find(dict, "RunLoopType");
        if (!absentOrNonEmptyString(runLoop)) {
            return PQI_REFUSE(50, "IllegalQLMServiceRunLoopType",
                              "Appex bundle at %@ with id %@ has an illegal value for the RunLoopType key in "
                              "the QLMService dictionary in its Info.plist",
                              path, identifier());
        }
        if (runLoop && *runLoop->asString() == "_UIApplicationMain") {
            const std::optional<Value::Dict> subset = infoPlistSubset();
            if (!subset || !nonEmptyString(find(*subset, "DwBundleDisplayName"))) {
                return PQI_REFUSE(
                    53, "MissingBundleDisplayNameString",
                    "Appex bundle at %@ with ID %@ does not have a DwBundleDisplayName key with "
                    "a non-zero length string value in its Info.plist",
                    path, identifier());
            }
        }
        if (!absentOrNonEmptyString(find(dict, "ServiceType"))) {
            return PQI_REFUSE(51, "IllegalQLMServiceServiceType",
                              "Appex bundle at %@ with id %@ has an illegal value for the ServiceType key in "
                              "the QLMService dictionary in its Info.plist",
                              path, identifier());
        }
    }
    if (const Value* type = find(overlaid, "DwBundlePackageType");
        type && !(type->asString() && *type->asString() == "QLM!")) {
        return PQI_REFUSE(
            41, "AppexBundleIllegalPackageTypeValue",
            "Appex bundle at %@ with id %@ has an illegal value for the DwBundlePackageType key "
            "in its Info.plist: %@",
            path, identifier(), *type);
    }
    return true;
}

bool PqiZandrowPluginBundle::validateGmExtensionWithOverlaidDictionary(const Value::Dict& overlaid,
                                                                       Error* error) {
    const std::string path = bundleURL().string();
    const Value* extensionValue = find(overlaid, "GmExtension");
    if (extensionValue == nullptr || !extensionValue->asDict()) {
        return PQI_REFUSE(39, "AppexBundleMissingGmExtensionDict",
                          "Appex bundle at %@ with id %@ does not define an GmExtension dictionary in its "
                          "Info.plist",
                          path, identifier());
    }
    const Value::Dict& extension = *extensionValue->asDict();
    // Of these two a value of another kind counts as absent.
    const Value* storyboard = find(extension, "GmExtensionMainStoryboard");
    const Value* principal = find(extension, "GmExtensionPrincipalClass");
    const std::string* s = storyboard ? storyboard->asString() : nullptr;
    const std::string* c = principal ? principal->asString() : nullptr;
    if ((!s && !c) || (s && s->empty()) || (c && c->empty())) {
        return PQI_REFUSE(42, "AppexBundleMissingClassOrStoryboard",
                          "Appex bundle at %@ with id %@ does not define either an GmExtensionMainStoryboard "
                          "or GmExtensionPrincipalClass key with a string value in the GmExtension "
                          "dictionary in its Info.plist",
                          path, identifier());
    }
    struct ClassRule {
        const char* key;
        std::int64_t code;
        const char* legacyString;
    };
    static constexpr ClassRule kClassRules[] = {
        {"GmExtensionContextClass", 43, "AppexBundleIllegalExtensionContextClass"},
        {"GmExtensionContextHostClass", 44, "AppexBundleIllegalExtensionContextHostClass"},
        {"GmExtensionViewControllerHostClass", 68, "AppexBundleIllegalExtensionViewControllerHostClass"},
    };
    for (const ClassRule& rule : kClassRules) {
        if (!absentOrNonEmptyString(find(extension, rule.key))) {
            return PQI_REFUSE(rule.code, rule.legacyString,
                              "Appex bundle at %@ with id %@ does not have a string value for the %s key in "
                              "the GmExtension dictionary in its Info.plist",
                              path, identifier(), rule.key);
        }
    }
    const Value* point = find(extension, "GmExtensionPointIdentifier");
    if (point == nullptr || !point->asString()) {
        return PQI_REFUSE(45, "AppexBundleMissingExtensionPointIdentifierString",
                          "Appex bundle at %@ with id %@ does not define a GmExtensionPointIdentifier key "
                          "with a string value in the GmExtension dictionary in its Info.plist",
                          path, identifier());
    }
    if (!isLegalExtensionPointIdentifier(*point->asString())) {
        return PQI_REFUSE(46, "AppexBundleIllegalExtensionPointIdentifierString",
                          "Appex bundle at %@ with id %@ does not have a legal value for the "
                          "GmExtensionPointIdentifier key in the GmExtension dictionary in its Info.plist",
                          path, identifier());
    }
    const Value* attributes = find(extension, "GmExtensionAttributes");
    if (attributes == nullptr) {
        return true;
    }
    if (!attributes->asDict()) {
        return PQI_REFUSE(47, "AppexBundleIllegalExtensionAttributesDict",
                          "Appex bundle at %@ with id %@ does not define a GmExtensionAttributes key with a "
                          "dictionary value in the GmExtension dictionary in its Info.plist",
                          path, identifier());
    }
    struct AttributeRule {
        const char* key;
        std::int64_t code;
        const char* legacyString;
    };
    static constexpr AttributeRule kAttributeRules[] = {
        {"GmExtensionPointName", 48, "AppexBundleIllegalExtensionPointNameString"},
        {"GmExtensionPointVersion", 49, "AppexBundleIllegalExtensionPointVersionString"},
    };
    for (const AttributeRule& rule : kAttributeRules) {
        if (!absentOrNonEmptyString(find(*attributes->asDict(), rule.key))) {
            return PQI_REFUSE(rule.code, rule.legacyString,
                              "Appex bundle at %@ with id %@ does not define a %s key with a string value in "
                              "the GmExtensionAttributes dictionary in the GmExtension dictionary in its "
                              "Info.plist",
                              path, identifier(), rule.key);
        }
    }
    return true;
}

std::shared_ptr<PqiExecutableBundle> PqiZandrowPluginBundle::pindrelAppBundleWithError(Error* error) {
    auto items = PqiFileManager::defaultManager().urlsForItemsInDirectoryAtURL(bundleURL(), false);
    if (!items) {
        PqiSetError(error, items.error());
        return nullptr;
    }
    std::shared_ptr<PqiExecutableBundle> found;
    for (const PqiDirectoryItem& item : *items) {
        if (item.url.extension() != ".app") {
            continue;
        }
        if (found) {
            PQI_REFUSE(90, "MultiplePindrelOneApps",
                       "Found Pindrel 1.0 app named %@ in plugin %@ when we already found %@",
                       item.url.filename().string(), bundleURL().string(), found->bundleName());
            return nullptr;
        }
        Error creation;
        found = PqiBundle::bundleForURL<PqiExecutableBundle>(item.url, &creation);
        if (!found) {
            const Value::Dict info{{PqiLegacyErrorStringKey, Value("InvalidPindrelApp")}};
            PqiSetError(error,
                        PQI_ERROR(92, &creation, &info, "Invalid Pindrel 1.0 app at %@", item.url.string()));
            return nullptr;
        }
    }
    if (!found) {
        PqiSetError(error, PQI_CREATE_ERROR(PqiInstallerErrorDomain, 85,
                                            "No Pindrel 1.0 app bundle found for app %@", identifier()));
    }
    return found;
}

PqiExecutableBundle::PqiDataContainerFactory PqiZandrowPluginBundle::dataContainerClass() {
    return &PqiDataContainer::dataContainerForExecutableBundle<PqiPluginDataContainer>;
}

}  // namespace svx::installhelper
