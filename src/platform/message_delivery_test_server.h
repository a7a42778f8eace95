// For tests that play the identity server on loopback: a signing identity, a cpp-httplib server
// on 127.0.0.1 and a free port that records what it was sent and answers what the test set, and
// ports that refuse connections or never answer. Only tests include it (it needs cpp-httplib).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist.h"
#include "platform/value.h"

namespace svx::platform {

// A signing identity: a P-256 key (DER) and a self-signed certificate for it (DER), which also
// serves a TLS server on 127.0.0.1.
struct TestIdentity;
inline const TestIdentity& sharedTestIdentity();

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
        X509_EXTENSION* altName = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(certificate, altName, -1);
        X509_EXTENSION_free(altName);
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
    static const TestIdentity& shared() { return sharedTestIdentity(); }
};

// One identity for the whole test program: making a key costs time.
inline const TestIdentity& sharedTestIdentity() {
    static const TestIdentity value = TestIdentity::make();
    return value;
}

// The shared identity's certificate and key as PEM files in `directory` (readable by all), for a
// TLS server on 127.0.0.1 and for the clients that trust it.
struct TestTLSFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

inline TestTLSFiles writeTestTLSFiles(const std::filesystem::path& directory) {
    const TestIdentity& identity = sharedTestIdentity();
    const unsigned char* bytes = identity.certificate.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(identity.certificate.size()));
    bytes = identity.privateKey.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(identity.privateKey.size()));
    const TestTLSFiles files{directory / "server.pem", directory / "server.key"};
    FILE* out = std::fopen(files.certificate.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.key.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    std::filesystem::permissions(files.certificate, std::filesystem::perms(0644));
    return files;
}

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
            answer(request, response);
        });
        // Downloads from the content storage are answered the same way.
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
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
    int port() const { return m_port; }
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
    // The reply to requests for `path` alone (status 200); other paths get the common one.
    void replyMapForPath(const std::string& path, const Value::Dict& map) { replyMapsForPath(path, {map}); }
    // The replies to the requests for `path`, one each in turn; the last answers every later one.
    void replyMapsForPath(const std::string& path, const std::vector<Value::Dict>& maps) {
        std::vector<std::string> bodies;
        for (const Value::Dict& map : maps) {
            Value::Data bytes = *plist::encodeBinary(Value(map));
            bodies.emplace_back(bytes.begin(), bytes.end());
        }
        std::lock_guard lock(m_mutex);
        m_repliesByPath[path] = std::move(bodies);
    }
    // Serves as the content storage at `uploadPath`: each file posted there is kept and answered
    // with its download address (`uploadPath` + "/<n>"), which serves it back.
    void storeUploadsAt(const std::string& uploadPath) {
        std::lock_guard lock(m_mutex);
        m_uploadPath = uploadPath;
    }
    // An identity query's answer: status 0 and, under "results", each URI's entry listing its
    // devices under "identities" (each a map of "push-token", "session-token",
    // "session-token-expires-seconds", "session-token-refresh-seconds" and "client-data").
    static Value::Dict queryAnswer(const std::map<std::string, Value::Array>& identitiesByURI) {
        Value::Dict results;
        for (const auto& [uri, identities] : identitiesByURI)
            results[uri] = Value(Value::Dict{{"identities", Value(identities)}});
        return {{"status", Value(0)}, {"results", Value(std::move(results))}};
    }
    // One device of a query answer.
    static Value queryIdentity(const Value::Data& pushToken, const Value::Data& sessionToken,
                               const Value::Dict& clientData, std::int64_t expiresSeconds = 3600,
                               std::int64_t refreshSeconds = 1800) {
        return Value(Value::Dict{{"push-token", Value(pushToken)},
                                 {"session-token", Value(sessionToken)},
                                 {"session-token-expires-seconds", Value(expiresSeconds)},
                                 {"session-token-refresh-seconds", Value(refreshSeconds)},
                                 {"client-data", Value(clientData)}});
    }

    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // What the server saw of the requests for `path`, in order.
    std::vector<SeenRequest> seenAt(const std::string& path) const {
        std::vector<SeenRequest> out;
        for (const SeenRequest& request : seen())
            if (request.path == path)
                out.push_back(request);
        return out;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    void answer(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({request.path, {request.headers.begin(), request.headers.end()}, request.body});
        if (!m_uploadPath.empty() && request.path == m_uploadPath && request.method == "POST") {
            m_uploads.push_back(request.body);
            const std::string address = url(m_uploadPath + "/" + std::to_string(m_uploads.size() - 1));
            const Value::Data bytes = *plist::encodeBinary(
                Value(Value::Dict{{"owner", Value("test-storage")},
                                  {"url", Value(address)},
                                  {"signature", Value(Value::Data{0x51, 0x6e})},
                                  {"size", Value(static_cast<std::int64_t>(request.body.size()))}}));
            response.status = 200;
            response.set_content(std::string(bytes.begin(), bytes.end()), "application/x-plist");
            return;
        }
        if (!m_uploadPath.empty() && request.path.starts_with(m_uploadPath + "/") && request.method == "GET") {
            const std::string number = request.path.substr(m_uploadPath.size() + 1);
            const std::size_t index = number.empty() || number.find_first_not_of("0123456789") != std::string::npos
                                          ? m_uploads.size()
                                          : std::stoul(number);
            response.status = index < m_uploads.size() ? 200 : 404;
            response.set_content(index < m_uploads.size() ? m_uploads[index] : std::string(),
                                 "application/octet-stream");
            return;
        }
        const auto own = m_repliesByPath.find(request.path);
        response.status = own == m_repliesByPath.end() ? m_status : 200;
        response.set_content(own == m_repliesByPath.end() ? m_reply : own->second.front(),
                             "application/x-plist");
        if (own != m_repliesByPath.end() && own->second.size() > 1)
            own->second.erase(own->second.begin());
    }

    int m_port = 0;
    bool m_bound = false;
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    int m_status = 200;
    std::string m_reply;
    std::map<std::string, std::vector<std::string>> m_repliesByPath;
    std::string m_uploadPath;
    std::vector<std::string> m_uploads;
};

// A loopback port with a socket on it that either refuses connections (bound, not listening) or
// takes them and never answers (listening, never accepting).
class SilentPort {
  public:
    explicit SilentPort(bool listening) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (listening)
            ::listen(m_fd, 4);
    }
    ~SilentPort() { close(); }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/silent"; }

  private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace svx::platform
