// Connections on the process's real queues against cpp-httplib servers and silent ports on loopback.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_test_server.h"

namespace svx::platform {
namespace {

using namespace std::chrono_literals;

// Holds a copy of what one completion received. An optional without a value means the completion
// was given none, and a status code of 0 stands for no HTTP answer.
struct Answer {
    std::optional<YrxHTTPURLResponse> response;
    std::int64_t statusCode = 0;
    Value::Data data;
    std::optional<Error> error;
};

// Answers "/hello" with "hello", redirects "/elsewhere" (307) to `location`, and counts requests.
class Server {
  public:
    // Routes are registered before the listening thread starts, and binding happens here rather
    // than in that thread, so m_port is known and url() is usable as soon as the constructor
    // returns.
    explicit Server(const char* address) {
        m_server.Get("/hello", [this](const httplib::Request&, httplib::Response& response) {
            ++m_requests;
            response.set_content("hello", "text/plain");
        });
        const auto redirect = [this](const httplib::Request&, httplib::Response& response) {
            ++m_requests;
            std::lock_guard lock(m_mutex);
            response.status = 307;
            response.set_header("Location", m_location);
        };
        m_server.Get("/elsewhere", redirect);
        m_server.Post("/elsewhere", redirect);
        m_server.Post("/hello", [this](const httplib::Request&, httplib::Response& response) {
            ++m_requests;
            response.set_content("hello", "text/plain");
        });
        m_server.set_keep_alive_max_count(1);  // no connection kept waiting at the end
        m_port = m_server.bind_to_any_port(address);
        m_address = address;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // httplib's stop() does nothing before the server is running, so a very short test could call
    // it too early and then hang in join(). Waiting for is_running() prevents that, and the 5 s
    // deadline bounds the wait if listening never begins.
    ~Server() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://" + m_address + ":" + std::to_string(m_port) + path;
    }
    void setLocation(std::string location) {
        std::lock_guard lock(m_mutex);
        m_location = std::move(location);
    }
    int requests() const { return m_requests.load(); }

  private:
    httplib::Server m_server;
    std::string m_address;
    int m_port = 0;
    std::thread m_thread;
    // Atomic because handlers count on the server's threads while the test reads from its own.
    std::atomic<int> m_requests{0};
    std::mutex m_mutex;
    std::string m_location;  // guarded by m_mutex
};

// Starts a connection whose completion fulfils the returned future.
std::pair<std::shared_ptr<YrxRemoteURLConnection>, std::future<Answer>> start(YrxURLRequest request,
                                                                                Queue& queue) {
    // The callback must be copyable and std::promise is not, so the promise is shared. The
    // callback holds the last reference once this function returns: destroying it uncalled breaks
    // the promise, which a waiting future sees as std::future_error.
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    auto connection = std::make_shared<YrxRemoteURLConnection>(
        std::move(request),
        [promise](const std::optional<YrxHTTPURLResponse>& response, std::int64_t statusCode,
                  const Value::Data& data, const std::optional<Error>& error) {
            promise->set_value({response, statusCode, data, error});
        },
        YrxRemoteURLConnection::Configuration{.completionQueue = &queue});
    connection->load();
    return {connection, std::move(answer)};
}

// Loads that wait for a server that never answers hold no thread of the shared pool: a fresh load
// and the pool's own work go on at once.
TEST(YrxRemoteURLConnectionTest, LoadsWaitingForTheirServerLeaveThePoolFree) {
    const std::shared_ptr<Queue> queue = Queue::createSerial("connection-test");
    SilentPort silent(true);
    Server good("127.0.0.1");
    // Four loads per hardware thread, at least 8 and at most 64: 8 threads give 32, 32 threads
    // give 64, and an unknown count (0) is taken as 2 and gives 8. That outnumbers the cores
    // unless the cap of 64 applies.
    const unsigned waiting = std::min(64u, 4 * std::max(2u, std::thread::hardware_concurrency()));
    std::vector<std::pair<std::shared_ptr<YrxRemoteURLConnection>, std::future<Answer>>> stuck;
    // The 600 s timeout lies far beyond the test's own waits, so none of these loads ends by
    // timing out while the checks run.
    for (unsigned i = 0; i < waiting; ++i)
        stuck.push_back(start({.url = silent.url(), .timeoutInterval = 600}, *queue));
    std::this_thread::sleep_for(200ms);  // let them reach the silent server

    std::promise<void> ran;
    // If the waiting loads blocked the shared pool's threads, this small task would not get its
    // turn within 2 s.
    Queue::global(QoS::Utility).async([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    auto [connection, answer] = start({.url = good.url("/hello")}, *queue);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const Answer fresh = answer.get();
    EXPECT_EQ(fresh.statusCode, 200);
    EXPECT_EQ(fresh.data, (Value::Data{'h', 'e', 'l', 'l', 'o'}));
    // A wait of zero only looks at the state: the loads must still be pending now, which shows
    // that the pool's task and the fresh load finished beside them and not after them.
    for (auto& [waitingConnection, waitingAnswer] : stuck)
        EXPECT_EQ(waitingAnswer.wait_for(0s), std::future_status::timeout);
    // Cancelled, they never answer: their completions are dropped uncalled.
    for (auto& [waitingConnection, waitingAnswer] : stuck)
        waitingConnection->cancel();
    // Ready here means that the promise was destroyed unfulfilled, so get() throws the broken
    // promise error. A completion called with a cancellation error would store a value instead and
    // fail the EXPECT_THROW.
    for (auto& [waitingConnection, waitingAnswer] : stuck) {
        ASSERT_EQ(waitingAnswer.wait_for(5s), std::future_status::ready);
        EXPECT_THROW(waitingAnswer.get(), std::future_error);
    }
}

// What a request may carry and where its redirects may take it: refused with a clear error before
// anything is sent.
TEST(YrxRemoteURLConnectionTest, HeaderLineBreaksAndBodiesRedirectedElsewhereAreRefused) {
    const std::shared_ptr<Queue> queue = Queue::createSerial("connection-test");
    Server here("127.0.0.1");
    // A second loopback address makes this a different host for the redirect rules, while both
    // servers stay on this machine.
    Server there("127.0.0.2");
    here.setLocation(there.url("/hello"));
    // One request with its expected outcome. An errorCode without a value means success, and
    // requestsThere counts what reached the second server.
    struct Case {
        const char* what;
        YrxURLRequest request;
        std::int64_t status;  // 0: refused
        std::optional<std::int64_t> errorCode;
        int requestsThere;
    };
    const auto withHeader = [&](std::string name, std::string value) {
        return YrxURLRequest{.url = here.url("/hello"), .headerFields = {{std::move(name), std::move(value)}}};
    };
    // The header cases try the name and the value separately, and the plain header shows that
    // blanks and colons inside a value are still accepted. The NUL case passes its length of 3,
    // since the string would otherwise end after "a". The last two cases differ in method and
    // body: the POST must stop at the first server, the GET must reach the second.
    const Case cases[] = {
        {"a value with CR LF", withHeader("X-Test", "a\r\nX-Injected: 1"), 0, kVroURLErrorUnknown, 0},
        {"a value with LF", withHeader("X-Test", "a\n"), 0, kVroURLErrorUnknown, 0},
        {"a value with NUL", withHeader("X-Test", std::string("a\0b", 3)), 0, kVroURLErrorUnknown, 0},
        {"a name with CR LF", withHeader("X-Injected: 1\r\nX-Test", "a"), 0, kVroURLErrorUnknown, 0},
        {"a name with a blank", withHeader("X Test", "a"), 0, kVroURLErrorUnknown, 0},
        {"an empty name", withHeader("", "a"), 0, kVroURLErrorUnknown, 0},
        {"a plain header", withHeader("X-Test", "a b: c"), 200, std::nullopt, 0},
        {"a POST redirected to another host",
         {.url = here.url("/elsewhere"), .method = "POST", .body = {'x'}},
         0,
         kVroURLErrorUnsupportedURL,
         0},
        {"a GET redirected to another host", {.url = here.url("/elsewhere")}, 200, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The servers count across the whole table, so each case compares differences from these
        // starting values.
        const int before = here.requests() + there.requests();
        const int thereBefore = there.requests();
        auto [connection, answer] = start(c.request, *queue);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        const Answer got = answer.get();
        EXPECT_EQ(got.statusCode, c.status);
        EXPECT_EQ(got.error ? std::optional(got.error->code()) : std::nullopt, c.errorCode);
        // Refused headers must leave both counters alone. The refused POST has another error code
        // and is left out, because its first request does reach `here`; the check on `there` below
        // covers it.
        if (c.errorCode == kVroURLErrorUnknown) {
            EXPECT_EQ(here.requests() + there.requests(), before);  // nothing sent
        }
        EXPECT_EQ(there.requests() - thereBefore, c.requestsThere);
    }
}

}  // namespace
}  // namespace svx::platform
