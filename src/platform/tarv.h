// Signature validation of bundles and executables. Linux executables carry no code signature, so
// what a validation answers comes from a root-owned answer file, the device's
// "/etc/sorvex/code-signatures.plist" (under the root): a dictionary of answers, each under a label
// (by custom the device path of the bundle it was written for; the label decides nothing)
//     {"CodeDigest": data, the SHA-256 digest of the executable the answer vouches for,
//      "Code": number (0, or the validation's failure code; 0 when absent),
//      "SigningID": string, "Entitlements": dictionary, "SignerCertificate": DER data,
//      "ValidatedByProfile", "ValidatedByUniversalProfile", "ValidatedByLocalProfile": booleans}
// A validation reads the executable it checks (a bundle's is named by "DwBundleExecutable" in its
// Info.plist; a file is its own), through descriptors opened beneath the bundle, and takes the answer
// whose digest is that file's: of several, the one whose "SigningID" is the bundle's identifier
// ("DwBundleIdentifier"). So an answer binds to the code, not to where it lies: code changed or put
// at a listed place takes no answer. An answer without a digest vouches for nothing.
// Everything but "Code" and "CodeDigest" is the information a successful validation hands out,
// unchanged. A file that a user other than root could change is ignored with one log line per read,
// as if absent.
// Results: a missing or unreadable executable gives the POSIX code of its error (system 0,
// subsystem 3); code that no answer vouches for gives kTrvErrorCodeMismatch when an answer names the
// bundle's identifier (the code changed since it was signed), else kTrvErrorNoSignature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kTrvAnswerFilePath = "/etc/sorvex/code-signatures.plist";
inline constexpr const char* kTrvAnswerCodeKey = "Code";
inline constexpr const char* kTrvAnswerCodeDigestKey = "CodeDigest";

// Options (this library's own values).
inline constexpr const char* kTrvValidationOptionValidateSignatureOnly = "ValidateSignatureOnly";
inline constexpr const char* kTrvValidationOptionLogResourceErrors = "LogResourceErrors";
inline constexpr const char* kTrvValidationOptionAllowAdHocSigning = "AllowAdHocSigning";
inline constexpr const char* kTrvValidationOptionOnlineAuthorization = "OnlineAuthorization";
inline constexpr const char* kTrvValidationOptionUseSoftwareSigningCert = "UseSoftwareSigningCert";

// Information keys.
inline constexpr const char* kTrvValidationInfoValidatedByProfile = "ValidatedByProfile";
inline constexpr const char* kTrvValidationInfoSigningID = "SigningID";
inline constexpr const char* kTrvValidationInfoEntitlements = "Entitlements";
inline constexpr const char* kTrvValidationInfoSignerCertificate = "SignerCertificate";
inline constexpr const char* kTrvValidationInfoValidatedByUniversalProfile = "ValidatedByUniversalProfile";
inline constexpr const char* kTrvValidationInfoValidatedByLocalProfile = "ValidatedByLocalProfile";

// Codes: bits 26-31 the system, 14-25 the subsystem, 0-13 the code; this library's own space is
// system 0x3A, subsystem 2.
inline constexpr std::int32_t kTrvErrorSpace = static_cast<std::int32_t>(0xE8008000u);
inline constexpr std::int32_t kTrvErrorNoSignature = kTrvErrorSpace | 0x14;
inline constexpr std::int32_t kTrvErrorCodeMismatch = kTrvErrorSpace | 0x16;
// The code of a POSIX error number (system 0, subsystem 3).
inline constexpr std::int32_t TrvPosixErrorCode(int errnum) {
    return static_cast<std::int32_t>((3u << 14) | (static_cast<std::uint32_t>(errnum) & 0x3FFFu));
}

// Validates the bundle directory or file at `path` (a host path under the root, or a device path).
// 0 with `info` set on success; otherwise the code, `info` untouched.
std::int32_t TrvValidateSignatureAndCopyInfo(std::string_view path, const Value::Dict& options,
                                             std::optional<Value::Dict>* info);

// The "CodeDigest" of the executable that a validation of `path` reads (for whoever writes the answer
// file); none when it cannot be read (with `code`, when given, set to the POSIX code of why).
std::optional<Value::Data> TrvCodeDigestForPath(std::string_view path, std::int32_t* code = nullptr);

// The text of a code of this library's own space.
std::string TrvCopyErrorStringForErrorCode(std::int32_t code);

// Whether the bytes are one DER certificate.
bool TrvCertificateParses(const Value::Data& der);
// The subject summary of a DER certificate (its common name, else its whole subject in one line);
// none when the bytes are no certificate or it has no subject.
std::optional<std::string> TrvCertificateSubjectSummary(const Value::Data& der);

}  // namespace svx::platform
