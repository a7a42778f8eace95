// Validates one executable bundle's code signature through the platform's signature validation
// and turns its answer into a PqiCodeSigningInfo; checks watch executables against the trusted
// signature-independent hashes of the platform's stub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "installhelper/code_signing_info.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiExecutableBundle;

// Packed CPU key -> 20-byte digest.
using PqiTrustedHashes = std::map<std::uint64_t, platform::Value::Data>;

// The library code the installer uses for an answer without its information.
inline constexpr std::int32_t kPqiTrvNoInfoError = static_cast<std::int32_t>(0xE8008001u);

class PqiCodeSigningVerifier {
  public:
    explicit PqiCodeSigningVerifier(std::shared_ptr<PqiExecutableBundle> bundle);
    static std::unique_ptr<PqiCodeSigningVerifier> codeSigningVerifierForBundle(
        std::shared_ptr<PqiExecutableBundle> bundle);

    bool allowAdhocSigning() const { return m_allowAdhocSigning; }
    void setAllowAdhocSigning(bool value) { m_allowAdhocSigning = value; }
    bool logResourceVerificationErrors() const { return m_logResourceVerificationErrors; }
    void setLogResourceVerificationErrors(bool value) { m_logResourceVerificationErrors = value; }
    bool validateResources() const { return m_validateResources; }
    void setValidateResources(bool value) { m_validateResources = value; }
    bool performOnlineAuthorization() const { return m_performOnlineAuthorization; }
    void setPerformOnlineAuthorization(bool value) { m_performOnlineAuthorization = value; }
    const std::optional<PqiCodeSigningInfo>& signingInfo() const { return m_signingInfo; }

    bool performValidationWithError(platform::Error* error);

    static std::string errorStringForTrvError(std::int32_t code);
    static std::optional<platform::Value::Dict> validateSignatureAndCopyInfoForURL(
        const std::filesystem::path& url, const platform::Value::Dict& options, platform::Error* error);

    static bool validatePindrelV1StubExecutableBundle(PqiExecutableBundle& bundle, platform::Error* error);
    static bool validatePindrelV2StubExecutableBundle(PqiExecutableBundle& bundle, platform::Error* error);
    static bool validateBundleExecutable(PqiExecutableBundle& bundle,
                                         const std::optional<std::filesystem::path>& stub,
                                         const PqiTrustedHashes& trustedHashes,
                                         const std::optional<std::string>& sectionName,
                                         const std::optional<std::string>& signingIdentifier,
                                         platform::Error* error);
    static bool validateStubSignature(const std::filesystem::path& stub, const std::string& signingIdentifier,
                                      platform::Error* error);
    // The built-in trusted hashes of each watch generation: the setting "PindrelV1StubDigest" or
    // "PindrelV2StubDigest" of the installer's preferences (20 bytes), for CPU type 12 subtype 12;
    // empty when not set.
    static const PqiTrustedHashes& trustedHashesForPindrelVersion(int version);

  private:
    std::shared_ptr<PqiExecutableBundle> m_bundle;
    bool m_allowAdhocSigning = false;
    bool m_logResourceVerificationErrors = true;
    bool m_validateResources = false;
    bool m_performOnlineAuthorization = false;
    std::optional<PqiCodeSigningInfo> m_signingInfo;
};

}  // namespace svx::installhelper
