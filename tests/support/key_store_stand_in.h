// The key store of the tests: the installed key store service (its check and reference-key calls,
// with keys held in this process), and for every other selector an answer from a table the test
// sets. It records the requests it receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certcollect/keystore_service/key_store_service.h"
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
    mutable std::mutex m_mutex;
    mutable certcollect::KeyStoreService m_service;
    std::map<std::uint32_t, platform::fostrel::Reply> m_answers;
    std::vector<platform::fostrel::Request> m_requests;
};

using certcollect::derOctetString;

// OpenSSL's check of an ECDSA P-256 signature (X9.62 DER) over a digest with an uncompressed key.
bool opensslVerifiesP256(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& digest,
                         const std::vector<std::uint8_t>& sig);

}  // namespace svx::testing
