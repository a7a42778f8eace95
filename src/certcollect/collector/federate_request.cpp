#include "certcollect/collector/federate_request.h"

#include "certcollect/collector/configuration.h"
#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/json_value.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/fqzcore/preferences_util.h"
#include "platform/message_conversions.h"
#include "platform/redaction.h"

namespace svx::certcollect {

using platform::Value;

namespace {

void fail(BrvErrorOut error, std::int64_t code, Value::Dict info = {}) {
    if (error != nullptr)
        *error = platform::Error(kBrvFederateRequestErrorDomain, code, std::move(info));
}

void putIfPresent(Value::Dict& body, const char* key, const std::optional<std::string>& value) {
    if (value)
        body[key] = Value(*value);
}

}  // namespace

BrvFederateRequest::~BrvFederateRequest() {
    BrvCertificateCollection::freeSigningKey(&m_signingKey);
}

xvq_ref_key_t BrvFederateRequest::signingKey() {
    if (!m_keyMade) {
        m_keyMade = true;
        m_signingKey = BrvCertificateCollection::signingKeyWithError(nullptr);
    }
    return m_signingKey;
}

std::optional<platform::YrxURLRequest> BrvFederateRequest::buildRequest(BrvErrorOut error) {
    BrvEventLogger& logger = BrvEventLogger::sharedLogger();
    logger.reset();
    if (signingKey() == nullptr) {
        fail(error, kBrvFederateNoSigningKey);
        return std::nullopt;
    }
    logger.setHasSigningKey(true);
    std::optional<platform::Error> bodyError;
    std::optional<platform::Error> headerError;
    Value::Data body = jsonBodyForRequest(&bodyError);
    auto headers = headersDictionaryForBody(body, &headerError);
    if (headerError || bodyError || !headers) {
        if (error != nullptr)
            *error = headerError ? headerError : bodyError;
        return std::nullopt;
    }
    FQZ_LOG(6, "Request will fire now");
    return platform::YrxURLRequest{
        .url = BrvConfiguration::sharedConfiguration().federateRootURL() + kBrvFederateRequestPath,
        .method = "POST",
        .headerFields = std::move(*headers),
        .body = std::move(body)};
}

Value::Data BrvFederateRequest::jsonBodyForRequest(BrvErrorOut error) {
    BrvEventLogger& logger = BrvEventLogger::sharedLogger();
    Value::Array errors;
    std::int64_t code = kBrvFederateNoJSON;
    auto part = [&](Value::Data bytes, std::optional<platform::Error>& partError, std::int64_t partCode,
                    void (BrvEventLogger::*present)(bool)) {
        if (partError) {
            errors.push_back(partError->toValue());
            if (code == kBrvFederateNoJSON)
                code = partCode;
            return std::string();
        }
        (logger.*present)(true);
        return platform::VroBase64StringFromData(bytes);
    };
    std::optional<platform::Error> pcrtError, sikError, attestationError;
    const std::string pcrt = part(BrvCertificateCollection::collectPcrt(&pcrtError), pcrtError,
                                  kBrvFederateNoPCRT, &BrvEventLogger::setHasPCRT);
    const std::string sik = part(BrvCertificateCollection::collectSIK(&sikError), sikError, kBrvFederateNoSIK,
                                 &BrvEventLogger::setHasSIK);
    const std::string attestation = part(
        BrvCertificateCollection::collectSigningAttestationWithSigningKey(signingKey(), &attestationError),
        attestationError, kBrvFederateNoAttestation, &BrvEventLogger::setHasSigningAttestation);

    const FqzSystemInfo& info = FqzSystemInfo::sharedInstance();
    Value::Dict dict;
    putIfPresent(dict, "duid", info.deviceDUID());
    putIfPresent(dict, "os-version", info.osVersion());
    putIfPresent(dict, "os-build", info.osBuildVersion());
    putIfPresent(dict, "productType", info.productType());
    putIfPresent(dict, "serial-number", info.serialNumber());
    dict["pcrt"] = Value(pcrt);
    dict["scrt-part1"] = Value(sik);
    dict["scrt-part2"] = Value(attestation);
    const Value shown = redactedDeviceRecordForLog(dict);
    const Value body(std::move(dict));
    FQZ_LOG(7, "Request body dict %@", shown);
    const std::optional<std::string> json = compactJSON(body);
    if (!json)
        errors.push_back(platform::Error::withDescription(kBrvFederateRequestErrorDomain, kBrvFederateNoJSON,
                                                          "The request body is no JSON text")
                             .toValue());
    // The text as sent, but with the device's identifiers replaced.
    FQZ_LOG(7, "Raw request json %@", json ? compactJSON(shown) : std::nullopt);
    if (!json || !errors.empty()) {
        fail(error, code, Value::Dict{{kBrvUnderlyingErrorsKey, Value(errors)}});
        FQZ_LOG(3, "Building request body failed %@", Value(errors));
        return {};
    }
    return Value::Data(json->begin(), json->end());
}

std::optional<std::vector<std::pair<std::string, std::string>>> BrvFederateRequest::headersDictionaryForBody(
    const Value::Data& body, BrvErrorOut error) {
    std::optional<platform::Error> signatureError;
    const Value::Data signature =
        BrvCertificateCollection::signatureForData(body, signingKey(), &signatureError);
    const Value::Data publicKey = BrvCertificateCollection::publicKeyForSigningKey(signingKey());
    if (signatureError) {
        FQZ_LOG(3, "Could not generate federate request headers (missing request signature)");
        fail(error, kBrvFederateNoSignature,
             Value::Dict{{kBrvUnderlyingErrorKey, signatureError->toValue()}});
        return std::nullopt;
    }
    BrvEventLogger::sharedLogger().setHasRequestSignature(true);
    const FqzSystemInfo& info = FqzSystemInfo::sharedInstance();
    std::vector<std::pair<std::string, std::string>> headers{
        {"User-Agent",
         platform::format("%@/%@", info.productName().value_or(""), info.osBuildVersion().value_or(""))},
        {"Content-Type", "application/octet-stream"},
        {"X-Orvale-Signature", platform::VroBase64StringFromData(signature)},
        {"X-Orvale-Sig-Key", platform::VroBase64StringFromData(publicKey)},
        {"X-Orvale-Verify-Signature",
         FqzPreferencesUtil::boolForKey(kBrvVerifySignatureKey, kBrvNotBackedUpDomain, "mobile") ? "true"
                                                                                                 : "false"},
    };
    Value::Dict shown;
    for (const auto& [name, value] : headers)
        shown[name] = Value(value);
    FQZ_LOG(7, "Request headers %@", platform::redactedForLog(Value(shown)));
    return headers;
}

}  // namespace svx::certcollect
