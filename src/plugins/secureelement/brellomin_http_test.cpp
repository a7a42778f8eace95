/*
 * Exercises the HTTP transport end to end against an in-process loopback server whose answer is
 * chosen by the last part of the request path. The server records what arrives before it answers,
 * so a test can compare counts after a request or spin until one has arrived. The JSON conversion
 * and the log line format are also checked directly, without a server. Log tests redirect the
 * logger's process-wide stream to a temporary file. Availability is tested in a child with its own
 * network namespace, and the last test goes through the loaded module's function table instead of
 * the class.
 */
#include "plugins/secureelement/brellomin_http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/manual_dispatcher.h"
#include "platform/network_namespace_child.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "plugins/secureelement/json_reply.h"
#include "plugins/secureelement/logger.h"

namespace svx::secureelement {
namespace {

using platform::Value;

// The administration server: each path under /tsm/SE1/ names the answer it gets.
class AdministrationServer {
  public:
    // Registers the handler, then binds, then starts the listening thread. The thread starts in
    // the body because the handler uses the mutex, vectors and condition variable, which are
    // declared after m_thread and must already be constructed.
    AdministrationServer() {
        m_server.Post("/tsm/SE1/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The handler runs on the server's own threads, so the vectors are locked.
                // Recording comes before any answer: once performRequest() has a reply, its body
                // is already counted, and a held request is visible while it waits.
                std::lock_guard lock(m_mutex);
                m_bodies.push_back(request.body);
                m_contentTypes.push_back(request.get_header_value("Content-Type"));
            }
            const std::string answer = request.matches[1];
            if (answer == "hold") {
                // The wait gives up the mutex, so bodies() can still be read while a request is
                // held. The predicate covers a release() that came before the wait began.
                std::unique_lock lock(m_mutex);
                m_released.wait(lock, [this] { return m_release; });
                return;
            }
            // Names without a branch of their own must start with a number, which becomes the
            // status: "503" answers 503 with no body. std::stoi throws on anything else.
            if (answer == "json")
                response.set_content(R"({"status":"ok","n":[1,2]})", "application/json; charset=utf-8");
            else if (answer == "html")
                response.set_content("<html></html>", "text/html");
            else if (answer == "empty")
                response.set_header("Content-Type", "application/json");
            else if (answer == "badjson")
                response.set_content("{\"status\":", "application/json");
            else
                response.status = std::stoi(answer);
        });
        // Binding here rather than on the thread fixes the port before the constructor returns, so
        // url() is right from the start and early connections queue.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // Answers the held requests.
    void release() {
        // m_release is never reset, so a "hold" request that comes after this is answered at once.
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_released.notify_all();
    }
    // The order matters: a handler still held would keep the server's threads from ending, so the
    // requests are released before stop(), and the join comes last because destroying a joinable
    // thread ends the process.
    ~AdministrationServer() {
        release();
        // Connections wait in the backlog until it listens; stop() only stops a server that runs.
        while (!m_server.is_running())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/tsm"; }
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // arrive.
    std::vector<std::string> bodies() {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    std::vector<std::string> contentTypes() {
        std::lock_guard lock(m_mutex);
        return m_contentTypes;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_contentTypes;
    std::condition_variable m_released;
    bool m_release = false;
};

// A port nothing listens on.
int closedPort() {
    // The zeroed address asks for port 0, so bind() makes the kernel pick a free port and
    // getsockname() writes it back into the same structure. The socket never listens and is
    // closed, so a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order; the URL needs it in the host's.
    return ntohs(address.sin_port);
}

// One row of the table below. `connected` false leaves out connect(), `unreachableServer` swaps in
// a closed port, and an empty `reply` means that the caller's optional must end up empty.
struct RequestCase {
    const char* name;
    std::string path;
    std::optional<Value> info;
    bool connected;
    bool unreachableServer;
    int result;
    std::optional<Value> reply;
};

// One server serves the whole table, while each row gets a connection of its own, so no session
// state passes from one row to the next.
TEST(BrellominHTTPTest, EachReplyGivesItsResultCodeAndReply) {
    AdministrationServer server;
    const Value info(Value::Dict{{"command", Value("select")}});
    // A date has no JSON form, so the request fails with 22 while its body is being made and
    // nothing is sent.
    const Value dated(Value::Dict{{"when", Value(platform::Date{1.0})}});
    const Value parsed(Value::Dict{{"status", Value("ok")}, {"n", Value(Value::Array{Value(1), Value(2)})}});
    const std::vector<RequestCase> cases = {
        {"200 with JSON", "json", info, true, false, 0, parsed},
        {"200 with HTML", "html", info, true, false, 18, std::nullopt},
        {"200 with an empty body", "empty", std::nullopt, true, false, 0, std::nullopt},
        {"200 with bad JSON", "badjson", info, true, false, 23, std::nullopt},
        {"204", "204", info, true, false, 0, std::nullopt},
        {"404", "404", info, true, false, 0, std::nullopt},
        {"412", "412", info, true, false, 3, std::nullopt},
        {"503", "503", info, true, false, 19, std::nullopt},
        {"500", "500", info, true, false, 18, std::nullopt},
        {"no session", "json", info, false, false, 12, std::nullopt},
        {"info that is not JSON", "json", dated, true, false, 22, std::nullopt},
        {"a transport error", "json", info, true, true, 17, std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string base = each.unreachableServer
                                     ? "http://127.0.0.1:" + std::to_string(closedPort()) + "/tsm"
                                     : server.url();
        // An empty in-memory store keeps the process's own preferences, such as the LogTSM switch,
        // out of the test.
        NqfBrellominHTTP connection(base, "SE1", std::make_shared<platform::InMemoryPreferences>());
        if (each.connected) {
            ASSERT_EQ(connection.connect(), 0);
        }
        // The server's list grows over the rows, so the check compares with the count just before
        // this request.
        const std::size_t sentBefore = server.bodies().size();
        // Filled beforehand so that a path which leaves the caller's old value in place is caught:
        // rows without a reply expect std::nullopt, not "left over".
        std::optional<Value> reply = Value("left over");
        EXPECT_EQ(connection.performRequest(each.path, each.info, &reply), each.result);
        EXPECT_EQ(reply, each.reply);
        // Separates failures before sending from failures after it. The 503 row must add one body;
        // the rows for 12 (no session), 17 (closed port) and 22 (no JSON form) must add none.
        const bool reachesServer = each.connected && !each.unreachableServer && each.result != 22;
        EXPECT_EQ(server.bodies().size(), sentBefore + (reachesServer ? 1 : 0));
    }
    const auto bodies = server.bodies();
    ASSERT_FALSE(bodies.empty());
    // The first row sent this body. The comparison is exact, so the JSON must be written without
    // spaces.
    EXPECT_EQ(bodies.front(), R"({"command":"select"})");
    EXPECT_EQ(server.contentTypes().front(), "application/json");
}

// Takes one connection through connect, connect again, disconnect and connect once more, with a
// request after each change of state that matters.
TEST(BrellominHTTPTest, ASecondConnectKeepsTheSessionAndDisconnectEndsRequests) {
    AdministrationServer server;
    // The base ends in a slash here and in none of the other tests; the joined URL must still have
    // just one slash before "SE1".
    NqfBrellominHTTP connection(server.url() + "/", "SE1", std::make_shared<platform::InMemoryPreferences>());
    EXPECT_EQ(connection.url(), server.url() + "/SE1");
    EXPECT_EQ(connection.connect(), 0);
    EXPECT_EQ(connection.connect(), 0);
    std::optional<Value> reply;
    EXPECT_EQ(connection.performRequest("204", std::nullopt, &reply), 0);
    EXPECT_EQ(connection.disconnect(), 0);
    // The same request that gave 0 now gives 12, and connecting again makes it work: disconnect()
    // ends the session, not the object.
    EXPECT_EQ(connection.performRequest("204", std::nullopt, &reply), 12);
    EXPECT_EQ(connection.connect(), 0);
    EXPECT_EQ(connection.performRequest("204", std::nullopt, &reply), 0);
}

// Each body is paired with whether it may be read. Nesting of 128 passes and 129 fails, brackets
// inside strings don't count, and a bare number, a bare string, an invalid UTF-8 byte and an empty
// body are refused.
TEST(BrellominJSONTest, OnlyObjectsAndArraysWithinTheNestingLimitAreRead) {
    const auto body = [](const std::string& text) { return Value::Data(text.begin(), text.end()); };
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"a":{"b":[1,-2,2.5,18446744073709551615,null,"\u00e9"]}})", true},
        {std::string(kNqfJSONMaxDepth, '[') + std::string(kNqfJSONMaxDepth, ']'), true},
        {std::string(kNqfJSONMaxDepth + 1, '[') + std::string(kNqfJSONMaxDepth + 1, ']'), false},
        {std::string(100000, '['), false},
        {R"(["[[[[", "]]]]"])", true},
        {"42", false},
        {R"("text")", false},
        {"{\"a\":\"\xff\"}", false},
        {"", false},
    };
    for (const auto& [text, readable] : cases)
        EXPECT_EQ(NqfJSONReply::parse(body(text)).ok(), readable) << text.substr(0, 40);
    // 18446744073709551615 is the largest 64-bit unsigned value and doesn't fit a signed integer,
    // so it must come back unsigned, while -2 stays signed.
    const auto read = NqfJSONReply::parse(body(R"({"big":18446744073709551615,"neg":-2})"));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["big"].asUInt(), 18446744073709551615ull);
    EXPECT_EQ((*read)["neg"].asInt(), -2);
    // Data fails inside a valid dictionary, and a string fails for being at the top level, though
    // the same string would be accepted inside an array.
    EXPECT_FALSE(NqfJSONReply::serialize(Value(Value::Dict{{"d", Value(Value::Data{1})}})).ok());
    EXPECT_FALSE(NqfJSONReply::serialize(Value("top-level text")).ok());
}

// performRequest() blocks until it has a result, so it runs on a second thread while this one
// disconnects.
TEST(BrellominHTTPTest, DisconnectEndsARequestThatWaitsForItsReply) {
    AdministrationServer server;
    NqfBrellominHTTP connection(server.url(), "SE1", std::make_shared<platform::InMemoryPreferences>());
    ASSERT_EQ(connection.connect(), 0);
    // Not a result code, so a request that never stored its result can't pass for one that did.
    int result = -1;
    std::thread request([&] {
        std::optional<Value> reply;
        result = connection.performRequest("hold", std::nullopt, &reply);
    });
    // The server records the body before it holds the request, so a non-empty list proves that the
    // request is under way. Disconnecting sooner could give 12, for no session, instead.
    while (server.bodies().empty())
        std::this_thread::yield();
    EXPECT_EQ(connection.disconnect(), 0);
    // The join also makes the other thread's write to `result` visible here, so it must come
    // before the check.
    request.join();
    EXPECT_EQ(result, 17);
    server.release();
}

// What the stream received, for the lines a call wrote.
class CapturedLog {
  public:
    // The stream is shared by the whole process, so while this object lives it receives every line
    // the logger writes, from any thread.
    CapturedLog() : m_file(std::tmpfile()) { NqfLogger::setStreamForTesting(m_file); }
    ~CapturedLog() {
        // The logger goes back to standard error before the file is closed; otherwise a later line
        // would be written to a closed stream.
        NqfLogger::setStreamForTesting(nullptr);
        std::fclose(m_file);
    }
    std::string text() {
        // A stream open for both needs a flush or a reposition between writing and reading; the
        // rewind also starts the reading at the first line.
        std::fflush(m_file);
        std::rewind(m_file);
        std::string all;
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, m_file))
            all.append(buffer, read);
        return all;
    }

  private:
    std::FILE* m_file;
};

// Percent signs in the message and queue label must come out unchanged. The time is 86400007 ms,
// so the line shows ".007"; the date and hour are matched only as digits because they depend on
// the local time zone.
TEST(BrellominLoggerTest, ALineHasTimeLevelThreadQueueAndTheMessageVerbatim) {
    const std::string line = NqfLogger::line(3, "100% of %s %@", 1000 * 86400LL + 7, 0x2a, "q%d%n");
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.007 \[ERR!\] \[2a/q%d%n\] 100% of %s %@\n)")))
        << line;
    // Levels outside 3 to 7 get empty brackets rather than being dropped.
    const std::vector<std::pair<int, std::string>> labels = {{0, "[] "},     {2, "[] "},     {4, "[WARN] "},
                                                             {5, "[NOTE] "}, {6, "[INFO] "}, {7, "[DBUG] "}};
    for (const auto& [level, label] : labels)
        EXPECT_NE(NqfLogger::line(level, "m", 0, 1, "").find(label + "[1/] m\n"), std::string::npos) << level;
    // A long message is cut at the line limit, and the line still ends.
    const std::string cut = NqfLogger::line(6, std::string(5000, 'x'), 0, 1, "");
    // The 5000 characters are cut so that 2047 remain, and the newline makes 2048.
    EXPECT_EQ(cut.size(), NqfLogger::kMaxLineLength);
    EXPECT_EQ(cut.back(), '\n');
}

// connect() is never called, so the request fails with 12 and logs its line without a server.
TEST(BrellominLoggerTest, AFailureLineNamesTheObjectAndMethodBeforeTheMessage) {
    CapturedLog log;
    NqfBrellominHTTP connection("http://127.0.0.1:1/tsm", "SE1",
                                std::make_shared<platform::InMemoryPreferences>());
    std::optional<Value> reply;
    EXPECT_EQ(connection.performRequest("x", std::nullopt, &reply), 12);
    const std::string text = log.text();
    // The two spaces before the message are expected: the prefix ends with one and the joining
    // format adds another.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(
            R"(\[ERR!\] \[[0-9a-f]+/[^\]]*\] [0-9a-f]{8} -\[NqfBrellominHTTP performRequest:info:response:\]:\d+  connection has been disconnected\n$)")))
        << text;
}

// The switch is set in the store before the connection is made, and the capture starts after
// connect(), so the text holds the lines of the request.
TEST(BrellominLoggerTest, TheSuiteTurnsOnTheServerExchangeLines) {
    AdministrationServer server;
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    ASSERT_TRUE(preferences->setValue(kNqfLogTSMKey, Value(true), kNqfPreferencesSuite));
    NqfBrellominHTTP connection(server.url(), "SE1", preferences);
    ASSERT_EQ(connection.connect(), 0);
    CapturedLog log;
    std::optional<Value> reply;
    EXPECT_EQ(connection.performRequest("empty", std::nullopt, &reply), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("[TSM] URL: " + server.url() + "/SE1/empty"), std::string::npos) << text;
    EXPECT_NE(text.find("[TSM] Server response HTTP status: 200"), std::string::npos) << text;
    EXPECT_NE(text.find("[TSM] Received 0 bytes, empty body."), std::string::npos) << text;
}

class RecordingObserver : public NqfBrellominAvailabilityObserver {
  public:
    void brellominAvailabilityDidChange(bool available) override { changes.push_back(available); }
    std::vector<bool> changes;
};

// Unregistering compares the observer itself: a stranger gets 10 and leaves the registration in
// place, and a second attempt by the right one gets 10 because it is no longer registered.
TEST(BrellominAvailabilityTest, OnlyTheRegisteredObserverUnregisters) {
    platform::ManualDispatcher dispatcher;
    RecordingObserver registered;
    RecordingObserver other;
    auto queue = platform::Queue::createSerial("availability");
    EXPECT_EQ(NqfBrellominHTTP::registerForAvailabilityChanges(&registered, queue.get()), 0);
    EXPECT_EQ(NqfBrellominHTTP::unregisterForAvailabilityChanges(&other), 10);
    EXPECT_EQ(NqfBrellominHTTP::unregisterForAvailabilityChanges(&registered), 0);
    EXPECT_EQ(NqfBrellominHTTP::unregisterForAvailabilityChanges(&registered), 10);
}

TEST(BrellominAvailabilityTest, TheDefaultRouteMakesTheServerReachable) {
    // The routes are changed in a child with a separate network namespace, so the host's are
    // untouched. The function returns the reason for a failure, or an empty string for success.
    const auto outcome = platform::NetworkNamespaceChild::run([]() -> std::string {
        platform::ManualDispatcher dispatcher;
        RecordingObserver observer;
        auto queue = platform::Queue::createSerial("availability");
        if (NqfBrellominHTTP::isAvailable())
            return "available without a default route";
        NqfBrellominHTTP::registerForAvailabilityChanges(&observer, queue.get());
        if (std::system("ip tuntap add dev svxse0 mode tun && ip link set svxse0 up && "
                        "ip addr add 10.9.0.1/24 dev svxse0 && ip route add default dev svxse0") != 0)
            return "no default route could be made";
        // Delivers the pending notifications, so that the observer's list is complete when it is
        // checked.
        dispatcher.runUntilIdle();
        if (!NqfBrellominHTTP::isAvailable())
            return "not available with a default route";
        if (observer.changes != std::vector<bool>{true})
            return "the observer did not hear of the route";
        if (std::system("ip route del default") != 0)
            return "the default route could not be removed";
        dispatcher.runUntilIdle();
        NqfBrellominHTTP::unregisterForAvailabilityChanges(&observer);
        // The whole history is compared, so a repeated or missing notification fails as well as a
        // wrong one.
        if (observer.changes != std::vector<bool>{true, false})
            return "the observer did not hear of the route going";
        return "";
    });
    // Where the child could not be set up, the test is skipped rather than failed.
    if (!outcome.skipReason.empty())
        GTEST_SKIP() << outcome.skipReason;
    EXPECT_EQ(outcome.failure, "");
}

// As the secure-element stack does: the built module, found by its exported class.
TEST(BrellominModuleTest, TheLoadedModuleServesRequests) {
    AdministrationServer server;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the module's symbols out of the global scope, so the class is reached through dlsym().
    void* module = ::dlopen(BRELLOMIN_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto classFunction =
        reinterpret_cast<NqfBrellominClassFunction>(::dlsym(module, kNqfBrellominHTTPClassSymbol));
    ASSERT_NE(classFunction, nullptr);
    const NqfBrellominClass* transport = classFunction();
    // initWithURL returns a raw pointer from new; the unique_ptr takes ownership.
    std::unique_ptr<NqfBrellomin> connection(transport->initWithURL(server.url(), "SE1"));
    std::optional<Value> reply;
    EXPECT_EQ(connection->performRequest("json", std::nullopt, &reply), 12);
    ASSERT_EQ(connection->connect(), 0);
    // An empty array is a valid top-level value, so it is sent as a body, unlike std::nullopt.
    EXPECT_EQ(connection->performRequest("json", Value(Value::Array{}), &reply), 0);
    EXPECT_EQ(reply->operator[]("status"), Value("ok"));
    EXPECT_EQ(connection->performRequest("503", std::nullopt, &reply), 19);
    EXPECT_EQ(connection->disconnect(), 0);
    RecordingObserver other;
    EXPECT_EQ(transport->unregisterForAvailabilityChanges(&other), 10);
    // The stack keeps the module loaded: its session threads outlive the connection.
}

}  // namespace
}  // namespace svx::secureelement
