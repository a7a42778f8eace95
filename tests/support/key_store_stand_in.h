// A stand-in for the kernel key store "OrvaleKeyStore", which Linux does not have. It answers the
// check call (selector 0) and the reference-key call (selector 43) for creating keys ("oc"),
// signing ("osgn"), the SIK collection, attestation and status ("osc", "osa", "ogss") with P-256
// keys that OpenSSL holds in this process and never sends out; every other selector answers from
// a table the test sets. Requests are read with the collector's own dictionary code, as the real
// key store reads what the client encodes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fostrel.h"

namespace svx::testing {

class KeyStoreStandIn {
  public:
    KeyStoreStandIn();
    ~KeyStoreStandIn();
    KeyStoreStandIn(const KeyStoreStandIn&) = delete;
    KeyStoreStandIn& operator=(const KeyStoreStandIn&) = delete;

    platform::fostrel::Reply handle(const platform::fostrel::Request& request);
    // Answers requests on a connected socket until the peer goes away.
    void serve(int socket);

    // The answer of a selector other than 0 and 43.
    void setAnswer(std::uint32_t selector, platform::fostrel::Reply reply);
    // The requests received, in order.
    std::vector<platform::fostrel::Request> requests() const;
    // The uncompressed public key of the SIK (what "osc" reports as "sikp").
    std::vector<std::uint8_t> sikPublicKey() const;

  private:
    struct Keys;
    std::vector<std::uint8_t> keyOperation(const std::vector<std::uint8_t>& request, std::uint32_t* status);

    mutable std::mutex m_mutex;
    std::unique_ptr<Keys> m_keys;
    std::map<std::uint32_t, platform::fostrel::Reply> m_answers;
    std::vector<platform::fostrel::Request> m_requests;
};

// One DER OCTET STRING holding the bytes, as the key store wraps a signature.
std::vector<std::uint8_t> derOctetString(const std::vector<std::uint8_t>& content);

// OpenSSL's check of an ECDSA P-256 signature (X9.62 DER) over a digest with an uncompressed key.
bool opensslVerifiesP256(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& digest,
                         const std::vector<std::uint8_t>& sig);

}  // namespace svx::testing
