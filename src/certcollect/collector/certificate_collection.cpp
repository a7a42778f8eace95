#include "certcollect/collector/certificate_collection.h"

#include <cstdlib>
#include <mutex>

#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/crypto/der.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/keystore/xvq_connection.h"
#include "platform/file_util.h"
#include "platform/message_conversions.h"
#include "platform/quendal.h"
#include "platform/redaction.h"
#include "platform/roots.h"
#include "platform/segment_usage.h"
#include "platform/tessivar.h"

namespace svx::certcollect {

using platform::Value;

namespace {

void fail(BrvErrorOut error, std::int64_t code, Value::Dict info = {}) {
    if (error != nullptr)
        *error = platform::Error(kBrvCertificateCollectionErrorDomain, code, std::move(info));
}

Value::Dict statusInfo(const char* key, long long status) {
    return Value::Dict{{key, Value(status)}};
}

// Takes a buffer the key store handed out: copies it and frees it.
Value::Data takeBuffer(std::uint8_t* buffer, std::size_t length) {
    Value::Data copy(buffer, buffer + length);
    std::free(buffer);
    return copy;
}

std::mutex g_pkaMutex;
bool g_pkaCached = false;
bool g_pkaUnread = true;

}  // namespace

Value::Data BrvCertificateCollection::collectPcrt(BrvErrorOut error) {
    std::uint8_t* buffer = nullptr;
    std::size_t length = 0;
    const int status = platform::TessivarCopyPCRT(&buffer, &length);
    if (status == 0) {
        FQZ_LOG(6, "Collection of PCRT succeeded!");
        Value::Data copy(buffer, buffer + length);
        platform::TessivarFreeBuffer(buffer);
        return copy;
    }
    FQZ_LOG(3, "SystemInfo: Could not collect PCRT : %li", status);
    fail(error, kBrvNoPCRT, statusInfo(kBrvCollectionErrorKey, status));
    return {};
}

Value::Data BrvCertificateCollection::collectSIK(BrvErrorOut error) {
    std::uint8_t* params = nullptr;
    std::size_t paramsLength = 0;
    if (!FqzSystemInfo::sharedInstance().hasSEP()) {
        auto path = platform::Roots::devicePath(kBrvBootTicketPath);
        auto ticket = path ? platform::files::readFile(*path, kBrvMaxBootTicketSize)
                           : platform::Result<Value::Data>(path.error());
        if (!ticket) {
            fail(error, kBrvNoBootTicket);
            return {};
        }
        const int status =
            xvq_sik_optional_params(nullptr, 0, ticket->data(), ticket->size(), &params, &paramsLength);
        if (status != 0) {
            fail(error, kBrvNoBootTicket, statusInfo(kBrvCollectionErrorKey, status));
            return {};
        }
    }
    std::uint8_t* blob = nullptr;
    std::size_t blobLength = 0;
    const int status = xvq_sik_collection(params, paramsLength, &blob, &blobLength);
    if (params != nullptr) {
        secure_clear(paramsLength, params);
        std::free(params);
    }
    if (status != 0) {
        FQZ_LOG(3, "SystemInfo: Could not collect SIK : %li", status);
        std::free(blob);
        fail(error, kBrvNoSIK, statusInfo(kBrvCollectionErrorKey, status));
        return {};
    }
    return takeBuffer(blob, blobLength);
}

Value::Data BrvCertificateCollection::collectSigningAttestationWithSigningKey(xvq_ref_key_t key,
                                                                              BrvErrorOut error) {
    std::uint8_t* blob = nullptr;
    std::size_t blobLength = 0;
    const int status = key != nullptr ? xvq_sik_attest(key, nullptr, 0, &blob, &blobLength) : kXvqBadArgument;
    if (status != 0) {
        FQZ_LOG(3, "SystemInfo: Could not collect Signing Attestation : %li", status);
        std::free(blob);
        fail(error, kBrvNoSigningAttestation, statusInfo(kBrvCollectionErrorKey, status));
        return {};
    }
    return takeBuffer(blob, blobLength);
}

Value::Data BrvCertificateCollection::signatureForData(const Value::Data& data, xvq_ref_key_t key,
                                                       BrvErrorOut error) {
    std::uint8_t hash[32];
    digest(sha256_di(), data.size(), data.data(), hash);
    std::uint8_t* answer = nullptr;
    std::size_t answerLength = 0;
    const int status = key != nullptr
                           ? xvq_ref_key_sign(key, nullptr, 0, hash, sizeof hash, &answer, &answerLength)
                           : kXvqBadArgument;
    if (status != 0) {
        FQZ_LOG(3, "Could not sign the request body : %li", status);
        std::free(answer);
        fail(error, kBrvNoSignature, statusInfo(kBrvCollectionErrorKey, status));
        return {};
    }
    const Value::Data original = takeBuffer(answer, answerLength);
    // The key store wraps the signature in an OCTET STRING; anything else gives no signature.
    Value::Data stripped;
    std::size_t length = 0;
    const std::uint8_t* begin = original.data();
    const std::uint8_t* end = begin + original.size();
    if (const std::uint8_t* content = der_decode_tl(DER_OCTET_STRING, &length, begin, end);
        content != nullptr && length <= static_cast<std::size_t>(end - content))
        stripped.assign(content, content + length);
    // Shown by size only, as every signature in a log line.
    FQZ_LOG(6, "Original signature : %@", platform::redactedForLog(Value(original)));
    FQZ_LOG(6, "Stripped signature : %@", platform::redactedForLog(Value(stripped)));
    return stripped;
}

Value::Data BrvCertificateCollection::publicKeyForSigningKey(xvq_ref_key_t key) {
    if (key == nullptr)
        return {};
    std::size_t length = 0;
    const std::uint8_t* pub = xvq_ref_key_get_public_key(key, &length);
    return pub != nullptr ? Value::Data(pub, pub + length) : Value::Data();
}

xvq_ref_key_t BrvCertificateCollection::signingKeyWithError(BrvErrorOut error) {
    xvq_ref_key_t key = nullptr;
    const int status =
        xvq_ref_key_create(kBrvSigningKeyHandle, kBrvSigningKeyClass,
                           hasPKA() ? kBrvSigningKeyTypePKA : kBrvSigningKeyTypeP256, nullptr, 0, &key);
    if (status != 0) {
        fail(error, kBrvNoSigningKey, statusInfo(kBrvCollectionErrorKey, status));
        FQZ_LOG(3, "Error generating the signing key: %ld", status);
        return nullptr;
    }
    return key;
}

void BrvCertificateCollection::freeSigningKey(xvq_ref_key_t* key) {
    if (key != nullptr && *key != nullptr)
        xvq_ref_key_free(key);
    if (key != nullptr)
        *key = nullptr;
}

bool BrvCertificateCollection::hasPKA() {
    std::lock_guard lock(g_pkaMutex);
    if (g_pkaUnread) {
        // The device properties answer without an error: absent reads as false.
        g_pkaCached = platform::QnqCopyAnswer(kBrvHasPKAProperty).asBool() == true;
        g_pkaUnread = false;
    }
    return g_pkaCached;
}

void BrvCertificateCollection::resetPKAForTesting() {
    std::lock_guard lock(g_pkaMutex);
    g_pkaUnread = true;
    g_pkaCached = false;
}

std::optional<Value::Data> BrvCertificateCollection::dataFromBase64IgnoringUnknown(const std::string& text) {
    std::string kept;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '/' || c == '=')
            kept.push_back(c);
    return platform::VroDataFromBase64String(kept);
}

bool BrvCertificateCollection::processSegmentUsageInfo(const std::string& suinfo, BrvErrorOut error) {
    const Value::Data bytes = dataFromBase64IgnoringUnknown(suinfo).value_or(Value::Data{});
    const int status = platform::VarnokProcessSegmentUsageInfo(bytes.data(), bytes.size());
    FQZ_LOG(6, "Processing the SUInfo returned %d", status);
    BrvEventLogger& logger = BrvEventLogger::sharedLogger();
    logger.setSuInfoStatus(status);
    if (FqzSystemInfo::sharedInstance().isInternalBuild())
        FQZ_LOG(6, "systemgroup.com.orvale.varnok.suinfo : group path : %s",
                BrvPreferencesUtil::systemGroupContainerURL(kBrvSUInfoGroupContainer).string());
    if (status == 0) {
        logger.logEvent(kBrvEventSUInfoAccepted);
        return true;
    }
    logger.logEvent(kBrvEventSUInfoRejected);
    fail(error, kBrvSUInfoRejected, statusInfo(kBrvSUInfoProcessErrorKey, status));
    return false;
}

}  // namespace svx::certcollect
