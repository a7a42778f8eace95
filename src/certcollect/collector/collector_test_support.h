// The collector's tests that reach the key store: the stand-in over a socket pair in this process,
// and the registration server on loopback.
#pragma once

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/certificate_collection.h"
#include "certcollect/keystore/xvq_connection.h"
#include "key_store_stand_in.h"
#include "platform/fostrel.h"
#include "platform/qlm_unique_fd.h"

namespace svx::certcollect::testing {

class KeyStoreTest : public BrevandTest {
  protected:
    KeyStoreTest() : BrevandTest(false) {}

    void SetUp() override {
        BrevandTest::SetUp();
        if (IsSkipped())
            return;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_serviceEnd = pair[1];
        m_server = std::thread([this] { m_standIn.serve(m_serviceEnd); });
        std::unique_ptr<platform::fostrel::UserClient> client;
        ASSERT_EQ(platform::fostrel::UserClient::openOnSocket(platform::qlm::UniqueFd(pair[0]), 0, &client),
                  platform::fostrel::kKernSuccess);
        xvq_set_connection_for_testing(std::move(client));
        BrvCertificateCollection::resetPKAForTesting();
    }
    void TearDown() override {
        closeKeyStore();
        BrevandTest::TearDown();
    }
    void closeKeyStore() {
        if (!m_server.joinable())
            return;
        xvq_set_connection_for_testing(nullptr);  // closes the client end: the server returns
        m_server.join();
        ::close(m_serviceEnd);
    }

    svx::testing::KeyStoreStandIn m_standIn;
    int m_serviceEnd = -1;
    std::thread m_server;
};

// The registration server on a loopback port: what it received, and the reply the test gives.
class LoopbackServer {
  public:
    struct Received {
        std::string path;
        httplib::Headers headers;
        std::string body;
    };
    using Reply = std::function<void(httplib::Response&)>;

    LoopbackServer() {
        m_server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                std::lock_guard lock(m_mutex);
                m_received.push_back({request.path, request.headers, request.body});
                m_arrived.notify_all();
                reply = m_reply;
            }
            if (reply)
                reply(response);
        });
        // One request a connection: stopping then waits for no idle keep-alive connection.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~LoopbackServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string rootURL() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    void setReply(Reply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    std::vector<Received> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // Waits until `count` requests arrived, at most `seconds` (a guard against a hang).
    std::vector<Received> awaitReceived(std::size_t count, double seconds = 20) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return m_received.size() >= count; });
        return m_received;
    }

  private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Received> m_received;
    Reply m_reply;
};

}  // namespace svx::certcollect::testing
