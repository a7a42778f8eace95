// The remote URL agent on the manual clock, against a loopback HTTP server, with a stand-in for the
// messaging service to the paired device (which Linux cannot run here).
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "agents/frame/agent_test_support.h"
#include "agents/remoteurl/remote_agent_url_loader.h"
#include "agents/remoteurl/remote_url_connection_daemon.h"
#include "agents/remoteurl/remote_url_connection_daemon_grant_interface.h"
#include "agents/remoteurl/remote_url_connection_daemon_svx_interface.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/qlm.h"

namespace svx::agents {
namespace {

using platform::Value;
// Both the identifier of the device in setPhone() and the default sender in deliver(), so
// delivered messages count as coming from the paired device unless a test names another sender.
constexpr const char* kPhone = "device:phone";

// Stands in for the messaging service: a device list the test sets, and the messages sent.
class RecordingMessagingService : public SVXAgentMessagingService {
  public:
    std::vector<SVXAgentDevice> deviceList;
    // When false, sendData() returns no identifier and records nothing, so `sent` and
    // `identifiers` hold accepted sends only.
    bool sendsSucceed = true;
    std::vector<Value::Dict> sent;  // decoded
    // Numbered from 1 in send order: the second accepted send is "message-2" at index 1. Tests
    // hand these back through the delegate to report how a send went.
    std::vector<std::string> identifiers;
    // The daemon's side of the service. Tests call it directly to play incoming data, send results
    // and a switch of the paired device.
    std::weak_ptr<SVXAgentMessagingServiceDelegate> delegate;

    const std::string& serviceName() const override {
        // Static because the interface returns a reference, which must outlive the call.
        static const std::string name = kSVXRemoteURLConnectionServiceName;
        return name;
    }
    std::vector<SVXAgentDevice> devices() const override { return deviceList; }
    // The expectations run on each send in each test, so a change to the destination, priority or
    // local delivery option fails wherever a message goes out.
    std::optional<std::string> sendData(const Value::Data& data, const std::vector<std::string>& destinations,
                                        std::int64_t priority, const Value::Dict& options) override {
        EXPECT_EQ(destinations, std::vector<std::string>{SVXDefaultPairedDevice});
        EXPECT_EQ(priority, 300);
        EXPECT_EQ(options.at(SVXSendMessageOptionLocalDeliveryKey), Value(true));
        if (!sendsSucceed)
            return std::nullopt;
        // value() throws on data that does not decode, so a badly encoded message fails the test
        // here instead of being recorded.
        sent.push_back(SVXRemoteURLConnectionDaemonSVXInterface::decodeMessage(data).value());
        identifiers.push_back("message-" + std::to_string(identifiers.size() + 1));
        return identifiers.back();
    }
    void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate> newDelegate) override {
        delegate = newDelegate;
    }

    // Replaces the whole list, so there is one device at a time. Only `nearby` varies, and it
    // decides whether a loader proxies its request or performs it directly.
    void setPhone(bool nearby) {
        deviceList = {SVXAgentDevice{.uniqueID = "phone",
                                     .identifiers = {kPhone},
                                     .isDefaultPairedDevice = true,
                                     .isActive = true,
                                     .isNearby = nearby}};
    }
    // Calls the delegate synchronously, without going through the dispatcher. The daemon must
    // still be alive, as the locked pointer is not checked.
    void deliver(const Value::Dict& message, const std::string& fromID = kPhone) {
        delegate.lock()->incomingData(
            SVXRemoteURLConnectionDaemonSVXInterface::encodeMessage(message).value(), fromID, {});
    }
};

// The arguments of one completion call, kept as optionals so that a test can tell an absent
// response, body or error from an empty one.
struct Answer {
    std::optional<platform::YrxHTTPURLResponse> response;
    std::int64_t statusCode = 0;
    std::optional<Value::Data> data;
    std::optional<platform::Error> error;
};

// Runs the daemon on a manual clock while the HTTP server listens on a real thread. Timeouts and
// idle exits are driven with dispatcher.advance(), but answers from the server take real time and
// need runUntil().
class RemoteURLAgentTest : public ::testing::Test {
  protected:
    RemoteURLAgentTest() {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("X-Agent-Test", "yes");
            response.set_content("hello there", "text/plain");
        });
        // The body alone is as large as a whole message may be, so a reply that also carries its
        // keys cannot hold it.
        server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(platform::qlm::kMaxMessageSize, 'x'),
                                 "application/octet-stream");
        });
        // An allowed http URL that redirects to a file URL, to show that the scheme is checked
        // again after a redirect.
        server.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "file:///etc/passwd");
        });
        server.set_keep_alive_max_count(1);  // no connection kept waiting when the test ends
        // Binding happens before the thread starts, so the port the system picked is known to
        // url() and connections have a socket to reach.
        port = server.bind_to_any_port("127.0.0.1");
        serverThread = std::thread([this] { server.listen_after_bind(); });
        // Without this wait a short test could reach server.stop() before the server had begun to
        // listen.
        while (!server.is_running())
            std::this_thread::yield();
        // Not nearby by default, so loads go direct unless a test calls setPhone(true).
        service->setPhone(false);
        daemon = SVXRemoteURLConnectionDaemon::create(
            recording.environment(), {.messagingService = service,
                                      .bag = bag,
                                      .connectionConfiguration = {.completionQueue = &platform::Queue::main(),
                                                                  .messagingBag = messagingBag},
                                      .transactions = &transactions});
    }
    ~RemoteURLAgentTest() override {
        // The thread returns from listening only once the server is stopped, so joining first
        // would block forever.
        server.stop();
        serverThread.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // The completion keeps a reference to `answers`, so the vector must outlive any answer the
    // loader can still give.
    std::shared_ptr<SVXRemoteAgentURLLoader> makeLoader(const std::string& target,
                                                        std::vector<Answer>& answers) {
        return SVXRemoteAgentURLLoader::create(
            daemon, platform::YrxURLRequest{.url = target},
            [&answers](const auto& response, std::int64_t status, const auto& data, const auto& error) {
                answers.push_back({response, status, data, error});
            });
    }
    // Starts a loader as the client service does.
    std::shared_ptr<SVXRemoteAgentURLLoader> start(const std::string& target, std::vector<Answer>& answers) {
        auto loader = makeLoader(target, answers);
        loader->load();
        // Adding after load() works for a direct load because its answer waits on the main queue,
        // which runs only when the test drives the dispatcher. The removal that follows the answer
        // therefore finds the loader in the map.
        daemon->addURLLoader(loader);
        return loader;
    }
    // A direct load runs on the loader's own thread and posts its answer to the main queue: the
    // queues run until `done`, for at most 10 s of real time.
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The queues run before `done` is first asked, so work already posted costs no sleep.
        // Reaching the deadline is not reported here; callers must check the result themselves.
        for (dispatcher.runUntilIdle(); !done() && std::chrono::steady_clock::now() < deadline;
             dispatcher.runUntilIdle())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void runUntilAnswered(const std::vector<Answer>& answers, std::size_t count = 1) {
        runUntil([&answers, count] { return answers.size() >= count; });
    }

    // Declared first so that it exists before the daemon posts to the queues and is destroyed
    // after it.
    platform::ManualDispatcher dispatcher;
    testing::RecordingEnvironment recording;
    platform::Transactions transactions;
    // Supplies the HTTP settings of proxied loads. The second bag goes into the connection
    // configuration, where direct loads that require the SVX host look for a server.
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::InMemoryServerBag> messagingBag =
        std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<RecordingMessagingService> service = std::make_shared<RecordingMessagingService>();
    httplib::Server server;
    int port = 0;
    std::thread serverThread;
    // Declared last and so destroyed first, while the transactions it was given by plain pointer
    // still exist.
    std::shared_ptr<SVXRemoteURLConnectionDaemon> daemon;
};

TEST_F(RemoteURLAgentTest, DirectLoadAnswersAndLeavesTheMap) {
    std::vector<Answer> answers;
    auto loader = start(url("/hello"), answers);
    EXPECT_EQ(daemon->loaderCount(), 1u);
    runUntilAnswered(answers);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].statusCode, 200);
    EXPECT_FALSE(answers[0].error);
    EXPECT_EQ(answers[0].data, (Value::Data{'h', 'e', 'l', 'l', 'o', ' ', 't', 'h', 'e', 'r', 'e'}));
    ASSERT_TRUE(answers[0].response);
    // The server sends "X-Agent-Test"; a direct load reports header names in lower case, so the
    // lookup must use that form.
    EXPECT_EQ(answers[0].response->headerFields.at("x-agent-test"), Value("yes"));
    EXPECT_EQ(daemon->loaderCount(), 0u);
    EXPECT_TRUE(service->sent.empty());
}

// The first three targets are refused on their own scheme, one of them in capitals. The fourth
// reaches the server and fails on the redirect, with the same domain and code.
TEST_F(RemoteURLAgentTest, OnlyHttpAndHttpsAreLoadedRedirectsIncluded) {
    for (const std::string& target : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                      std::string("FILE:/etc/passwd"), url("/to-file")}) {
        SCOPED_TRACE(target);
        std::vector<Answer> answers;
        start(target, answers);
        runUntilAnswered(answers);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0].error);
        EXPECT_EQ(answers[0].error->domain(), platform::kVroURLErrorDomain);
        EXPECT_EQ(answers[0].error->code(), platform::kVroURLErrorUnsupportedURL);
        EXPECT_FALSE(answers[0].data && !answers[0].data->empty());
    }
}

// The clock runs like this: the first loader leaves at 0 s, the second joins at 10 s, and the
// check due at 30 s finds it. The second leaves at 35 s, so the exit is due at 65 s: nothing has
// happened at 64.5 s, and the status is set by 65.5 s.
TEST_F(RemoteURLAgentTest, IdleExitComes30SecondsAfterTheLastLoaderLeaves) {
    platform::CapturedLog log;
    std::vector<Answer> answers;
    // These loaders are never loaded; joining and leaving the map is enough to drive the idle
    // check.
    auto first = makeLoader(url("/hello"), answers);
    daemon->addURLLoader(first);
    daemon->removeURLLoaderForUniqueID(first->uniqueID());
    dispatcher.advance(10);
    auto second = makeLoader(url("/hello"), answers);
    daemon->addURLLoader(second);
    dispatcher.advance(25);  // the first removal's check finds the second loader
    EXPECT_FALSE(recording.exitStatus);
    daemon->removeURLLoaderForUniqueID(second->uniqueID());
    dispatcher.advance(29.5);
    EXPECT_FALSE(recording.exitStatus);
    dispatcher.advance(1);
    EXPECT_EQ(recording.exitStatus, 0);
    EXPECT_TRUE(log.contains("Idle exiting, we're done here"));
    // The fast-dormancy token of the first loader stays for the life of the process.
    EXPECT_TRUE(
        recording.networkManager.fastDormancyDisableTokens().contains("SVXRemoteURLConnectionDaemon"));
}

TEST_F(RemoteURLAgentTest, AnIDAlreadyInTheMapKeepsItsFirstLoader) {
    std::vector<Answer> answers;
    auto loader = makeLoader(url("/hello"), answers);
    daemon->addURLLoader(loader);
    // Adding the same loader again and adding null both leave the map as it was, so the count
    // stays 1.
    daemon->addURLLoader(loader);
    daemon->addURLLoader(nullptr);
    EXPECT_EQ(daemon->loaderCount(), 1u);
    EXPECT_EQ(daemon->urlLoaderForUniqueID(loader->uniqueID()), loader);
    EXPECT_EQ(daemon->urlLoaderForUniqueID(""), nullptr);
}

TEST_F(RemoteURLAgentTest, ProxiedLoadCarriesTheBagsSettingsNotTheClients) {
    service->setPhone(true);
    bag->setObject("do-http-keep-alive", Value(true));
    bag->setObject("do-http-pipelining", Value(true));
    bag->setObject("max-concurrent-connections", Value(4));
    bag->setObject("http-keep-alive-idle-timeout-wifi-millis", Value(5000));
    std::vector<Answer> answers;
    auto loader = makeLoader(url("/hello"), answers);
    // Set against the bag on purpose: the loader disables keep-alive and asks for 9 connections,
    // while the message must carry false and the bag's 4. The host requirement has no bag setting
    // and must come from the loader.
    loader->setDisableKeepAlive(true);
    loader->setConcurrentConnections(9);
    loader->setRequireSVXHost(true);
    loader->load();
    daemon->addURLLoader(loader);
    dispatcher.runUntilIdle();

    ASSERT_EQ(service->sent.size(), 1u);
    const Value message(service->sent[0]);
    EXPECT_EQ(message[SVXRemoteURLConnectionKeyCommand].asIntegral(), 1);
    EXPECT_EQ(message[SVXRemoteURLConnectionKeyUniqueID], Value(loader->uniqueID()));
    EXPECT_EQ(message[SVXRemoteURLConnectionDisableKeepAlive], Value(false));
    EXPECT_EQ(message[SVXRemoteURLConnectionShouldUsePipelining], Value(true));
    EXPECT_EQ(message[SVXRemoteURLConnectionConcurrentConnections], Value(4));
    EXPECT_EQ(message[SVXRemoteURLConnectionKeepAliveWifi], Value(5000));
    // The bag has no value for the cellular timeout, so the default of 0 is sent.
    EXPECT_EQ(message[SVXRemoteURLConnectionKeepAliveCell], Value(0));
    EXPECT_EQ(message[SVXRemoteURLConnectionKeyRequireSVXHost], Value(true));
    EXPECT_EQ(message[SVXRemoteURLConnectionKeyVersion], Value(1));
    EXPECT_FALSE(message.contains(SVXRemoteURLConnectionKeyDataUsageBundleIdentifier));
    EXPECT_EQ(platform::ZqwDecodeURLRequest(*message[SVXRemoteURLConnectionKeyRequest].asData())->url,
              url("/hello"));
    // A proxied load that was sent has no answer yet; the completion waits for the response, a
    // failed send or the timeout.
    EXPECT_TRUE(answers.empty());
}

// Both messages go out at 0 s. The response to the second arrives at 19 s, and by 20.5 s the
// timeouts of both have fired: the first answers with code 2, while the second finds its loader
// already gone and only logs.
TEST_F(RemoteURLAgentTest, ProxiedLoadTimesOutWithCode2AndALateResponseFindsNoLoader) {
    service->setPhone(true);
    platform::CapturedLog log;
    std::vector<Answer> answers;
    auto quiet = start(url("/a"), answers);
    auto answered = start(url("/b"), answers);
    ASSERT_EQ(service->identifiers.size(), 2u);
    // Reports both messages as sent, which must not count as an answer: the loaders go on waiting
    // for a response.
    service->delegate.lock()->didSendWithSuccess(service->identifiers[0], true, std::nullopt);
    service->delegate.lock()->didSendWithSuccess(service->identifiers[1], true, std::nullopt);

    dispatcher.advance(19);
    // Command 2 is a response. Its headers travel as an encoded dictionary inside the message, and
    // their names come back in the case they were sent in.
    service->deliver({{SVXRemoteURLConnectionKeyCommand, Value(2)},
                      {SVXRemoteURLConnectionKeyUniqueID, Value(answered->uniqueID())},
                      {SVXRemoteURLConnectionKeyResponseStatusCode, Value(201)},
                      {SVXRemoteURLConnectionKeyResultData, Value(Value::Data{1, 2})},
                      {SVXRemoteURLConnectionKeyHTTPVersion, Value("HTTP/2")},
                      {SVXRemoteURLConnectionKeyHeaders,
                       Value(*platform::ZqwEncodeCodableObject(Value::Dict{{"X-A", Value("b")}}))}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].statusCode, 201);
    EXPECT_EQ(answers[0].response->httpVersion, "HTTP/2");
    EXPECT_EQ(answers[0].response->headerFields.at("X-A"), Value("b"));
    EXPECT_EQ(answers[0].data, (Value::Data{1, 2}));

    dispatcher.advance(1.5);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].error);
    EXPECT_EQ(answers[1].error->domain(), platform::SVXRemoteURLConnectionErrorDomain);
    EXPECT_EQ(answers[1].error->code(), 2);
    // Two entries for one timed-out load, because the timeout of the answered message still runs.
    EXPECT_EQ(log.count("Message timed out"), 2u);
    EXPECT_TRUE(log.contains("No URLLoader for uniqueID " + answered->uniqueID() + " message ID message-2"));
    EXPECT_EQ(daemon->loaderCount(), 0u);
}

TEST_F(RemoteURLAgentTest, SendFailuresAnswerWithCode1) {
    service->setPhone(true);
    std::vector<Answer> answers;
    service->sendsSucceed = false;
    start(url("/a"), answers);  // refused at once
    service->sendsSucceed = true;
    start(url("/b"), answers);
    // The refused send recorded no identifier, so index 0 belongs to the "/b" load.
    service->delegate.lock()->didSendWithSuccess(service->identifiers.at(0), false, std::nullopt);
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer& answer : answers) {
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), 1);
        EXPECT_EQ(answer.statusCode, 0);
    }
}

TEST_F(RemoteURLAgentTest, CancelledLoadersNeverAnswer) {
    std::vector<Answer> answers;
    // Direct: the connection stops and the loader leaves the map.
    auto direct = start(url("/hello"), answers);
    direct->cancel();
    // cancel() only queues the removal of a direct loader, so the map is empty after the main
    // queue has run.
    dispatcher.runUntilIdle();
    EXPECT_EQ(daemon->loaderCount(), 0u);

    // Proxied: a cancel goes to the twin, and its response changes nothing.
    service->setPhone(true);
    auto proxied = start(url("/hello"), answers);
    proxied->cancel();
    // The proxied load and its cancel, in that order; the direct load sent no message.
    ASSERT_EQ(service->sent.size(), 2u);
    EXPECT_EQ(service->sent[1],
              (Value::Dict{{SVXRemoteURLConnectionKeyCommand, Value(3)},
                           {SVXRemoteURLConnectionKeyUniqueID, Value(proxied->uniqueID())}}));
    service->deliver({{SVXRemoteURLConnectionKeyCommand, Value(2)},
                      {SVXRemoteURLConnectionKeyUniqueID, Value(proxied->uniqueID())},
                      {SVXRemoteURLConnectionKeyResponseStatusCode, Value(200)}});
    // Goes past the 20 s or so at which a proxied load times out, so a timeout answer would show
    // up here too.
    dispatcher.advance(30);
    EXPECT_TRUE(answers.empty());
}

// The performing side: the twin asks for a load.
Value::Dict loadMessage(const std::string& uniqueID, const std::string& target, std::optional<int> version,
                        bool requireSVXHost) {
    // Command 1 asks the receiver to perform a load, the same message a loader sends when it
    // proxies.
    Value::Dict message{{SVXRemoteURLConnectionKeyCommand, Value(1)},
                        {SVXRemoteURLConnectionKeyUniqueID, Value(uniqueID)},
                        {SVXRemoteURLConnectionKeyRequest,
                         Value(*platform::ZqwEncodeCodableObject(platform::YrxURLRequest{.url = target}))},
                        {SVXRemoteURLConnectionKeyRequireSVXHost, Value(requireSVXHost)}};
    // Left out when there is no version, which the receiver must treat like version 0.
    if (version)
        message[SVXRemoteURLConnectionKeyVersion] = Value(*version);
    return message;
}

// Version 1 with the host required is the one case that fails, with status 0. With version 0 or
// none the same flag is ignored and the load gives 200.
TEST_F(RemoteURLAgentTest, PerformedLoadsAnswerTheTwinAndVersion0NeverRequiresTheSVXHost) {
    struct Case {
        std::optional<int> version;
        bool requireSVXHost;
        std::int64_t status;
    };
    // The twin that asks is near, but its loads are made here, never sent back to it.
    service->setPhone(true);
    // The messaging bag names no server, so a load that requires its host cannot be made.
    for (const Case& c :
         {Case{std::nullopt, true, 200}, Case{0, true, 200}, Case{1, true, 0}, Case{1, false, 200}}) {
        SCOPED_TRACE(c.version.value_or(-1));
        // Cleared so that the wait and the count below see this case's response only. The ID
        // "load-1" can be used again because the previous load has been answered by then.
        service->sent.clear();
        service->deliver(loadMessage("load-1", url("/hello"), c.version, c.requireSVXHost));
        runUntil([this] { return !service->sent.empty(); });
        ASSERT_EQ(service->sent.size(), 1u);
        const Value response(service->sent[0]);
        EXPECT_EQ(response[SVXRemoteURLConnectionKeyCommand], Value(2));
        EXPECT_EQ(response[SVXRemoteURLConnectionKeyUniqueID], Value("load-1"));
        EXPECT_EQ(response[SVXRemoteURLConnectionKeyResponseStatusCode], Value(c.status));
        // The error entry is empty exactly when the load succeeded.
        EXPECT_EQ(response[SVXRemoteURLConnectionKeyResponseError].size() == 0, c.status == 200);
        // Holds for the failed load as well, which never had a response from a server.
        EXPECT_EQ(response[SVXRemoteURLConnectionKeyHTTPVersion], Value("HTTP/1.1"));
    }
}

TEST_F(RemoteURLAgentTest, ForeignSendersCancelsAndSwitchesStopResponses) {
    platform::CapturedLog log;
    // The sender is not the paired device, so the request is dropped before a pending response is
    // made for it.
    service->deliver(loadMessage("foreign", url("/hello"), 1, false), "device:stranger");
    EXPECT_EQ(daemon->svxInterface()->pendingResponseCount(), 0u);
    EXPECT_TRUE(log.contains("not the paired device"));

    // A cancel does not take the load out of the count: its response is still produced and then
    // dropped, like the two caught by the device switch. That gives the 3 log entries expected
    // below.
    service->deliver(loadMessage("cancelled", url("/hello"), 1, false));
    service->deliver({{SVXRemoteURLConnectionKeyCommand, Value(3)},
                      {SVXRemoteURLConnectionKeyUniqueID, Value("cancelled")}});
    service->deliver(loadMessage("switched-1", url("/hello"), 1, false));
    service->deliver(loadMessage("switched-2", url("/hello"), 1, false));
    bool acknowledged = false;
    service->delegate.lock()->didSwitchActivePairedDevice("phone-2",
                                                          [&acknowledged] { acknowledged = true; });
    EXPECT_TRUE(acknowledged);
    // Nothing is sent for dropped responses, so the log is the only sign that the loads have
    // finished.
    runUntil([&log] { return log.count("Response is for deactivated watch and was dropped") >= 3; });
    EXPECT_TRUE(service->sent.empty());
    EXPECT_EQ(log.count("Response is for deactivated watch and was dropped"), 3u);
}

TEST_F(RemoteURLAgentTest, TheTwinsLoadsAreBounded) {
    platform::CapturedLog log;
    // The bound is inclusive, so the loop asks for one load more than the limit and exactly one is
    // dropped. The file URL is refused without the network, so running the queues until idle is
    // enough to finish the rest.
    for (std::size_t i = 0; i <= SVXRemoteURLConnectionDaemonSVXInterface::kMaxPendingResponses; ++i)
        service->deliver(loadMessage("load-" + std::to_string(i), "file:///nothing", 1, false));
    EXPECT_EQ(daemon->svxInterface()->pendingResponseCount(),
              SVXRemoteURLConnectionDaemonSVXInterface::kMaxPendingResponses);
    EXPECT_EQ(log.count("Dropping load request"), 1u);
    dispatcher.runUntilIdle();
    EXPECT_EQ(service->sent.size(), SVXRemoteURLConnectionDaemonSVXInterface::kMaxPendingResponses);
    // Each admitted load has sent its response and given its place back.
    EXPECT_EQ(daemon->svxInterface()->pendingResponseCount(), 0u);
}

TEST_F(RemoteURLAgentTest, ClientServiceAnswersAnEntitledClientAndLeavesWhenIdle) {
    // Grants the entitlement to the user running the test, who is the client on the connection
    // below.
    testing::grantThisUser({{platform::kSVXRemoteURLConnectionLegacyEntitlement, Value(true)}});
    auto queue = platform::Queue::createSerial("client");
    auto connection =
        platform::qlm::Connection::connect(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName, *queue);
    ASSERT_TRUE(connection);
    (*connection)->setEventHandler([](const platform::qlm::Event&) {});
    (*connection)->resume();
    const auto ask = [&](const std::string& path) {
        // The outer optional tells whether a reply came, the inner result whether it succeeded.
        std::optional<platform::Result<platform::qlm::Message>> reply;
        (*connection)
            ->sendWithReply(
                platform::qlm::Message(Value::Dict{
                    {kSVXRemoteURLRequestKey,
                     Value(*platform::ZqwEncodeCodableObject(platform::YrxURLRequest{.url = url(path)}))}}),
                *queue, [&reply](auto answer) { reply = std::move(answer); });
        runUntil([&reply] { return reply.has_value(); });
        EXPECT_TRUE(reply && *reply);
        // Falls back to an empty message, so that a failed request does not end in reading a
        // result that is not there.
        return reply && *reply ? **reply : platform::qlm::Message();
    };
    const platform::qlm::Message hello = ask("/hello");
    EXPECT_EQ(hello[kSVXRemoteURLStatusCodeKey], Value(200));
    // "hello there" is 5 + 1 + 5 = 11 bytes.
    EXPECT_EQ(hello[kSVXRemoteURLResultDataKey].size(), 11u);
    EXPECT_FALSE(hello.body().contains(kSVXRemoteURLErrorKey));
    EXPECT_EQ(platform::ZqwDecodeHTTPURLResponse(*hello[kSVXRemoteURLResponseKey].asData())->statusCode, 200);
    // A body that one reply cannot carry fails the load as too large.
    const platform::qlm::Message big = ask("/big");
    // The status is still the server's 200, so a client has to look at the error and not at the
    // status alone.
    EXPECT_EQ(big[kSVXRemoteURLStatusCodeKey], Value(200));
    EXPECT_FALSE(big.body().contains(kSVXRemoteURLResultDataKey));
    EXPECT_EQ(platform::ZqwDecodeError(*big[kSVXRemoteURLErrorKey].asData())->code(),
              platform::kVroURLErrorDataLengthExceedsMaximum);

    // Nothing the two requests opened may remain: a request in flight, a transaction or the token
    // against fast dormancy.
    EXPECT_EQ(daemon->urlGrantInterface().inFlightCount(), 0);
    EXPECT_FALSE(transactions.anyOpen());
    EXPECT_FALSE(recording.networkManager.fastDormancyDisableTokens().contains("SVXRemoteURLLoaderAgent"));
    // Just past the 30 s idle delay, with no loader left in the map.
    dispatcher.advance(30.5);
    EXPECT_EQ(recording.exitStatus, 0);
}

// Signals are passed to the handler directly and the exit status is only recorded, so the test
// process goes on and can look at the state afterwards.
TEST_F(RemoteURLAgentTest, SignalsEndTheAgentOrLeaveItRunning) {
    platform::CapturedLog log;
    int shutdownNotices = 0;
    recording.notificationCenter.addObserver(platform::YrxAVDaemonShutdownNotification, nullptr, nullptr,
                                             [&shutdownNotices](const auto&) { ++shutdownNotices; });
    daemon->handleSignal(platform::signalNumber(platform::Signal::User1));
    daemon->handleSignal(platform::signalNumber(platform::Signal::User2));
    daemon->handleSignal(platform::signalNumber(platform::Signal::BrokenPipe));
    EXPECT_FALSE(recording.exitStatus);
    EXPECT_TRUE(log.contains("Reloading Logging Settings"));

    daemon->handleSignal(platform::signalNumber(platform::Signal::Terminate));
    EXPECT_EQ(shutdownNotices, 1);
    EXPECT_EQ(recording.exitStatus, 0);
    EXPECT_TRUE(daemon->urlGrantInterface().isShuttingDown());
    // After the terminate signal new clients can no longer connect to the service.
    EXPECT_FALSE(platform::qlm::Connection::connect(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName,
                                                    platform::Queue::main()));
}

TEST_F(RemoteURLAgentTest, NoProcessObjectWhileTheSystemShutsDown) {
    // Closes the port of the fixture's own daemon; otherwise the connection attempt at the end
    // would reach that one and say nothing about the second.
    daemon->urlGrantInterface().denyIncomingGrantRequests();
    std::filesystem::create_directories(platform::Roots::runtimeDir());
    // The marker that the system is shutting down. It lies in the runtime directory, outside the
    // fixture, so the test has to remove it itself.
    std::ofstream(platform::Roots::runtimeDir() / "shutting-down").put('\n');
    platform::CapturedLog log;
    // A separate environment, so the second daemon shares no recorded state with the fixture's.
    testing::RecordingEnvironment second;
    EXPECT_EQ(
        SVXRemoteURLConnectionDaemon::create(
            second.environment(), {.messagingService = service,
                                   .bag = bag,
                                   .connectionConfiguration = {.completionQueue = &platform::Queue::main(),
                                                               .messagingBag = messagingBag},
                                   .transactions = &transactions}),
        nullptr);
    std::filesystem::remove(platform::Roots::runtimeDir() / "shutting-down");
    EXPECT_TRUE(log.contains("SVXRemoteURLConnectionDaemon System is shutting down, not creating daemon"));
    // Creation must stop before the port is opened, not open it and close it again.
    EXPECT_FALSE(log.contains("Opening up the grant port"));
    EXPECT_FALSE(platform::qlm::Connection::connect(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName,
                                                    platform::Queue::main()));
}

}  // namespace
}  // namespace svx::agents
