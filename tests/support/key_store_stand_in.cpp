#include "key_store_stand_in.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace svx::testing {

namespace fostrel = platform::fostrel;
using Bytes = std::vector<std::uint8_t>;

KeyStoreStandIn::KeyStoreStandIn() = default;
KeyStoreStandIn::~KeyStoreStandIn() = default;

void KeyStoreStandIn::setAnswer(std::uint32_t selector, fostrel::Reply reply) {
    std::lock_guard lock(m_mutex);
    m_answers[selector] = std::move(reply);
}

std::vector<fostrel::Request> KeyStoreStandIn::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

Bytes KeyStoreStandIn::sikPublicKey() const {
    return m_service.sikPublicKey();
}

void KeyStoreStandIn::serve(int socket) {
    fostrel::serveConnection(socket, [this](const fostrel::Request& request, platform::qlm::UniqueFd*) {
        return handle(request);
    });
}

fostrel::Reply KeyStoreStandIn::handle(const fostrel::Request& request) {
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (request.kind == fostrel::RequestKind::Call && request.selector != 0 && request.selector != 43) {
            auto answer = m_answers.find(request.selector);
            return answer == m_answers.end() ? fostrel::Reply{fostrel::kKernError} : answer->second;
        }
    }
    return m_service.handle(request);
}

bool opensslVerifiesP256(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok =
        EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

}  // namespace svx::testing
