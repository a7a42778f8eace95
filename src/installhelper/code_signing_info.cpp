#include "installhelper/code_signing_info.h"

#include "installhelper/logging.h"
#include "installhelper/utilities.h"

namespace svx::installhelper {

using platform::Value;

PqiCodeSigningInfo::PqiCodeSigningInfo(std::optional<std::string> signerIdentity,
                                       std::optional<std::string> codeInfoIdentifier,
                                       std::optional<PqiEntitlements> entitlements, bool validatedByProfile,
                                       bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile)
    : m_signerIdentity(std::move(signerIdentity)),
      m_codeInfoIdentifier(std::move(codeInfoIdentifier)),
      m_entitlements(std::move(entitlements)),
      m_validatedByProfile(validatedByProfile),
      m_validatedByUPP(validatedByUPP),
      m_isAdHocSigned(isAdHocSigned),
      m_validatedByFreeProfile(validatedByFreeProfile) {}

std::optional<PqiCodeSigningInfo> PqiCodeSigningInfo::initWithDictionaryRepresentation(
    const Value& dictionary) {
    const Value::Dict* map = dictionary.asDict();
    if (!map) {
        PQI_LOG_ERROR("Dictionary parameter was nil or not a dictionary");
        return std::nullopt;
    }
    auto string = [&](const char* key) -> std::optional<std::string> {
        const std::string* text = dictionary[key].asString();
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    auto boolean = [&](const char* key) {
        return PqiBooleanValue(map->contains(key) ? &map->find(key)->second : nullptr, false);
    };
    const Value::Dict* entitlements = dictionary[kPqiSigningInfoEntitlementsKey].asDict();
    return PqiCodeSigningInfo(
        string(kPqiSigningInfoSignerIdentityKey), string(kPqiSigningInfoCodeInfoIdentifierKey),
        entitlements ? std::optional<PqiEntitlements>(*entitlements) : std::nullopt,
        boolean(kPqiSigningInfoValidatedByProfileKey), boolean(kPqiSigningInfoValidatedByUPPKey),
        boolean(kPqiSigningInfoAdHocSignedKey), boolean(kPqiSigningInfoValidatedByFreeProfileKey));
}

Value::Dict PqiCodeSigningInfo::dictionaryRepresentation() const {
    return {{kPqiSigningInfoEntitlementsKey, Value(m_entitlements.value_or(PqiEntitlements{}))},
            {kPqiSigningInfoSignerIdentityKey, Value(m_signerIdentity.value_or(""))},
            {kPqiSigningInfoCodeInfoIdentifierKey, Value(m_codeInfoIdentifier.value_or(""))},
            {kPqiSigningInfoValidatedByProfileKey, Value(m_validatedByProfile)},
            {kPqiSigningInfoValidatedByUPPKey, Value(m_validatedByUPP)},
            {kPqiSigningInfoAdHocSignedKey, Value(m_isAdHocSigned)},
            {kPqiSigningInfoValidatedByFreeProfileKey, Value(m_validatedByFreeProfile)}};
}

}  // namespace svx::installhelper
