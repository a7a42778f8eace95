// For tests that play the identity server: a signing identity, and a cpp-httplib server on
// 127.0.0.1 (on a free port, or a given one) that records each request and answers with what the
// test set. Header-only; only test programs include it.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist.h"
#include "platform/value.h"

namespace svx::platform {

// A signing identity: a P-256 key (DER) and a self-signed certificate for it (DER).
struct TestIdentity {
    Value::Data privateKey;
    Value::Data certificate;

    static TestIdentity make() {
        TestIdentity identity;
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
        unsigned char* bytes = nullptr;
        int length = i2d_PrivateKey(key, &bytes);
        identity.privateKey.assign(bytes, bytes + length);
        OPENSSL_free(bytes);
        bytes = nullptr;
        length = i2d_X509(certificate, &bytes);
        identity.certificate.assign(bytes, bytes + length);
        OPENSSL_free(bytes);
        X509_free(certificate);
        EVP_PKEY_free(key);
        return identity;
    }
    // One identity for the whole test program: making one takes a while.
    static const TestIdentity& shared() {
        static const TestIdentity value = make();
        return value;
    }
};

// What the server saw of one request.
struct SeenRequest {
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0)
                return value;
        return "";
    }
};

// The identity server: records each request and answers with what the test set.
class IdentityServer {
  public:
    explicit IdentityServer(std::optional<int> port = std::nullopt) {
        m_server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({request.path, {request.headers.begin(), request.headers.end()}, request.body});
            response.status = m_status;
            response.set_content(m_reply, "application/x-plist");
        });
        if (port) {
            m_bound = m_server.bind_to_port("127.0.0.1", *port);
            m_port = *port;
        } else {
            m_port = m_server.bind_to_any_port("127.0.0.1");
            m_bound = m_port > 0;
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~IdentityServer() {
        // stop() reaches the accept loop only once it runs: wait for it, within a bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    bool bound() const { return m_bound; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void reply(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_reply = std::move(body);
    }
    void replyMap(const Value::Dict& map) {
        Value::Data bytes = *plist::encodeBinary(Value(map));
        reply(200, std::string(bytes.begin(), bytes.end()));
    }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_bound = false;
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    int m_status = 200;
    std::string m_reply;
};

}  // namespace svx::platform
