#include "installhelper/code_signing_verifier.h"

#include <cstring>
#include <mutex>

#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "platform/metrics.h"
#include "platform/tarv.h"

namespace svx::installhelper {

using platform::Error;
using platform::Value;

namespace {

std::mutex& validationLock() {
    static std::mutex lock;
    return lock;
}

Value::Dict verificationFailed(std::int32_t number) {
    return {{PqiLegacyErrorStringKey, Value("ApplicationVerificationFailed")},
            {PqiLibtarvErrorNumberKey,
             Value(static_cast<unsigned long long>(static_cast<std::uint32_t>(number)))}};
}

bool numberTruth(const Value::Dict& info, const char* key) {
    auto found = info.find(key);
    return found != info.end() && PqiBooleanValue(&found->second, false);
}

}  // namespace

PqiCodeSigningVerifier::PqiCodeSigningVerifier(std::shared_ptr<PqiExecutableBundle> bundle)
    : m_bundle(std::move(bundle)) {}

std::unique_ptr<PqiCodeSigningVerifier> PqiCodeSigningVerifier::codeSigningVerifierForBundle(
    std::shared_ptr<PqiExecutableBundle> bundle) {
    if (!bundle) {
        return nullptr;
    }
    return std::make_unique<PqiCodeSigningVerifier>(std::move(bundle));
}

std::string PqiCodeSigningVerifier::errorStringForTrvError(std::int32_t code) {
    const std::uint32_t bits = static_cast<std::uint32_t>(code);
    const std::uint32_t system = bits >> 26, subsystem = (bits >> 14) & 0xFFF, field = bits & 0x3FFF;
    if (system == 0x3A && subsystem == 2) {
        return platform::TrvCopyErrorStringForErrorCode(code);
    }
    if (system == 0 && subsystem == 3) {
        return platform::format("POSIX error %d (%s)", static_cast<int>(field),
                                std::strerror(static_cast<int>(field)));
    }
    return platform::format("Unknown error: 0x%x", bits);
}

std::optional<Value::Dict> PqiCodeSigningVerifier::validateSignatureAndCopyInfoForURL(
    const std::filesystem::path& url, const Value::Dict& options, Error* error) {
    std::optional<Value::Dict> info;
    std::int32_t code = 0;
    {
        std::lock_guard guard(validationLock());
        PqiAssertHighResourceUsage();
        code = platform::TrvValidateSignatureAndCopyInfo(url.native(), options, &info);
        PqiClearResourceAssertion();
    }
    if (code != 0) {
        const Value::Dict user = verificationFailed(code);
        PqiSetError(error,
                    PQI_ERROR(13, nullptr, &user, "Failed to verify code signature of %@ : 0x%08x (%@)",
                              url.string(), static_cast<std::uint32_t>(code), errorStringForTrvError(code)));
        return std::nullopt;
    }
    if (!info) {
        const Value::Dict user = verificationFailed(kPqiTrvNoInfoError);
        PqiSetError(
            error,
            PQI_ERROR(13, nullptr, &user,
                      "Failed to get info dictionary from TrvValidateSignatureAndCopyInfo when verifying %@",
                      url.string()));
        return std::nullopt;
    }
    return info;
}

bool PqiCodeSigningVerifier::performValidationWithError(Error* error) {
    const Value::Dict options{
        {platform::kTrvValidationOptionValidateSignatureOnly, Value(!m_validateResources)},
        {platform::kTrvValidationOptionLogResourceErrors, Value(m_logResourceVerificationErrors)},
        {platform::kTrvValidationOptionAllowAdHocSigning, Value(m_allowAdhocSigning)},
        {platform::kTrvValidationOptionOnlineAuthorization, Value(m_performOnlineAuthorization)}};
    const std::string path = m_bundle->bundleURL().string();
    PQI_LOG_DEBUG("Verifying signature of %@ with options %@", path, Value(options));
    std::optional<Value::Dict> info =
        validateSignatureAndCopyInfoForURL(m_bundle->bundleURL(), options, error);
    if (!info) {
        return false;
    }
    const Value infoValue(*info);
    bool validatedByProfile = false;
    if (auto found = info->find(platform::kTrvValidationInfoValidatedByProfile);
        found != info->end() && (found->second.isNumber() || found->second.kind() == Value::Kind::Bool)) {
        // A boolean is a number of the class library too.
        validatedByProfile = PqiBooleanValue(&found->second, false);
    } else if (!m_allowAdhocSigning) {
        PQI_LOG_ERROR("Could not extract validated by profile key for %@", m_bundle->description());
    }
    std::optional<std::string> signingID;
    if (const std::string* text = infoValue[platform::kTrvValidationInfoSigningID].asString()) {
        signingID = *text;
    } else {
        PQI_LOG_ERROR("Could not get code info identifier from %@", m_bundle->description());
    }
    std::optional<PqiEntitlements> entitlements;
    if (const Value::Dict* map = infoValue[platform::kTrvValidationInfoEntitlements].asDict()) {
        entitlements = *map;
    } else {
        PQI_LOG_DEBUG("Could not get entitlements from %@", m_bundle->description());
    }
    const Value::Dict user = verificationFailed(kPqiTrvNoInfoError);
    std::optional<std::string> signerIdentity;
    bool adHoc = false;
    auto certificate = info->find(platform::kTrvValidationInfoSignerCertificate);
    if (certificate != info->end() && certificate->second.asData()) {
        const Value::Data& der = *certificate->second.asData();
        if (!platform::TrvCertificateParses(der)) {
            PqiSetError(error, PQI_ERROR(13, nullptr, &user, "Could not create certificate from data for %@",
                                         m_bundle->description()));
            return false;
        }
        std::optional<std::string> summary = platform::TrvCertificateSubjectSummary(der);
        if (!summary) {
            PqiSetError(error, PQI_ERROR(13, nullptr, &user, "could not extract signer identity for %@",
                                         m_bundle->description()));
            return false;
        }
        signerIdentity = summary;
    } else if (m_allowAdhocSigning) {
        adHoc = true;
    } else {
        PqiSetError(error, PQI_ERROR(13, nullptr, &user, "Failed to extract signer identity from %@",
                                     m_bundle->description()));
        return false;
    }
    const bool byUPP = numberTruth(*info, platform::kTrvValidationInfoValidatedByUniversalProfile);
    if (byUPP) {
        platform::VqaClientAddValueForScalarKey("com.orvale.Plenthor.UPPInstallCounter", 1);
    }
    const bool byFreeProfile = numberTruth(*info, platform::kTrvValidationInfoValidatedByLocalProfile);
    m_signingInfo = PqiCodeSigningInfo(signerIdentity, signingID, entitlements, validatedByProfile, byUPP,
                                       adHoc, byFreeProfile);
    return true;
}

}  // namespace svx::installhelper
