// Two built daemons, a watch and a phone, each in a network namespace of its own, paired and joined
// by a veth cable that serves as their Wi-Fi, as the two-device scenarios set them up (the
// Bluetooth stand-in pipe is cut once their link has come up, so that everything crosses the cable). Measured
// beside a plain TCP socket between the same two namespaces:
//   - 1 KiB data messages from a client of the watch to a client of the phone (client -> daemon ->
//     link -> daemon -> client): sent back to back, the time per message; one at a time, the
//     median and the 99th percentile of the time from the send to the arrival;
//   - a 50 MB file a client of the watch sends as a resource transfer, from the send to the
//     phone's client hearing of the whole file, beside the file's bytes written through the socket
//     into a file on the other side, and beside the same bytes written into a file that is synced
//     there, with a SHA-256 of them taken on each side.
// The messages are also held against the same road built of raw parts between the namespaces: on
// the watch's side a synced SQLite insert (the message store's pragmas) and AES-256-GCM sealing
// (OpenSSL), the TCP socket, on the phone's side the opening and a hand-over to a client thread
// over a Unix socket pair, the client's acknowledgement back to the watch's side and a synced
// delete there; timed, as the daemons are, to the client's receipt.
// Last, on two more devices of the user whose daemons have the local link switched off (none is
// expected, so nothing waits for one), 1 KiB messages from a client of the watch's account to a
// client of the phone's through the push broker, held against a synced SQLite insert,
// mosquitto_pub to mosquitto_sub through the same broker and a synced insert of what arrived; and
// the same on a pair homed on two bridged brokers, held against the pair on one.
// It needs root (namespaces, the cable); without root every row says "skipped".
// SVX_BENCH_MESSAGES sets the messages of a back-to-back round (500), SVX_BENCH_PUSH_MESSAGES those
// of one through the broker (100), SVX_BENCH_FILE_MB the file's size (50); SVX_BENCH_LOG names a
// file for both daemons' output; SVX_BENCH_ROWS names the groups of rows to run, of "messages",
// "files" and "push" (all of them).
// SVX_SOAK_SECONDS or SVX_SOAK_MESSAGES runs the soak instead of the rows: 1 KiB messages back to
// back for that long, with a line per 10,000 (and a last one after 3 s idle) of each daemon's
// resident memory, allocator heap (in use and held, read through gdb when it is there;
// SVX_SOAK_HEAP=0 leaves it out, as it stops the daemon a moment), descriptors, disk (the files
// under its root) and log bytes, each with its growth. The allocator's "held" counts pages it gave
// back inside its arenas; the resident memory shows what it returned. A message counts once, by its
// GUID: the copies the local service lets through (after a daemon was stopped a moment) are
// acknowledged and counted apart.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "account_clients.h"
#include "child_process.h"
#include "comparison.h"
#include "local_service_client.h"
#include "namespaced_daemons.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/value.h"
#include "process_usage.h"
#include "two_devices.h"

namespace {

namespace fs = std::filesystem;
using svx::platform::Value;
using svx::testing::NamespacedDaemons;
using svx::testing::ServiceClient;
using svx::testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr std::uint16_t kReferencePort = 47'811;
constexpr std::size_t kMessageBytes = 1024;
constexpr int kLatencySamples = 200;
constexpr int kPushLatencySamples = 100;
constexpr double kTimeout = 120;
constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kNowConnected = "_connectivityChangedForDefaultDevice: NO -> YES";
constexpr std::size_t kSoakEvery = 10'000;
constexpr std::size_t kSoakWindow = 500;

int fromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int number = value ? std::atoi(value) : 0;
    return number > 0 ? number : fallback;
}

// Runs `make` on a thread that entered the named network namespace: a socket it makes lives there.
int inNamespace(const std::string& name, const std::function<int()>& make) {
    int made = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
            made = make();
        if (ns >= 0)
            ::close(ns);
    }).join();
    return made;
}

sockaddr_in referenceAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, TwoDevices::kAddresses[kPhone], &address.sin_addr);
    return address;
}

bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// The reference road of a message, built of raw parts: the watch's end stores, seals and sends
// each message and deletes it once the acknowledgement is back; the phone's end opens it and hands
// it to a client thread over a Unix socket pair, whose acknowledgement goes back. Frames are
// "<4-byte length><nonce><ciphertext><tag>" one way and a 4-byte message number the other.
class ReferenceRoad {
  public:
    ~ReferenceRoad() { stop(); }

    // Empty, or why the road cannot run. `toPhone`/`fromWatch` are the two ends of a connected TCP
    // socket between the namespaces (owned by the caller); the store is made at `storePath`.
    std::string start(int toPhone, int fromWatch, const fs::path& storePath) {
        m_toPhone = toPhone;
        m_fromWatch = fromWatch;
        if (RAND_bytes(m_key, sizeof m_key) != 1)
            return "no key";
        if (sqlite3_open(storePath.c_str(), &m_db) != SQLITE_OK)
            return "no reference store";
        for (const char* sql :
             {"PRAGMA auto_vacuum = 2", "PRAGMA journal_mode = wal", "PRAGMA foreign_keys = ON",
              "CREATE TABLE IF NOT EXISTS outgoing_message (guid TEXT NOT NULL, data BLOB)",
              "CREATE INDEX IF NOT EXISTS outgoing_message_guid_idx ON outgoing_message(guid)"})
            if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                return std::string("reference store: ") + sqlite3_errmsg(m_db);
        if (sqlite3_prepare_v2(m_db, "INSERT INTO outgoing_message (guid, data) VALUES (?, ?)", -1, &m_insert,
                               nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(m_db, "DELETE FROM outgoing_message WHERE guid = ?", -1, &m_delete, nullptr) !=
                SQLITE_OK)
            return "reference statements";
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_client) != 0)
            return "no client socket pair";
        m_threads.emplace_back([this] { phoneEnd(); });
        m_threads.emplace_back([this] { clientEnd(); });
        m_threads.emplace_back([this] { acknowledgements(); });
        return "";
    }

    // Back to back: the seconds per message from the first store to the last receipt.
    std::optional<double> backToBack(int count) {
        const int first = m_sent;
        const double start = svxbench::now();
        for (int i = 0; i < count; ++i)
            if (!send())
                return std::nullopt;
        if (!waitFor(m_received, first + count))
            return std::nullopt;
        const double elapsed = svxbench::now() - start;
        return waitFor(m_deleted, first + count) ? std::optional(elapsed / count) : std::nullopt;
    }

    // One at a time: the seconds from each store to its receipt, each deleted before the next.
    std::optional<std::vector<double>> latencies(int count) {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            const double start = svxbench::now();
            if (!send() || !waitFor(m_received, m_sent))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
            if (!waitFor(m_deleted, m_sent))
                return std::nullopt;
        }
        return samples;
    }

    // Ends the road's threads and closes its store; the TCP sockets stay the caller's.
    void stop() {
        // The ends see their sockets shut and leave.
        for (int fd : {m_client[0], m_client[1]})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        for (int fd : {m_toPhone, m_fromWatch})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
        for (int& fd : m_client)
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_delete);
        sqlite3_close(m_db);
        m_insert = m_delete = nullptr;
        m_db = nullptr;
        m_toPhone = m_fromWatch = -1;
    }

  private:
    static constexpr std::size_t kNonce = 12, kTag = 16;

    static std::string guidOf(std::uint32_t number) { return "REFERENCE-" + std::to_string(number); }

    bool step(sqlite3_stmt* statement) {
        std::lock_guard lock(m_dbMutex);
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return done;
    }

    // The watch's end: stored (synced), sealed, sent.
    bool send() {
        static const std::vector<unsigned char> payload(kMessageBytes, 'm');
        const std::uint32_t number = static_cast<std::uint32_t>(++m_sent);
        const std::string guid = guidOf(number);
        {
            std::lock_guard lock(m_dbMutex);
            sqlite3_bind_text(m_insert, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(m_insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        }
        if (!step(m_insert))
            return false;
        std::vector<unsigned char> frame(4 + 4 + kNonce + payload.size() + kTag);
        const std::uint32_t length = htonl(static_cast<std::uint32_t>(frame.size() - 4));
        std::memcpy(frame.data(), &length, 4);
        const std::uint32_t wireNumber = htonl(number);
        std::memcpy(frame.data() + 4, &wireNumber, 4);
        unsigned char* nonce = frame.data() + 8;
        if (RAND_bytes(nonce, kNonce) != 1)
            return false;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int written = 0, last = 0;
        const bool sealed =
            context && EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, m_key, nonce) == 1 &&
            EVP_EncryptUpdate(context, nullptr, &written, frame.data() + 4, 4) == 1 &&
            EVP_EncryptUpdate(context, nonce + kNonce, &written, payload.data(),
                              static_cast<int>(payload.size())) == 1 &&
            EVP_EncryptFinal_ex(context, nonce + kNonce + written, &last) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTag, nonce + kNonce + payload.size()) == 1;
        EVP_CIPHER_CTX_free(context);
        return sealed && sendAll(m_toPhone, reinterpret_cast<const char*>(frame.data()), frame.size());
    }

    // The phone's end: each frame opened and handed to the client; each acknowledgement of the
    // client's sent back.
    void phoneEnd() {
        std::thread acks([this] {
            std::uint32_t number = 0;
            while (receiveAll(m_client[0], reinterpret_cast<char*>(&number), 4))
                if (!sendAll(m_fromWatch, reinterpret_cast<const char*>(&number), 4))
                    return;
        });
        std::vector<unsigned char> frame, opened(kMessageBytes);
        std::uint32_t length = 0;
        while (receiveAll(m_fromWatch, reinterpret_cast<char*>(&length), 4)) {
            frame.resize(ntohl(length));
            if (frame.size() < 4 + kNonce + kTag ||
                !receiveAll(m_fromWatch, reinterpret_cast<char*>(frame.data()), frame.size()))
                break;
            const std::size_t sealedBytes = frame.size() - 4 - kNonce - kTag;
            opened.resize(sealedBytes);
            EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
            int written = 0, last = 0;
            unsigned char* nonce = frame.data() + 4;
            const bool ok =
                context && EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, m_key, nonce) == 1 &&
                EVP_DecryptUpdate(context, nullptr, &written, frame.data(), 4) == 1 &&
                EVP_DecryptUpdate(context, opened.data(), &written, nonce + kNonce,
                                  static_cast<int>(sealedBytes)) == 1 &&
                EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTag, nonce + kNonce + sealedBytes) == 1 &&
                EVP_DecryptFinal_ex(context, opened.data() + written, &last) == 1;
            EVP_CIPHER_CTX_free(context);
            // The hand-over: the message number and the opened bytes, as a client's service would.
            std::vector<char> handed(8 + opened.size());
            const std::uint32_t size = htonl(static_cast<std::uint32_t>(opened.size()));
            std::memcpy(handed.data(), frame.data(), 4);
            std::memcpy(handed.data() + 4, &size, 4);
            std::memcpy(handed.data() + 8, opened.data(), opened.size());
            if (!ok || !sendAll(m_client[0], handed.data(), handed.size()))
                break;
        }
        ::shutdown(m_client[0], SHUT_RDWR);
        acks.join();
    }

    // The client: takes each message and acknowledges it.
    void clientEnd() {
        std::vector<char> message;
        char header[8];
        while (receiveAll(m_client[1], header, sizeof header)) {
            std::uint32_t size = 0;
            std::memcpy(&size, header + 4, 4);
            message.resize(ntohl(size));
            if (!receiveAll(m_client[1], message.data(), message.size()))
                break;
            bump(m_received);
            if (!sendAll(m_client[1], header, 4))
                break;
        }
    }

    // The watch's end: a message acknowledged is deleted, synced.
    void acknowledgements() {
        std::uint32_t number = 0;
        while (receiveAll(m_toPhone, reinterpret_cast<char*>(&number), 4)) {
            const std::string guid = guidOf(ntohl(number));
            {
                std::lock_guard lock(m_dbMutex);
                sqlite3_bind_text(m_delete, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
            }
            if (!step(m_delete))
                break;
            bump(m_deleted);
        }
    }

    void bump(int& counter) {
        {
            std::lock_guard lock(m_mutex);
            ++counter;
        }
        m_changed.notify_all();
    }

    bool waitFor(const int& counter, int wanted) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
            return counter >= wanted || m_stopped;
        }) && counter >= wanted;
    }

    unsigned char m_key[32] = {};
    int m_toPhone = -1;
    int m_fromWatch = -1;
    int m_client[2] = {-1, -1};
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_delete = nullptr;
    std::mutex m_dbMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
    int m_sent = 0;      // the watch's end only
    int m_received = 0;  // under m_mutex
    int m_deleted = 0;   // under m_mutex
    std::vector<std::thread> m_threads;
};

// A SHA-256 taken as the bytes go by; one that is not `used` takes nothing and costs nothing.
struct Digest {
    explicit Digest(bool used) : context(used ? EVP_MD_CTX_new() : nullptr) {
        if (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
            failed = true;
    }
    ~Digest() { EVP_MD_CTX_free(context); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    bool add(const char* bytes, std::size_t size) {
        return !context || EVP_DigestUpdate(context, bytes, size) == 1;
    }
    bool finish() { return !failed && (!context || EVP_DigestFinal_ex(context, value.data(), nullptr) == 1); }

    EVP_MD_CTX* context;
    bool failed = false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
};

// The push road built of raw parts on the devices' broker: a synced SQLite insert (the message
// store's pragmas), a line through a long-lived mosquitto_pub (-l) to a long-lived mosquitto_sub at
// QoS 1, and a synced insert of what arrived; timed to the second insert.
class PushReference {
  public:
    ~PushReference() { stop(); }

    // Empty, or why the road cannot run.
    std::string start(svx::platform::TestPushBroker& broker, const fs::path& directory) {
        for (int side : {0, 1}) {
            const fs::path path = directory / ("push-reference-" + std::to_string(side) + ".db");
            if (sqlite3_open(path.c_str(), &m_db[side]) != SQLITE_OK)
                return "no push reference store";
            for (const char* sql :
                 {"PRAGMA auto_vacuum = 2", "PRAGMA journal_mode = wal", "PRAGMA foreign_keys = ON",
                  "CREATE TABLE IF NOT EXISTS message (guid TEXT NOT NULL, data BLOB)"})
                if (sqlite3_exec(m_db[side], sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    return std::string("push reference store: ") + sqlite3_errmsg(m_db[side]);
            if (sqlite3_prepare_v2(m_db[side], "INSERT INTO message (guid, data) VALUES (?, ?)", -1,
                                   &m_insert[side], nullptr) != SQLITE_OK)
                return "push reference statement";
        }
        // Two users of their own, on a topic the broker's rules let the one read and the other write.
        const auto reader = broker.provision("bench-reader");
        const auto writer = broker.provision("bench-writer");
        if (reader.password.empty() || writer.password.empty())
            return "the broker took no reference users";
        const std::string port = std::to_string(broker.port());
        const std::string topic = "svx/bench/" + reader.username + "/" + writer.username;
        m_subscriber.emplace("/usr/bin/mosquitto_sub",
                             std::vector<std::string>{"-h", "127.0.0.1", "-p", port, "-u", reader.username,
                                                      "-P", reader.password, "-q", "1", "-t", topic});
        m_publisher.emplace("/usr/bin/mosquitto_pub",
                            std::vector<std::string>{"-h", "127.0.0.1", "-p", port, "-u", writer.username,
                                                     "-P", writer.password, "-q", "1", "-t", topic, "-l"});
        // The subscriber is ready when a line gets through.
        if (!m_subscriber->started() || !m_publisher->started() || !m_publisher->writeLine("ready") ||
            m_subscriber->readLine() != "ready")
            return "no mosquitto_pub / mosquitto_sub";
        return "";
    }

    std::optional<double> backToBack(int count) {
        const double start = svxbench::now();
        bool received = true;
        std::thread reader([&] {
            for (int i = 0; i < count && received; ++i)
                received = store(1, m_subscriber->readLine());
        });
        bool ok = true;
        for (int i = 0; i < count && ok; ++i)
            ok = send();
        reader.join();
        return ok && received ? std::optional((svxbench::now() - start) / count) : std::nullopt;
    }

    std::optional<std::vector<double>> latencies(int count) {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            const double start = svxbench::now();
            if (!send() || !store(1, m_subscriber->readLine()))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        return samples;
    }

    void stop() {
        if (m_publisher)
            m_publisher->stop();
        if (m_subscriber)
            m_subscriber->stop();
        for (int side : {0, 1}) {
            sqlite3_finalize(std::exchange(m_insert[side], nullptr));
            sqlite3_close(std::exchange(m_db[side], nullptr));
        }
    }

  private:
    // About the size of the daemons' encoded message, on one line.
    bool send() {
        const std::string line =
            "REFERENCE-" + std::to_string(++m_sent) + " " + std::string(kMessageBytes, 'm');
        return store(0, line) && m_publisher->writeLine(line);
    }

    bool store(int side, const std::string& line) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            return false;
        sqlite3_bind_text(m_insert[side], 1, line.c_str(), static_cast<int>(space), SQLITE_TRANSIENT);
        sqlite3_bind_blob(m_insert[side], 2, line.data() + space + 1,
                          static_cast<int>(line.size() - space - 1), SQLITE_STATIC);
        const bool done = sqlite3_step(m_insert[side]) == SQLITE_DONE;
        sqlite3_reset(m_insert[side]);
        sqlite3_clear_bindings(m_insert[side]);
        return done;
    }

    sqlite3* m_db[2] = {nullptr, nullptr};
    sqlite3_stmt* m_insert[2] = {nullptr, nullptr};
    std::optional<svxbench::ChildProcess> m_subscriber;
    std::optional<svxbench::ChildProcess> m_publisher;
    int m_sent = 0;
};

// Two devices of the user on the push road alone: the user's account set up on both, and on both
// the local link switched off by the daemon's own setting ("DisableLocalDelivery" of
// "com.orvale.svx", read at start), so that neither expects a local link to the other and a
// message from the watch's client to the phone's address goes to the push broker at once. (A
// paired device that is merely out of reach is still tried over the link first: its messages
// wait out the fallback delay, 20 s, then 0.1 s each while the fallback is fresh.) Bridged, the
// watch is homed on one broker and the phone on another, as scripts/push-bridge links them.
class PushPair {
  public:
    ~PushPair() {
        m_accounts.reset();
        if (!m_devices)
            return;
        // Beside the link's devices' log, as "<SVX_BENCH_LOG>-push" or "-bridged".
        if (const char* log = std::getenv("SVX_BENCH_LOG"); log && *log)
            std::ofstream(std::string(log) + (m_bridged ? "-bridged" : "-push")) << m_devices->daemons().output();
        (void)m_devices->stop();
    }

    // Empty, or why the pair cannot run.
    std::string start(bool bridged) {
        m_bridged = bridged;
        if (std::string why = TwoDevices::skipReason(); !why.empty())
            return why;
        m_devices = bridged ? std::make_unique<TwoDevices>(TwoDevices::BridgedBrokers{})
                            : std::make_unique<TwoDevices>();
        for (auto side : {kWatch, kPhone}) {
            svx::platform::FilePreferences preferences(m_devices->root(side) / "var/mobile/Library/Preferences");
            if (!preferences.setMultiple({{"DisableLocalDelivery", Value(true)}}, {}, "com.orvale.svx"))
                return "the local link could not be switched off";
        }
        if (std::string failed = m_devices->start(); !failed.empty())
            return failed;
        if (std::string failed = m_devices->setUpAccounts(); !failed.empty())
            return failed;
        m_accounts = std::make_unique<svx::testing::AccountClients>(*m_devices);
        for (auto side : {kWatch, kPhone})
            if (std::string failed = m_accounts->connect(side); !failed.empty())
                return failed;
        // The first also looks the phone's identity up.
        return pushOne() ? "" : "no first message through the broker";
    }

    TwoDevices& devices() { return *m_devices; }

    // Back to back: the seconds per message from the first send to the last arrival.
    std::optional<double> backToBack(int count) {
        const int first = m_sends;
        const double start = svxbench::now();
        for (int i = 0; i < count; ++i)
            m_accounts->send(kWatch, "BENCH-PUSH-" + std::to_string(++m_sends));
        for (int i = first + 1; i <= m_sends; ++i)
            if (!m_accounts->waitHeard(kPhone, "BENCH-PUSH-" + std::to_string(i), kTimeout)) {
                giveUp("push message BENCH-PUSH-" + std::to_string(i));
                return std::nullopt;
            }
        const double elapsed = svxbench::now() - start;
        m_accounts->acknowledge(kPhone);
        return elapsed / count;
    }

    // One at a time: the seconds from each send to its arrival.
    std::optional<std::vector<double>> latencies(int count) {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            const double start = svxbench::now();
            if (!pushOne())
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        m_accounts->acknowledge(kPhone);
        return samples;
    }

  private:
    // One message from the watch's client until the phone's client has it.
    bool pushOne() {
        const std::string body = "BENCH-PUSH-" + std::to_string(++m_sends);
        m_accounts->send(kWatch, body);
        if (m_accounts->waitHeard(kPhone, body, kTimeout))
            return true;
        giveUp("push message " + body);
        return false;
    }

    void giveUp(const std::string& what) {
        std::fprintf(stderr, "two devices, push: %s did not arrive within %.0f s\n%s", what.c_str(), kTimeout,
                     m_devices->logTail(60).c_str());
    }

    std::unique_ptr<TwoDevices> m_devices;
    std::unique_ptr<svx::testing::AccountClients> m_accounts;
    bool m_bridged = false;
    int m_sends = 0;
};

// The two devices of the two-device scenarios, on the cable alone, a client of the local service on
// each and the reference's connected TCP socket between their namespaces.
class Bench {
  public:
    // Empty, or why the devices did not come up.
    std::string setUp() {
        if (std::string why = TwoDevices::skipReason(); !why.empty())
            return why;
        m_devices = std::make_unique<TwoDevices>();
        if (std::string failed = m_devices->startPaired(); !failed.empty())
            return failed;
        if (std::string failed = m_devices->waitForWiFi(); !failed.empty())
            return failed;
        const std::vector<std::int64_t> commands{242, 227};
        const std::uint32_t capabilities = svx::kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                           svx::kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                           svx::kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
        if (!m_receiver.connect(m_devices->root(kPhone), commands, capabilities) ||
            !m_sender.connect(m_devices->root(kWatch), commands, capabilities))
            return "no clients";
        // A first message over the pipe, as the scenarios send theirs before they cut it.
        sendData();
        if (!waitForData(m_arrived + 1))
            return "no message over the pipe";
        std::size_t connections[2];
        for (auto side : {kWatch, kPhone})
            connections[side] = svx::testing::occurrences(daemons().daemon(side).output(), kNowConnected);
        if (!daemons().relay().cut(kTimeout))
            return "the pipe was not cut";
        for (auto side : {kWatch, kPhone})
            if (!daemons().waitForOutput(side, "current link: InfraWiFi") ||
                !daemons().waitForOutput(side, kNowConnected, kTimeout, connections[side] + 1))
                return "the link did not come up over the cable";
        if (std::string failed = connectReference(kReferencePort, m_referenceIn, m_referenceOut);
            !failed.empty())
            return failed;
        if (std::string failed = connectReference(kReferencePort + 1, m_roadIn, m_roadOut); !failed.empty())
            return failed;
        return m_road.start(m_roadOut, m_roadIn,
                            m_devices->root(kWatch).parent_path() / "reference-store.db");
    }

    ~Bench() {
        m_road.stop();
        for (int fd : {m_referenceIn, m_referenceOut, m_roadIn, m_roadOut})
            if (fd >= 0)
                ::close(fd);
        if (m_devices) {
            // Where the time goes shows in the daemons' log timestamps.
            if (const char* log = std::getenv("SVX_BENCH_LOG"); log && *log)
                std::ofstream(log) << daemons().output();
            m_receiver.disconnect();
            m_sender.disconnect();
            (void)m_devices->stop();
        }
    }

    // Back to back: the seconds per message from the first send to the last arrival.
    std::optional<double> messagesBackToBack() {
        const int count = fromEnvironment("SVX_BENCH_MESSAGES", 500);
        const std::size_t wanted = m_arrived + static_cast<std::size_t>(count);
        const double start = svxbench::now();
        for (int i = 0; i < count; ++i)
            sendData();
        if (!waitForData(wanted))
            return std::nullopt;
        return (svxbench::now() - start) / count;
    }

    // One at a time: the seconds from each send to its arrival.
    std::optional<std::vector<double>> messageLatencies() {
        std::vector<double> samples;
        for (int i = 0; i < kLatencySamples; ++i) {
            const double start = svxbench::now();
            sendData();
            if (!waitForData(m_arrived + 1))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        return samples;
    }

    std::optional<double> referenceBackToBack() {
        const int count = fromEnvironment("SVX_BENCH_MESSAGES", 500);
        std::vector<char> message(kMessageBytes, 'm');
        std::vector<char> all(message.size() * static_cast<std::size_t>(count));
        const double start = svxbench::now();
        std::thread reader([&] { (void)receiveAll(m_referenceIn, all.data(), all.size()); });
        bool ok = true;
        for (int i = 0; i < count && ok; ++i)
            ok = sendAll(m_referenceOut, message.data(), message.size());
        reader.join();
        return ok ? std::optional((svxbench::now() - start) / count) : std::nullopt;
    }

    std::optional<double> roadBackToBack() {
        return m_road.backToBack(fromEnvironment("SVX_BENCH_MESSAGES", 500));
    }
    std::optional<std::vector<double>> roadLatencies() { return m_road.latencies(kLatencySamples); }

    std::optional<std::vector<double>> referenceLatencies() {
        std::vector<char> message(kMessageBytes, 'm');
        std::vector<char> got(kMessageBytes);
        std::vector<double> samples;
        for (int i = 0; i < kLatencySamples; ++i) {
            const double start = svxbench::now();
            if (!sendAll(m_referenceOut, message.data(), message.size()) ||
                !receiveAll(m_referenceIn, got.data(), got.size()))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        return samples;
    }

    // The file from the send to the phone's client hearing of it whole.
    std::optional<double> fileTransfer() {
        const fs::path file =
            m_devices->root(kWatch) / "outgoing" / ("BENCH-FILE-" + std::to_string(++m_sends));
        fs::create_directories(file.parent_path());
        fs::copy_file(source(), file);
        const std::string identifier = "BENCH-FILE-" + std::to_string(m_sends);
        const double start = svxbench::now();
        m_sender.call(
            "sendMessageWithSendParameters:",
            {Value(Value::Dict{
                {"accountUUID", Value(m_sender.accountID)},
                {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                {"priority", Value(200)},
                {"identifier", Value(identifier)},
                {"message",
                 Value(Value::Dict{{svx::platform::SVXMessageResourceTransferURLKey, Value(file.string())},
                                   {svx::platform::SVXMessageResourceTransferMetadataKey,
                                    Value(Value::Dict{{"name", Value(identifier)}})}})}})});
        std::optional<std::string> arrived;
        Value context;
        const bool ok = m_receiver.granted.waitUntil(
            [&](const svx::daemontest::TestClient& client) {
                while (!arrived && m_scanned < client.callbacks().size()) {
                    const auto& callback = client.callbacks()[m_scanned++];
                    if (const std::string* url =
                            callback.selector == kMessageSelector && callback.arguments.size() == 7
                                ? callback.arguments[2][svx::platform::SVXMessageResourceTransferURLKey]
                                      .asString()
                                : nullptr) {
                        arrived = *url;
                        context = callback.arguments[6];
                    }
                }
                return arrived.has_value();
            },
            kTimeout);
        const double elapsed = svxbench::now() - start;
        if (!ok)
            giveUp("file " + identifier);
        // Taken, as a client does: the sender's daemon lets its copy of the file go.
        if (arrived)
            m_receiver.call(
                "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:"
                "messageSize:priority:broadcastID:",
                {context["SVXMessageContextStorageGuid"],
                 context["SVXMessageContextOutgoingResponseIdentifier"], Value(m_receiver.accountID),
                 context["SVXMessageContextBroadcastTime"], Value(0), Value(200),
                 context["SVXMessageContextBroadcastID"]});
        std::error_code ignored;
        if (arrived && fs::file_size(*arrived, ignored) != fs::file_size(source())) {
            std::fprintf(stderr, "the file arrived as %s with %ju bytes\n", arrived->c_str(),
                         static_cast<std::uintmax_t>(fs::file_size(*arrived, ignored)));
            return std::nullopt;
        }
        if (arrived)
            fs::remove(*arrived, ignored);
        fs::remove(file, ignored);
        return ok ? std::optional(elapsed) : std::nullopt;
    }

    // The file read and written through the socket into a file beside the phone's own; as the
    // file's road built of raw parts (`road`), that file is synced too and a SHA-256 of the bytes
    // is taken on each side, which must agree.
    std::optional<double> referenceFileTransfer(bool road = false) {
        const fs::path target = m_devices->root(kPhone) / "reference-file";
        const std::uintmax_t size = fs::file_size(source());
        const double start = svxbench::now();
        Digest received(road), sent(road);
        bool stored = false;
        std::thread reader([&] {
            std::vector<char> buffer(64 * 1024);
            const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool ok = out >= 0;
            std::uintmax_t left = size;
            while (ok && left > 0) {
                const ssize_t got =
                    ::recv(m_referenceIn, buffer.data(), std::min<std::uintmax_t>(left, buffer.size()), 0);
                ok = got > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got &&
                     received.add(buffer.data(), static_cast<std::size_t>(got));
                if (ok)
                    left -= static_cast<std::uintmax_t>(got);
            }
            ok = ok && (!road || ::fsync(out) == 0) && received.finish();
            if (out >= 0)
                ok = ::close(out) == 0 && ok;
            stored = ok;
        });
        const int in = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(64 * 1024);
        bool ok = in >= 0;
        for (ssize_t got; ok && (got = ::read(in, buffer.data(), buffer.size())) > 0;)
            ok = sent.add(buffer.data(), static_cast<std::size_t>(got)) &&
                 sendAll(m_referenceOut, buffer.data(), static_cast<std::size_t>(got));
        ok = ok && sent.finish();
        if (in >= 0)
            ::close(in);
        reader.join();
        const double elapsed = svxbench::now() - start;
        std::error_code ignored;
        fs::remove(target, ignored);
        return ok && stored && sent.value == received.value ? std::optional(elapsed) : std::nullopt;
    }

    // Seconds the soak waits after its last message before its last reading.
    static constexpr int kSoakIdleSeconds = 3;
    // The soak: 1 KiB messages back to back (at most kSoakWindow on their way at once) for
    // `seconds` or `messages`, whichever ends first (0: no limit), with a line per kSoakEvery
    // messages of what each daemon holds and how much that grew since the line before. The
    // clients' records and the daemons' output are let go at each line, so that a long run fits
    // in memory. False when a message did not arrive.
    bool soak(double seconds, std::size_t messages) {
        const char* heapSetting = std::getenv("SVX_SOAK_HEAP");
        const bool heap =
            svxbench::ProcessUsage::heapReadable() && !(heapSetting && std::strcmp(heapSetting, "0") == 0);
        std::fprintf(stderr, "soak: %.0f s or %zu messages, a line every %zu (heap %s)\n", seconds, messages,
                     kSoakEvery, heap ? "read through gdb" : "not read");
        std::array<Reading, 2> last{read(kWatch, heap), read(kPhone, heap)};
        print(0, 0, 0, 0, last, last);
        const std::size_t first = m_arrived;
        const double start = svxbench::now();
        double sending = 0;  // the time of the rounds, the readings left out
        double roundStart = start;
        std::size_t roundFirst = first;
        std::size_t copiesPrinted = m_copies;
        for (;;) {
            const std::size_t done = m_arrived - first;
            const bool enough = messages > 0 && done >= messages;
            if (m_arrived - roundFirst >= kSoakEvery || enough) {
                const double round = svxbench::now() - roundStart;
                sending += round;
                const std::array<Reading, 2> readings{read(kWatch, heap), read(kPhone, heap)};
                print(done, m_arrived - roundFirst, round, sending, last, readings);
                if (m_copies != copiesPrinted)
                    std::printf("SOAK\t%zu copies of messages that had arrived (+%zu), not counted\n",
                                m_copies, m_copies - copiesPrinted);
                copiesPrinted = m_copies;
                last = readings;
                if (enough || (seconds > 0 && svxbench::now() - start >= seconds)) {
                    // And once more when both have been idle a while: what they keep asleep.
                    std::this_thread::sleep_for(std::chrono::seconds(kSoakIdleSeconds));
                    const std::array<Reading, 2> idle{read(kWatch, heap), read(kPhone, heap)};
                    print(done, 0, 0, sending, last, idle);
                    return true;
                }
                roundFirst = m_arrived;
                roundStart = svxbench::now();
            }
            const std::size_t target = messages > 0 ? first + messages : SIZE_MAX;
            while (static_cast<std::size_t>(m_sends) - m_arrived < kSoakWindow &&
                   static_cast<std::size_t>(m_sends) < target)
                sendData();
            if (!waitForData(m_arrived + 1))
                return false;
        }
    }

  private:
    // A round that waited in vain says for what, with both daemons' last lines.
    void giveUp(const std::string& what) {
        std::fprintf(stderr, "two devices: %s did not arrive within %.0f s\n%s", what.c_str(), kTimeout,
                     m_devices->logTail(60).c_str());
    }

    void sendData() {
        static const Value::Data payload(kMessageBytes, 'm');
        svx::testing::sendToPairedDevice(m_sender, "BENCH-" + std::to_string(++m_sends), payload);
    }

    // Waits until `wanted` data messages arrived at the phone's client in all, which acknowledges
    // each as it comes, as a client that has taken it does.
    bool waitForData(std::size_t wanted) {
        while (m_arrived < wanted) {
            std::vector<std::vector<Value>> arrivals;
            if (!m_receiver.granted.waitUntil(
                    [&](const svx::daemontest::TestClient& client) {
                        scanArrivals(client, arrivals);
                        return !arrivals.empty();
                    },
                    kTimeout)) {
                giveUp("data message " + std::to_string(m_arrived + 1) + " (BENCH-" +
                       std::to_string(m_sends) + " the last sent)");
                return false;
            }
            takeArrivals(arrivals);
        }
        return true;
    }

    // Adds the data messages the receiver's client recorded since the last scan. On its queue.
    void scanArrivals(const svx::daemontest::TestClient& client, std::vector<std::vector<Value>>& arrivals) {
        for (; m_scanned < client.callbacks().size(); ++m_scanned)
            if (client.callbacks()[m_scanned].selector == kDataSelector)
                arrivals.push_back(client.callbacks()[m_scanned].arguments);
    }
    // Counts each message once, by its GUID, and acknowledges every arrival, as a client that has
    // taken it does. The local service lets copies through by design (it allows duplicates): a
    // daemon stopped a moment (by the heap reading, or a loaded machine) has its peer send again
    // what it had not acknowledged yet, and counted as arrivals those copies would pass the sends.
    void takeArrivals(const std::vector<std::vector<Value>>& arrivals) {
        for (const auto& arrived : arrivals) {
            const std::string* guid = arrived.size() > 1 ? arrived[1].asString() : nullptr;
            if (!guid || m_arrivedGUIDs.insert(*guid).second)
                ++m_arrived;
            else
                ++m_copies;
            svx::testing::acknowledgeData(m_receiver, arrived);
        }
    }

    // The file both sides send, made once.
    const fs::path& source() {
        if (m_source.empty()) {
            m_source = m_devices->root(kWatch).parent_path() / "bench-file";
            std::string content(static_cast<std::size_t>(fromEnvironment("SVX_BENCH_FILE_MB", 50)) << 20,
                                '\0');
            std::mt19937 random(58);
            std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
            std::ofstream(m_source, std::ios::binary) << content;
        }
        return m_source;
    }

    // A listener in the phone's namespace, a connection to it from the watch's: `in` the phone's
    // end, `out` the watch's.
    std::string connectReference(std::uint16_t port, int& in, int& out) {
        const int listener = inNamespace(m_devices->namespaceName(kPhone), [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            const sockaddr_in address = referenceAddress(port);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 1) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
        out = inNamespace(m_devices->namespaceName(kWatch), [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = referenceAddress(port);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
        if (listener >= 0 && out >= 0)
            in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (listener >= 0)
            ::close(listener);
        // Small messages go out as they are written, as the daemons' own do.
        const int on = 1;
        for (int fd : {in, out})
            if (fd >= 0)
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return in >= 0 ? "" : "no reference socket";
    }

    struct Reading {
        svxbench::ProcessUsage usage;
        std::optional<svxbench::ProcessUsage::Heap> heap;
        std::size_t logBytes = 0;
    };

    // What `side`'s daemon holds now; its output and the clients' records are let go meanwhile.
    Reading read(TwoDevices::Side side, bool heap) {
        svx::testing::ProcessRunner& daemon = daemons().daemon(side);
        Reading reading{svxbench::ProcessUsage::read(daemon.pid(), m_devices->root(side)), std::nullopt,
                        daemon.outputBytes()};
        daemon.forgetOutput();
        if (heap && svxbench::ProcessUsage::printHeap(daemon.pid()) &&
            daemon.waitForOutput(svxbench::ProcessUsage::kHeapEnd, kTimeout))
            reading.heap = svxbench::ProcessUsage::heapFrom(daemon.output());
        daemon.forgetOutput();
        // What arrived since the last scan is taken first: forgotten unseen, it would never be
        // acknowledged, and the sender would give it up.
        std::vector<std::vector<Value>> arrivals;
        for (ServiceClient* client : {&m_sender, &m_receiver})
            client->granted.queue->sync([&] {
                if (client == &m_receiver)
                    scanArrivals(*client->granted.client, arrivals);
                client->granted.client->forgetRecorded();
            });
        m_scanned = 0;
        takeArrivals(arrivals);
        return reading;
    }

    // One line per daemon: what it holds after `messages`, and the growth since `before` over the
    // last `count` messages, which took `round` seconds (`sending` all of them).
    static void print(std::size_t messages, std::size_t count, double round, double sending,
                      const std::array<Reading, 2>& before, const std::array<Reading, 2>& now) {
        constexpr double kMB = 1024.0 * 1024.0;
        const auto mb = [](auto bytes) { return static_cast<double>(bytes) / kMB; };
        for (auto side : {kWatch, kPhone}) {
            const Reading& was = before[side];
            const Reading& is = now[side];
            char heap[128] = "heap -";
            if (is.heap)
                std::snprintf(heap, sizeof heap, "heap %.1f MB in use, %.1f MB held, %d arenas",
                              mb(is.heap->inUse), mb(is.heap->held), is.heap->arenas);
            std::printf(
                "SOAK\t%zu messages\t%.0f msg/s (%.0f in all)\t%s\tRSS %.1f MB (%+.1f)\t%s\tfds %zu (%+ld)"
                "\tdisk %.2f MB (%+.3f)\tlog %.0f B/msg (%.1f MB in all)\n",
                messages, round > 0 ? static_cast<double>(count) / round : 0.0,
                sending > 0 ? static_cast<double>(messages) / sending : 0.0,
                side == kWatch ? "watch" : "phone", mb(is.usage.residentBytes),
                mb(is.usage.residentBytes) - mb(was.usage.residentBytes), heap, is.usage.descriptors,
                static_cast<long>(is.usage.descriptors) - static_cast<long>(was.usage.descriptors),
                mb(is.usage.diskBytes), mb(is.usage.diskBytes) - mb(was.usage.diskBytes),
                count > 0 ? static_cast<double>(is.logBytes - was.logBytes) / static_cast<double>(count)
                          : 0.0,
                mb(is.logBytes));
        }
        std::fflush(stdout);
    }

    NamespacedDaemons& daemons() { return m_devices->daemons(); }

    std::unique_ptr<TwoDevices> m_devices;
    ServiceClient m_receiver;
    ServiceClient m_sender;
    int m_referenceIn = -1;
    int m_referenceOut = -1;
    int m_roadIn = -1;   // the raw-parts road's phone end
    int m_roadOut = -1;  // and its watch end
    ReferenceRoad m_road;
    int m_sends = 0;
    std::size_t m_scanned = 0;  // the receiver's callbacks looked at so far
    std::size_t m_arrived = 0;  // the data messages among them, each once
    std::size_t m_copies = 0;   // arrivals of a message already counted
    std::unordered_set<std::string> m_arrivedGUIDs;
    fs::path m_source;
};

svxbench::Round latency(std::function<std::optional<std::vector<double>>()> samples, double fraction) {
    return [samples = std::move(samples), fraction]() -> std::optional<double> {
        const auto taken = samples();
        return taken ? std::optional(percentile(*taken, fraction)) : std::nullopt;
    };
}

// Rounds that run only when `failed` is empty.
std::function<svxbench::Round(svxbench::Round)> gate(const std::string& failed) {
    return [failed](svxbench::Round round) -> svxbench::Round {
        if (!failed.empty())
            return [] { return std::optional<double>(); };
        return round;
    };
}

using Samples = std::function<std::optional<std::vector<double>>()>;

// The three rows of 1 KiB messages between `between`: back to back, the median and the 99th
// percentile of one at a time.
void messageRows(const std::string& between, const std::string& reference,
                 const std::function<svxbench::Round(svxbench::Round)>& when, svxbench::Round ours,
                 svxbench::Round theirs, const Samples& ourSamples, const Samples& theirSamples) {
    svxbench::run({"1 KiB messages between " + between + ", back to back (per message)", reference,
                   when(std::move(ours)), when(std::move(theirs))});
    svxbench::run({"1 KiB message between " + between + ", median latency", reference,
                   when(latency(ourSamples, 0.5)), when(latency(theirSamples, 0.5))});
    svxbench::run({"1 KiB message between " + between + ", 99th percentile latency", reference,
                   when(latency(ourSamples, 0.99)), when(latency(theirSamples, 0.99))});
}

// Whether SVX_BENCH_ROWS, when set, names `group`.
bool wanted(const std::string& group) {
    const char* rows = std::getenv("SVX_BENCH_ROWS");
    return !rows || !*rows || std::string(rows).find(group) != std::string::npos;
}

}  // namespace

int main() {
    Bench devices;
    const std::string failed = devices.setUp();
    if (!failed.empty())
        std::fprintf(stderr, "two devices: %s\n", failed.c_str());
    const int soakSeconds = fromEnvironment("SVX_SOAK_SECONDS", 0);
    const int soakMessages = fromEnvironment("SVX_SOAK_MESSAGES", 0);
    if (soakSeconds > 0 || soakMessages > 0)
        return failed.empty() && devices.soak(soakSeconds, static_cast<std::size_t>(soakMessages)) ? 0 : 1;
    const auto whenUp = gate(failed);
    const auto ourBackToBack = [&] { return devices.messagesBackToBack(); };
    const auto ourLatencies = [&] { return devices.messageLatencies(); };
    const std::string socket = "TCP socket between the namespaces";
    if (wanted("messages")) {
        messageRows(
            "two devices", socket, whenUp, ourBackToBack, [&] { return devices.referenceBackToBack(); },
            ourLatencies, [&] { return devices.referenceLatencies(); });
        messageRows(
            "two devices",
            "raw parts: synced SQLite, AES-GCM, TCP, Unix socket to a client, ack, synced delete", whenUp,
            ourBackToBack, [&] { return devices.roadBackToBack(); }, ourLatencies,
            [&] { return devices.roadLatencies(); });
    }
    if (wanted("files")) {
        const std::string file =
            "file of " + std::to_string(fromEnvironment("SVX_BENCH_FILE_MB", 50)) + " MB between two devices";
        svxbench::run({file, socket, whenUp([&] { return devices.fileTransfer(); }),
                       whenUp([&] { return devices.referenceFileTransfer(); })});
        svxbench::run({file, "raw parts: TCP into a synced file, SHA-256 on each side",
                       whenUp([&] { return devices.fileTransfer(); }),
                       whenUp([&] { return devices.referenceFileTransfer(true); })});
    }
    if (!wanted("push"))
        return 0;
    // The push road has daemons of its own, which expect no local link.
    const int pushMessages = fromEnvironment("SVX_BENCH_PUSH_MESSAGES", 100);
    PushPair pair;
    PushReference reference;
    std::string pushFailed = pair.start(false);
    if (pushFailed.empty())
        pushFailed = reference.start(pair.devices().broker(), pair.devices().root(kWatch).parent_path());
    if (!pushFailed.empty())
        std::fprintf(stderr, "two devices, push: %s\n", pushFailed.c_str());
    const auto oneBackToBack = [&] { return pair.backToBack(pushMessages); };
    const auto oneLatencies = [&] { return pair.latencies(kPushLatencySamples); };
    messageRows(
        "two daemons through the push broker",
        "raw parts: synced SQLite, mosquitto_pub -l / mosquitto_sub, synced SQLite", gate(pushFailed),
        oneBackToBack, [&] { return reference.backToBack(pushMessages); }, oneLatencies,
        [&] { return reference.latencies(kPushLatencySamples); });
    // The same daemons' road beside a pair homed on two bridged brokers.
    PushPair bridged;
    std::string bridgedFailed = pushFailed.empty() ? bridged.start(true) : pushFailed;
    if (!bridgedFailed.empty())
        std::fprintf(stderr, "two devices, bridged push: %s\n", bridgedFailed.c_str());
    const auto whenBridged = gate(bridgedFailed);
    const std::string one = "the same through one broker";
    svxbench::run({"1 KiB messages between two daemons through two bridged brokers, back to back (per message)",
                   one, whenBridged([&] { return bridged.backToBack(pushMessages); }), whenBridged(oneBackToBack)});
    const Samples bridgedLatencies = [&] { return bridged.latencies(kPushLatencySamples); };
    svxbench::run({"1 KiB message between two daemons through two bridged brokers, median latency", one,
                   whenBridged(latency(bridgedLatencies, 0.5)), whenBridged(latency(oneLatencies, 0.5))});
    return 0;
}
