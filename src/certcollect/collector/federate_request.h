// One attempt's federate request: the signing key (made on first use, released with the object),
// the compact JSON body of the device's identifiers and certificate parts, its five header fields
// and the POST to the registration server's "ingest/register".
#pragma once

#include <optional>

#include "certcollect/collector/certificate_collection.h"
#include "platform/url_request.h"

namespace svx::certcollect {

inline constexpr const char* kBrvFederateRequestPath = "ingest/register";
inline constexpr const char* kBrvUnderlyingErrorsKey = "UnderlyingErrors";
inline constexpr const char* kBrvUnderlyingErrorKey = "UnderlyingError";
inline constexpr const char* kBrvVerifySignatureKey = "verifySignature";

enum BrvFederateRequestErrorCode : std::int64_t {
    kBrvFederateNoJSON = 0,
    kBrvFederateNoPCRT = 1,
    kBrvFederateNoSIK = 2,
    kBrvFederateNoAttestation = 3,
    kBrvFederateNoSigningKey = 4,
    kBrvFederateNoSignature = 5,
};

class BrvFederateRequest {
  public:
    BrvFederateRequest() = default;
    ~BrvFederateRequest();
    BrvFederateRequest(const BrvFederateRequest&) = delete;
    BrvFederateRequest& operator=(const BrvFederateRequest&) = delete;

    xvq_ref_key_t signingKey();
    std::optional<platform::YrxURLRequest> buildRequest(BrvErrorOut error);
    platform::Value::Data jsonBodyForRequest(BrvErrorOut error);
    std::optional<std::vector<std::pair<std::string, std::string>>> headersDictionaryForBody(
        const platform::Value::Data& body, BrvErrorOut error);

  private:
    bool m_keyMade = false;
    xvq_ref_key_t m_signingKey = nullptr;
};

}  // namespace svx::certcollect
