// The installer's summary of a bundle's code signature; immutable once made. Its dictionary form
// is what the container manager keeps for every installed identifier.
#pragma once

#include <optional>
#include <string>

#include "installhelper/entitlements.h"
#include "platform/value.h"

namespace svx::installhelper {

inline constexpr const char* kPqiSigningInfoEntitlementsKey = "com.orvale.Kestrin.Entitlements";
inline constexpr const char* kPqiSigningInfoSignerIdentityKey = "SignerIdentity";
inline constexpr const char* kPqiSigningInfoCodeInfoIdentifierKey = "CodeInfoIdentifier";
inline constexpr const char* kPqiSigningInfoValidatedByProfileKey = "ValidatedByProfile";
inline constexpr const char* kPqiSigningInfoValidatedByUPPKey = "ValidatedByUPP";
inline constexpr const char* kPqiSigningInfoAdHocSignedKey = "AdHocSigned";
inline constexpr const char* kPqiSigningInfoValidatedByFreeProfileKey = "ValidatedByFreeProfile";

class PqiCodeSigningInfo {
  public:
    PqiCodeSigningInfo(std::optional<std::string> signerIdentity,
                       std::optional<std::string> codeInfoIdentifier,
                       std::optional<PqiEntitlements> entitlements, bool validatedByProfile,
                       bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile);
    // None (logged) when `dictionary` is not a map.
    static std::optional<PqiCodeSigningInfo> initWithDictionaryRepresentation(
        const platform::Value& dictionary);

    // All seven keys; empty string or map for a field that is none.
    platform::Value::Dict dictionaryRepresentation() const;

    const std::optional<std::string>& signerIdentity() const { return m_signerIdentity; }
    const std::optional<std::string>& codeInfoIdentifier() const { return m_codeInfoIdentifier; }
    const std::optional<PqiEntitlements>& entitlements() const { return m_entitlements; }
    bool validatedByProfile() const { return m_validatedByProfile; }
    bool validatedByUPP() const { return m_validatedByUPP; }
    bool isAdHocSigned() const { return m_isAdHocSigned; }
    bool validatedByFreeProfile() const { return m_validatedByFreeProfile; }

  private:
    std::optional<std::string> m_signerIdentity;
    std::optional<std::string> m_codeInfoIdentifier;
    std::optional<PqiEntitlements> m_entitlements;
    bool m_validatedByProfile;
    bool m_validatedByUPP;
    bool m_isAdHocSigned;
    bool m_validatedByFreeProfile;
};

}  // namespace svx::installhelper
