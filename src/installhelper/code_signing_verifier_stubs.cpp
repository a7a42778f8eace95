// The watch executables' check against the platform's stub, apart from the validation itself:
// only the stub checks need the signature-independent hasher.
#include <mutex>

#include "installhelper/code_signing_verifier.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"
#include "installhelper/signature_agnostic_hasher.h"
#include "platform/device_support.h"
#include "platform/tarv.h"

namespace svx::installhelper {

using platform::Error;
using platform::Value;

namespace {

// Root's own file, like every setting that decides what is trusted.
constexpr const char* kStubDigestsPath = "/etc/sorvex/watch-stub-digests.plist";
constexpr std::size_t kDigestSize = 20;

Value::Dict invalidStub() {
    return {{PqiLegacyErrorStringKey, Value("InvalidStubExecutable")}};
}

PqiTrustedHashes digestsFromSetting(const char* key) {
    PqiTrustedHashes hashes;
    const Value::Dict settings = platform::DeviceSupport::privateSettings(kStubDigestsPath);
    auto found = settings.find(key);
    if (found != settings.end() && found->second.asData() && found->second.asData()->size() == kDigestSize) {
        hashes.emplace(PqiSignatureAgnosticHasher::packedNumberForCPUType(12, 12), *found->second.asData());
    }
    return hashes;
}

Value digestValue(const Value::Data& digest) {
    return Value::data(digest.data(), digest.size());
}

}  // namespace

const PqiTrustedHashes& PqiCodeSigningVerifier::trustedHashesForPindrelVersion(int version) {
    static std::once_flag once;
    static PqiTrustedHashes v1, v2;
    std::call_once(once, [] {
        v1 = digestsFromSetting("PindrelV1StubDigest");
        v2 = digestsFromSetting("PindrelV2StubDigest");
    });
    return version == 2 ? v2 : v1;
}

namespace {
bool validatePindrelStub(PqiExecutableBundle& bundle, int version, Error* error) {
    PQI_LOG_DEBUG("Validating executable at %@", bundle.executableURL().string());
    return PqiCodeSigningVerifier::validateBundleExecutable(
        bundle, bundle.bundleURL() / "_PindrelStub/Pnq",
        PqiCodeSigningVerifier::trustedHashesForPindrelVersion(version), std::string("__pindrel"),
        std::string("com.orvale.Pnq"), error);
}
}  // namespace

bool PqiCodeSigningVerifier::validatePindrelV1StubExecutableBundle(PqiExecutableBundle& bundle,
                                                                   Error* error) {
    return validatePindrelStub(bundle, 1, error);
}

bool PqiCodeSigningVerifier::validatePindrelV2StubExecutableBundle(PqiExecutableBundle& bundle,
                                                                   Error* error) {
    return validatePindrelStub(bundle, 2, error);
}

bool PqiCodeSigningVerifier::validateBundleExecutable(PqiExecutableBundle& bundle,
                                                      const std::optional<std::filesystem::path>& stub,
                                                      const PqiTrustedHashes& trustedHashes,
                                                      const std::optional<std::string>& sectionName,
                                                      const std::optional<std::string>& signingIdentifier,
                                                      Error* error) {
    const Value::Dict info = invalidStub();
    PqiTrustedHashes trusted = trustedHashes;
    if (stub && signingIdentifier && PqiFileManager::defaultManager().itemExistsAtURL(*stub)) {
        if (!validateStubSignature(*stub, *signingIdentifier, error)) {
            return false;
        }
        PqiSignatureAgnosticHasher hasher(*stub, sectionName);
        if (auto hashed = hasher.performHash(); !hashed) {
            PqiSetError(error, PQI_ERROR(72, &hashed.error(), &info, "Unable to compute hash for stub %@",
                                         stub->string()));
            return false;
        }
        if (sectionName && !hasher.hasNamedSection()) {
            PqiSetError(error, PQI_ERROR(72, nullptr, &info, "Stub %@ does not have required section %@",
                                         stub->string(), *sectionName));
            return false;
        }
        PQI_LOG_DEBUG("Using trusted hashes from stub at %@", stub->string());
        trusted = hasher.hashes();
    }
    const std::filesystem::path executable = bundle.executableURL();
    PqiSignatureAgnosticHasher hasher(executable, std::nullopt);
    if (auto hashed = hasher.performHash(); !hashed) {
        PqiSetError(error, PQI_ERROR(72, &hashed.error(), &info, "Unable to compute hash for executable %@",
                                     executable.string()));
        return false;
    }
    if (hasher.hashes().empty()) {
        PqiSetError(error, PQI_ERROR(72, nullptr, &info, "Unable to get hashes for executable %@",
                                     executable.string()));
        return false;
    }
    PqiTrustedHashes remaining = hasher.hashes();
    for (const auto& [key, digest] : trusted) {
        auto found = remaining.find(key);
        if (found == remaining.end()) {
            continue;
        }
        if (found->second != digest) {
            std::int32_t cputype = 0, cpusubtype = 0;
            PqiSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(key, &cputype, &cpusubtype);
            PqiSetError(
                error,
                PQI_ERROR(72, nullptr, &info,
                          "Executable at %@ did not match stub hash for cputype %d cpusubtype %d: %@ != %@",
                          executable.string(), cputype, cpusubtype, digestValue(digest),
                          digestValue(found->second)));
            return false;
        }
        remaining.erase(found);
    }
    if (!remaining.empty()) {
        Value::Dict unchecked;
        for (const auto& [key, digest] : remaining) {
            unchecked.emplace(std::to_string(key), digestValue(digest));
        }
        PqiSetError(error,
                    PQI_ERROR(72, nullptr, &info,
                              "Did not validate all slice hashes on executable %@; unchecked hashes: %@",
                              executable.string(), Value(unchecked)));
        return false;
    }
    return true;
}

bool PqiCodeSigningVerifier::validateStubSignature(const std::filesystem::path& stub,
                                                   const std::string& signingIdentifier, Error* error) {
    const Value::Dict options{{platform::kTrvValidationOptionValidateSignatureOnly, Value(true)},
                              {platform::kTrvValidationOptionUseSoftwareSigningCert, Value(true)}};
    std::optional<Value::Dict> answer = validateSignatureAndCopyInfoForURL(stub, options, error);
    if (!answer) {
        return false;
    }
    const Value::Dict info = invalidStub();
    const Value answerValue(std::move(*answer));
    const Value& byProfile = answerValue[platform::kTrvValidationInfoValidatedByProfile];
    if (byProfile.asBool().value_or(false)) {
        PqiSetError(error, PQI_ERROR(72, nullptr, &info, "Executable stub at %@ not signed by Orvale.",
                                     stub.string()));
        return false;
    }
    const Value& found = answerValue[platform::kTrvValidationInfoSigningID];
    if (!found.asString() || *found.asString() != signingIdentifier) {
        PqiSetError(error,
                    PQI_ERROR(72, nullptr, &info,
                              "Executable stub at %@ had unexpected signing identifier '%@'; expected %@.",
                              stub.string(), found, signingIdentifier));
        return false;
    }
    return true;
}

}  // namespace svx::installhelper
