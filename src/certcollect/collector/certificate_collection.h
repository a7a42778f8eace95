// The device's certificate parts: the PCRT of the collection library, the SIK collection blob and
// the signing attestation of the key store, the request signing key and its signature, and the
// hand-over of the server's segment-usage information. Every library or key-store status travels
// in the error's user information; every buffer handed out is released on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "certcollect/keystore/xvq_ref_key.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx::certcollect {

inline constexpr const char* kBrvCertificateCollectionErrorDomain =
    "com.orvale.nubra.brevand.BrvCertificateCollection";
inline constexpr const char* kBrvCollectionErrorKey = "CollectionError";
inline constexpr const char* kBrvSUInfoProcessErrorKey = "SUInfoProcessErrorKey";
inline constexpr const char* kBrvBootTicketPath = "/System/Library/Caches/bootticket.der";
inline constexpr const char* kBrvHasPKAProperty = "HasPKA";
inline constexpr const char* kBrvSUInfoGroupContainer = "systemgroup.com.orvale.varnok.suinfo";
// The signing key: key-store handle 0, class 11, type 5 with the PKA, else 4.
inline constexpr std::int32_t kBrvSigningKeyHandle = 0;
inline constexpr std::int32_t kBrvSigningKeyClass = 11;
inline constexpr std::int32_t kBrvSigningKeyTypePKA = 5;
inline constexpr std::int32_t kBrvSigningKeyTypeP256 = 4;
inline constexpr std::size_t kBrvMaxBootTicketSize = 1024 * 1024;

enum BrvCertificateCollectionErrorCode : std::int64_t {
    kBrvNoPCRT = 1,
    kBrvNoSIK = 2,
    kBrvNoSigningKey = 3,
    kBrvNoSigningAttestation = 4,
    kBrvSUInfoRejected = 5,
    kBrvNoSignature = 6,
    kBrvNoBootTicket = 7,
};

using BrvErrorOut = std::optional<platform::Error>*;

class BrvCertificateCollection {
  public:
    static platform::Value::Data collectPcrt(BrvErrorOut error);
    static platform::Value::Data collectSIK(BrvErrorOut error);
    static platform::Value::Data collectSigningAttestationWithSigningKey(xvq_ref_key_t key,
                                                                         BrvErrorOut error);
    static platform::Value::Data signatureForData(const platform::Value::Data& data, xvq_ref_key_t key,
                                                  BrvErrorOut error);
    static platform::Value::Data publicKeyForSigningKey(xvq_ref_key_t key);
    static xvq_ref_key_t signingKeyWithError(BrvErrorOut error);
    static void freeSigningKey(xvq_ref_key_t* key);
    static bool hasPKA();
    static bool processSegmentUsageInfo(const std::string& suinfo, BrvErrorOut error);

    // Base64 text to bytes, characters outside the alphabet skipped; none when what is left is
    // no Base64.
    static std::optional<platform::Value::Data> dataFromBase64IgnoringUnknown(const std::string& text);
    // For tests: the PKA answer is read again at the next call.
    static void resetPKAForTesting();
};

}  // namespace svx::certcollect
