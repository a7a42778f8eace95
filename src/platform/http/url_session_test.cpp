// URL sessions against a cpp-httplib server on loopback, their queues on the manual dispatcher.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_test_server.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

struct Seen {
    std::string method;
    std::string body;
    httplib::Headers headers;
};

// stop() reaches the accept loop only once it runs: wait for it, within a bound.
void stopServer(httplib::Server& server, std::thread& thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    server.stop();
    thread.join();
}

// Answers every request with what the test set, and records what it was sent.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : m_server(std::move(server)) {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({request.method, request.body, request.headers});
            response.status = m_status;
            for (const auto& [name, value] : m_headers)
                response.set_header(name, value);
            if (!m_body.empty())
                response.set_content(m_body, "application/json");
        };
        m_server->Post(".*", handler);
        m_server->Get(".*", handler);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }
    ~LoopbackServer() { stopServer(*m_server, m_thread); }
    void answer(int status, std::string body, httplib::Headers headers = {}) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_headers = std::move(headers);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::string url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/ingest/register";
    }

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    int m_status = 200;
    std::string m_body;
    httplib::Headers m_headers;
};

// Writes down each call, checks it runs on the delegate queue, and answers as set.
class RecordingDelegate : public YrxURLSessionDelegate {
  public:
    std::vector<std::string> calls;
    std::optional<YrxHTTPURLResponse> response;
    std::string body;
    std::optional<Error> error;
    YrxURLSessionResponseDisposition disposition = YrxURLSessionResponseDisposition::Allow;
    bool suspendOnResponse = false;
    Queue* delegateQueue = nullptr;

    void willSendRequestForEstablishedConnection(const std::shared_ptr<YrxURLSession>&,
                                                 const std::shared_ptr<YrxURLSessionDataTask>&,
                                                 const YrxURLRequest& request,
                                                 std::function<void(YrxURLRequest)> completion) override {
        record("send");
        completion(request);
    }
    void didReceiveResponse(const std::shared_ptr<YrxURLSession>&,
                            const std::shared_ptr<YrxURLSessionDataTask>& task,
                            const YrxHTTPURLResponse& received,
                            std::function<void(YrxURLSessionResponseDisposition)> completion) override {
        record("response");
        response = received;
        if (suspendOnResponse)
            task->suspend();
        completion(disposition);
    }
    void didReceiveData(const std::shared_ptr<YrxURLSession>&, const std::shared_ptr<YrxURLSessionDataTask>&,
                        const Value::Data& data) override {
        if (calls.empty() || calls.back() != "data")
            record("data");
        body.append(data.begin(), data.end());
    }
    void didCompleteWithError(const std::shared_ptr<YrxURLSession>&,
                              const std::shared_ptr<YrxURLSessionDataTask>&,
                              const std::optional<Error>& completed) override {
        record("complete");
        error = completed;
    }
    void didBecomeInvalidWithError(const std::shared_ptr<YrxURLSession>&,
                                   const std::optional<Error>&) override {
        record("invalid");
    }

  private:
    void record(const char* call) {
        EXPECT_TRUE(delegateQueue && delegateQueue->isCurrent()) << call;
        calls.emplace_back(call);
    }
};

struct Fixture {
    ManualDispatcher dispatcher;
    LoopbackServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<YrxURLSession> session;

    explicit Fixture(YrxURLSession::Configuration configuration = {},
                     std::unique_ptr<httplib::Server> httpServer = std::make_unique<httplib::Server>())
        : server(std::move(httpServer)) {
        session = YrxURLSession::create(std::move(configuration), delegate);
        delegate->delegateQueue = &session->delegateQueue();
    }
    YrxURLRequest post(std::string body, const char* scheme = "http") const {
        return {.url = server.url(scheme),
                .method = "POST",
                .headerFields = {{"Content-Type", "application/octet-stream"}, {"X-Orvale-Sig-Key", "a2V5"}},
                .body = Value::Data(body.begin(), body.end())};
    }
};

// One task goes through every step in order; the server sees the request as made, and the
// delegate the response headers as the server named them and the whole body.
TEST(YrxURLSessionTest, ATaskTellsItsStepsInOrder) {
    Fixture f;
    const std::string large(200 * 1024, 'x');
    f.server.answer(200, large, {{"X-Orvale-Retry-After", "900"}, {"x-svc-token", "receipt"}});
    auto task = f.session->dataTaskWithRequest(f.post("{\"duid\":\"1\"}"));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), YrxURLSessionTaskState::Suspended);
    task->resume();
    f.dispatcher.runUntilIdle();

    EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "response", "data", "complete"}));
    EXPECT_FALSE(f.delegate->error);
    ASSERT_TRUE(f.delegate->response);
    EXPECT_EQ(f.delegate->response->statusCode, 200);
    EXPECT_EQ(*f.delegate->response->headerFields["X-Orvale-Retry-After"].asString(), "900");
    EXPECT_EQ(*f.delegate->response->headerFields["x-svc-token"].asString(), "receipt");
    EXPECT_EQ(f.delegate->body, large);
    EXPECT_EQ(task->state(), YrxURLSessionTaskState::Completed);
    EXPECT_TRUE(f.session->allTasks().empty());

    const std::vector<Seen> seen = f.server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{\"duid\":\"1\"}");
    EXPECT_EQ(seen[0].headers.find("X-Orvale-Sig-Key")->second, "a2V5");
    EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
}

// What a task ends with, by how the exchange goes.
TEST(YrxURLSessionTest, HowATaskEnds) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        YrxURLSessionResponseDisposition disposition;
        std::vector<std::string> calls;
        std::optional<std::int64_t> errorCode;
    };
    const Case cases[] = {
        {"a response cancelled by the delegate",
         500,
         "{}",
         YrxURLSessionResponseDisposition::Cancel,
         {"send", "response", "complete"},
         kVroURLErrorCancelled},
        {"a response without a body",
         204,
         "",
         YrxURLSessionResponseDisposition::Allow,
         {"send", "response", "complete"},
         std::nullopt},
        {"an error status allowed",
         500,
         "oops",
         YrxURLSessionResponseDisposition::Allow,
         {"send", "response", "data", "complete"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.server.answer(c.status, c.body);
        f.delegate->disposition = c.disposition;
        f.session->dataTaskWithRequest(f.post("{}"))->resume();
        f.dispatcher.runUntilIdle();
        EXPECT_EQ(f.delegate->calls, c.calls);
        EXPECT_EQ(f.delegate->error ? std::optional(f.delegate->error->code()) : std::nullopt, c.errorCode);
    }
}

// A host that refuses the connection: the task completes with the error and no response.
TEST(YrxURLSessionTest, ARefusedConnectionCompletesWithItsError) {
    ManualDispatcher dispatcher;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = YrxURLSession::create({}, delegate);
    delegate->delegateQueue = &session->delegateQueue();
    std::string url;
    {
        LoopbackServer gone;
        url = gone.url();
    }
    session->dataTaskWithRequest({.url = url})->resume();
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"send", "complete"}));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code(), kVroURLErrorCannotConnectToHost);
}

// A task suspended at its response holds its body until it is resumed; it is still one request.
TEST(YrxURLSessionTest, ASuspendedTaskContinuesWhereItStoodWhenResumed) {
    Fixture f;
    f.server.answer(200, "{\"suinfo\":\"AAAA\"}");
    f.delegate->suspendOnResponse = true;
    auto task = f.session->dataTaskWithRequest(f.post("{}"));
    task->resume();
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "response"}));
    EXPECT_EQ(task->state(), YrxURLSessionTaskState::Suspended);
    ASSERT_EQ(f.session->allTasks().size(), 1u);
    EXPECT_EQ(f.session->allTasks()[0], task);

    task->resume();
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "response", "data", "complete"}));
    EXPECT_EQ(f.delegate->body, "{\"suinfo\":\"AAAA\"}");
    EXPECT_EQ(f.server.seen().size(), 1u);
}

// Invalidating cancels what runs and ends the session after the tasks' completions.
TEST(YrxURLSessionTest, InvalidatingCancelsAndEndsTheSession) {
    Fixture f;
    auto waiting = f.session->dataTaskWithRequest(f.post("{}"));
    std::vector<std::size_t> listed;
    f.session->getAllTasks(
        [&](std::vector<std::shared_ptr<YrxURLSessionDataTask>> tasks) { listed.push_back(tasks.size()); });
    f.session->invalidateAndCancel();
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(listed, std::vector<std::size_t>{1});
    EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"complete", "invalid"}));
    EXPECT_EQ(f.delegate->error->code(), kVroURLErrorCancelled);
    EXPECT_FALSE(f.session->dataTaskWithRequest(f.post("{}")));
    EXPECT_TRUE(f.server.seen().empty());
}

// On the process's own queues the same exchange runs on their threads.
TEST(YrxURLSessionTest, RunsOnTheProcessQueues) {
    LoopbackServer server;
    server.answer(200, "{\"suinfo\":\"AAAA\"}");
    struct Waiting : YrxURLSessionDelegate {
        std::promise<std::optional<Error>> done;
        std::string body;
        void didReceiveData(const std::shared_ptr<YrxURLSession>&,
                            const std::shared_ptr<YrxURLSessionDataTask>&, const Value::Data& data) override {
            body.append(data.begin(), data.end());
        }
        void didCompleteWithError(const std::shared_ptr<YrxURLSession>&,
                                  const std::shared_ptr<YrxURLSessionDataTask>&,
                                  const std::optional<Error>& error) override {
            done.set_value(error);
        }
    };
    auto delegate = std::make_shared<Waiting>();
    auto completed = delegate->done.get_future();
    auto session = YrxURLSession::create({}, delegate);
    session->dataTaskWithRequest({.url = server.url(), .method = "POST"})->resume();
    ASSERT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(completed.get());
    EXPECT_EQ(delegate->body, "{\"suinfo\":\"AAAA\"}");
}

// TLS is verified: a server the session has no authority for is refused; trusted, it is loaded.
TEST(YrxURLSessionTest, TLSIsVerified) {
    ScopedTestRoot root;
    const TestTLSFiles files = writeTestTLSFiles(root.path());
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        YrxURLSession::Configuration configuration;
        configuration.caCertificateFile = trusted ? std::optional(files.certificate.string()) : std::nullopt;
        Fixture f(std::move(configuration),
                  std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str()));
        f.server.answer(200, "{}");
        f.session->dataTaskWithRequest(f.post("{}", "https"))->resume();
        f.dispatcher.runUntilIdle();
        if (trusted) {
            EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "response", "data", "complete"}));
            EXPECT_FALSE(f.delegate->error);
        } else {
            EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "complete"}));
            ASSERT_TRUE(f.delegate->error);
            EXPECT_EQ(f.delegate->error->code(), kVroURLErrorServerCertificateUntrusted);
        }
    }
}

// Redirects the paths it was told to, answers the others with 200 "ok", and records each request
// as "METHOD path body".
class RedirectingServer {
  public:
    RedirectingServer(const char* address, std::unique_ptr<httplib::Server> server)
        : m_server(std::move(server)) {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(request.method + " " + request.path + " " + request.body);
            if (const auto it = m_redirects.find(request.path); it != m_redirects.end()) {
                response.status = it->second.first;
                response.set_header("Location", it->second.second);
                return;
            }
            response.set_content("ok", "text/plain");
        };
        m_server->Post(".*", handler);
        m_server->Get(".*", handler);
        m_port = m_server->bind_to_any_port(address);
        m_address = address;
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }
    ~RedirectingServer() { stopServer(*m_server, m_thread); }
    void redirect(const std::string& path, int status, std::string location) {
        std::lock_guard lock(m_mutex);
        m_redirects[path] = {status, std::move(location)};
    }
    // The requests for `path` since the last call.
    std::vector<std::string> takeSeen(const std::string& path) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> at;
        for (const std::string& line : m_seen)
            if (line.find(" " + path + " ") != std::string::npos)
                at.push_back(line);
        m_seen.clear();
        return at;
    }
    std::string url(const char* scheme, const std::string& path) const {
        return std::string(scheme) + "://" + m_address + ":" + std::to_string(m_port) + path;
    }

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::string m_address;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, std::pair<int, std::string>> m_redirects;  // guarded by m_mutex
    std::vector<std::string> m_seen;                                  // guarded by m_mutex
};

// Once a request went over https its redirects stay on https, and a redirect never takes a body to
// another host; other redirects are followed.
TEST(YrxURLSessionTest, RedirectsStayOnHttpsAndKeepABodyWithItsHost) {
    ScopedTestRoot root;
    const TestTLSFiles files = writeTestTLSFiles(root.path());
    ManualDispatcher dispatcher;
    RedirectingServer plain("127.0.0.1", std::make_unique<httplib::Server>());
    RedirectingServer other("127.0.0.2", std::make_unique<httplib::Server>());
    RedirectingServer secure("127.0.0.1",
                             std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str()));
    secure.redirect("/hop", 302, plain.url("http", "/to"));
    struct Case {
        const char* what;
        std::string method;
        RedirectingServer* from;
        const char* fromScheme;
        int status;
        RedirectingServer* to;
        std::string location;
        std::vector<std::string> seenAtTarget;  // none: refused
    };
    const Case cases[] = {
        {"a POST from https to http", "POST", &secure, "https", 307, &plain, plain.url("http", "/to"), {}},
        {"a GET from https to http", "GET", &secure, "https", 302, &plain, plain.url("http", "/to"), {}},
        {"http to https and back", "GET", &plain, "http", 302, &plain, secure.url("https", "/hop"), {}},
        {"a POST to another host", "POST", &plain, "http", 307, &other, other.url("http", "/to"), {}},
        {"a POST to another host as a GET", "POST", &plain, "http", 303, &other, other.url("http", "/to"),
         {"GET /to "}},
        {"a GET to another host", "GET", &plain, "http", 302, &other, other.url("http", "/to"), {"GET /to "}},
        {"a POST along https", "POST", &secure, "https", 307, &secure, secure.url("https", "/to"),
         {"POST /to body"}},
        {"a POST from http to https on its host", "POST", &plain, "http", 307, &secure,
         secure.url("https", "/to"), {"POST /to body"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.from->redirect("/from", c.status, c.location);
        YrxURLSession::Configuration configuration;
        configuration.caCertificateFile = files.certificate.string();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = YrxURLSession::create(std::move(configuration), delegate);
        delegate->delegateQueue = &session->delegateQueue();
        YrxURLRequest request{.url = c.from->url(c.fromScheme, "/from"), .method = c.method};
        if (c.method == "POST")
            request.body = {'b', 'o', 'd', 'y'};
        session->dataTaskWithRequest(request)->resume();
        dispatcher.runUntilIdle();
        const std::vector<std::string> seen = c.to->takeSeen("/to");
        EXPECT_EQ(seen, c.seenAtTarget);
        if (c.seenAtTarget.empty()) {
            ASSERT_TRUE(delegate->error);
            EXPECT_EQ(delegate->error->code(), kVroURLErrorUnsupportedURL);
            EXPECT_FALSE(delegate->response);
        } else {
            EXPECT_FALSE(delegate->error);
            ASSERT_TRUE(delegate->response);
            EXPECT_EQ(delegate->response->statusCode, 200);
        }
        for (RedirectingServer* server : {&plain, &other, &secure})
            server->takeSeen("/");
    }
}

// A header field that would end itself and start another is refused before anything is sent.
TEST(YrxURLSessionTest, HeaderFieldsWithLineBreaksAreRefused) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Orvale-Sig-Key", "a2V5\r\nX-Injected: 1"}, {"X-Injected: 1\r\nX-Orvale-Sig-Key", "a2V5"}}) {
        SCOPED_TRACE(value);
        Fixture f;
        YrxURLRequest request = f.post("{}");
        request.headerFields.emplace_back(name, value);
        f.session->dataTaskWithRequest(request)->resume();
        f.dispatcher.runUntilIdle();
        EXPECT_EQ(f.delegate->calls, (std::vector<std::string>{"send", "complete"}));
        ASSERT_TRUE(f.delegate->error);
        EXPECT_EQ(f.delegate->error->code(), kVroURLErrorUnknown);
        EXPECT_TRUE(f.server.seen().empty());
    }
}

}  // namespace
}  // namespace svx::platform
