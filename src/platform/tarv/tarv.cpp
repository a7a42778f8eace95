#include "platform/tarv.h"

#include <openssl/x509.h>

#include <filesystem>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// An answer file lists a device's bundles: a few hundred kilobytes, never megabytes.
constexpr std::size_t kMaxAnswerFileSize = 4 * 1024 * 1024;

// The answers, or none when the file is absent, unreadable, too large, not a dictionary or open to
// change by a user other than root.
std::optional<Value::Dict> readAnswers() {
    auto path = Roots::devicePath(kTrvAnswerFilePath);
    if (!path) {
        return std::nullopt;
    }
    auto read = files::readRootOwnedDictionary(*path, kMaxAnswerFileSize);
    if (!read.ok()) {
        SVX_LOG_ERROR("Tarv", "Ignoring %s: %@", path->string(), read.error().localizedDescription());
        return std::nullopt;
    }
    return std::move(read).value();
}

// The device path of `path`: below the root by whole components, or already a device path.
std::string devicePathOf(std::string_view path) {
    const std::filesystem::path given = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path root = Roots::root().lexically_normal();
    const std::filesystem::path relative = given.lexically_relative(root);
    std::string device = given.native();
    if (!relative.empty() && *relative.begin() != "..") {
        device = relative == "." ? "/" : "/" + relative.native();
    }
    while (device.size() > 1 && device.back() == '/') {
        device.pop_back();
    }
    return device;
}

}  // namespace

std::int32_t TrvValidateSignatureAndCopyInfo(std::string_view path, const Value::Dict&,
                                             std::optional<Value::Dict>* info) {
    std::optional<Value::Dict> answers = readAnswers();
    if (!answers) {
        return kTrvErrorNoSignature;
    }
    auto found = answers->find(devicePathOf(path));
    if (found == answers->end() || !found->second.asDict()) {
        return kTrvErrorNoSignature;
    }
    Value::Dict answer = *found->second.asDict();
    auto code = answer.find(kTrvAnswerCodeKey);
    std::int32_t result = 0;
    if (code != answer.end()) {
        result = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->second.asIntegral().value_or(0)));
        answer.erase(code);
    }
    if (result == 0 && info) {
        *info = std::move(answer);
    }
    return result;
}

std::string TrvCopyErrorStringForErrorCode(std::int32_t code) {
    switch (static_cast<std::uint32_t>(code) & 0x3FFFu) {
        case 0x01:
            return "The validation gave no information";
        case 0x14:
            return "The item has no code signature";
        default:
            return "Code signature validation error " +
                   std::to_string(static_cast<std::uint32_t>(code) & 0x3FFFu);
    }
}

bool TrvCertificateParses(const Value::Data& der) {
    const unsigned char* bytes = der.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    X509_free(certificate);
    return certificate != nullptr;
}

std::optional<std::string> TrvCertificateSubjectSummary(const Value::Data& der) {
    const unsigned char* bytes = der.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (!certificate) {
        return std::nullopt;
    }
    std::optional<std::string> summary;
    if (X509_NAME* subject = X509_get_subject_name(certificate)) {
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index >= 0) {
            ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            unsigned char* text = nullptr;
            const int length = ASN1_STRING_to_UTF8(&text, data);
            if (length >= 0) {
                summary = std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
            }
            OPENSSL_free(text);
        } else if (X509_NAME_entry_count(subject) > 0) {
            char* line = X509_NAME_oneline(subject, nullptr, 0);
            if (line) {
                summary = line;
            }
            OPENSSL_free(line);
        }
    }
    X509_free(certificate);
    return summary;
}

}  // namespace svx::platform
