// The map snapshot service started on demand as its units start it, with real clients: a client
// that goes away while its snapshot renders is never answered and the others are.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/qlm_invocation.h"
#include "platform/scoped_test_root.h"
#include "platform/stravik.h"
#include "process_runner.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using platform::qlm::Connection;
using platform::qlm::Message;

constexpr double kTimeout = 20;

// One client: a connection and the reply to its one request, once it comes.
struct Client {
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("SnapshotClient");
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::promise<platform::Result<Message>>> replied =
        std::make_shared<std::promise<platform::Result<Message>>>();
    std::future<platform::Result<Message>> reply = replied->get_future();

    void request(double width) {
        auto made = Connection::connect(mapsnapshot::kSnapshotServiceName, *queue);
        ASSERT_TRUE(made) << made.error().localizedDescription();
        connection = *made;
        auto message = platform::qlm::encodeInvocation(
            mapsnapshot::NqkSnapshotServiceProtocol(), mapsnapshot::kRequestSnapshotSelector,
            {Value(Value::Dict{{"size", Value(Value::Dict{{"width", Value(width)}, {"height", Value(100)}})},
                               {"scale", Value(2)}}),
             Value()});
        ASSERT_TRUE(message);
        queue->sync([&] {
            connection->setEventHandler([](const platform::qlm::Event&) {});
            connection->resume();
            connection->sendWithReply(
                std::move(*message), *queue,
                [r = replied](platform::Result<Message> m) { r->set_value(std::move(m)); });
        });
    }
    bool answered(double seconds) {
        return reply.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }
    ~Client() {
        if (connection)
            queue->sync([&] { connection->cancel(); });
    }
};

class MapSnapshotProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(testing::kSocketActivator, X_OK) != 0)
            GTEST_SKIP() << testing::kSocketActivator << " is not installed";
        m_service = std::make_unique<testing::ProcessRunner>(
            testing::kSocketActivator,
            testing::socketActivationArgs({mapsnapshot::kSnapshotServiceName}, SNAPSHOT_SERVICE_PATH),
            std::vector<std::string>{});
        ASSERT_TRUE(m_service->waitForOutput("Listening on", kTimeout)) << m_service->output();
    }
    void TearDown() override {
        if (!m_service)
            return;
        m_service->signal(SIGTERM);
        m_service->waitForExit(kTimeout);
    }
    void renderAfter(double seconds) {
        const fs::path settings = platform::SvqMapSnapshotCreator::settingsPath();
        fs::create_directories(settings.parent_path());
        auto bytes = platform::plist::encodeBinary(Value(Value::Dict{
            {"RenderDelay", Value(seconds)}, {"Snapshot", Value(Value::Dict{{"image", Value("pixels")}})}}));
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(platform::files::writeAtomically(settings, *bytes, 0644));
    }

    platform::ScopedTestRoot m_root;
    std::unique_ptr<testing::ProcessRunner> m_service;
};

TEST_F(MapSnapshotProcessTest, ClientsAreAnsweredAndOneThatLeavesWhileRenderingIsNot) {
    renderAfter(0.6);
    Client a, b, c;
    a.request(1);
    ASSERT_FALSE(a.answered(0.2)) << m_service->output();
    b.request(2);
    c.request(3);
    // A leaves while it renders (B and C may reach the service before or after that).
    a.queue->sync([&] { a.connection->cancel(); });
    ASSERT_TRUE(b.answered(kTimeout)) << m_service->output();
    ASSERT_TRUE(c.answered(kTimeout)) << m_service->output();
    for (Client* client : {&b, &c}) {
        auto reply = client->reply.get();
        ASSERT_TRUE(reply) << reply.error().localizedDescription();
        const Value& snapshot = (*reply)[mapsnapshot::kSnapshotReplySnapshotKey];
        EXPECT_EQ(snapshot["image"], Value("pixels"));
        EXPECT_EQ(snapshot["scale"], Value(2.0));
        EXPECT_TRUE((*reply)[mapsnapshot::kSnapshotReplyErrorKey].isNull());
    }
    // The one that left heard only its own cancellation.
    auto left = a.reply.get();
    EXPECT_FALSE(left);
}

TEST_F(MapSnapshotProcessTest, WithoutARendererEveryRequestIsAnsweredWithTheRenderersError) {
    Client a;
    a.request(10);
    ASSERT_TRUE(a.answered(kTimeout)) << m_service->output();
    auto reply = a.reply.get();
    ASSERT_TRUE(reply) << reply.error().localizedDescription() << m_service->output();
    auto error = platform::Error::fromValue((*reply)[mapsnapshot::kSnapshotReplyErrorKey]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kSvqMapSnapshotErrorDomain);
    EXPECT_EQ(error->code(), platform::kSvqMapSnapshotErrorNoRenderer);
    EXPECT_TRUE((*reply)[mapsnapshot::kSnapshotReplySnapshotKey].isNull());
    // The map framework is not on this root: one console line.
    EXPECT_TRUE(m_service->waitForOutput(
        "### Failed to Soft Linked: /System/Library/Frameworks/Nessaly.framework/Nessaly", kTimeout));
}

// A message that is no snapshot request, sent with a reply, is answered with the service's error.
TEST_F(MapSnapshotProcessTest, AWrongCallOrWrongArgumentsGetAnErrorReply) {
    const auto other = platform::qlm::Protocol::make(
        "OtherProtocol", {{"somethingElse:", {{platform::qlm::ArgKind::Any}}},
                          {mapsnapshot::kRequestSnapshotSelector,
                           {{platform::qlm::ArgKind::String}, {platform::qlm::ArgKind::Any}}}});
    struct Case {
        const char* what;
        const char* selector;
        std::vector<Value> arguments;
    } cases[] = {
        {"another selector", "somethingElse:", {Value(1)}},
        {"options that are no dictionary", mapsnapshot::kRequestSnapshotSelector, {Value("big"), Value()}},
    };
    for (const Case& c : cases) {
        auto queue = platform::Queue::createSerial("SnapshotClient");
        auto made = Connection::connect(mapsnapshot::kSnapshotServiceName, *queue);
        ASSERT_TRUE(made) << made.error().localizedDescription();
        auto message = platform::qlm::encodeInvocation(other, c.selector, c.arguments);
        ASSERT_TRUE(message) << c.what;
        auto replied = std::make_shared<std::promise<platform::Result<Message>>>();
        auto reply = replied->get_future();
        queue->sync([&] {
            (*made)->setEventHandler([](const platform::qlm::Event&) {});
            (*made)->resume();
            (*made)->sendWithReply(std::move(*message), *queue,
                                   [replied](platform::Result<Message> m) { replied->set_value(std::move(m)); });
        });
        ASSERT_EQ(reply.wait_for(std::chrono::duration<double>(kTimeout)), std::future_status::ready)
            << c.what << m_service->output();
        auto answer = reply.get();
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().localizedDescription();
        auto error = platform::Error::fromValue((*answer)[mapsnapshot::kSnapshotReplyErrorKey]);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain(), mapsnapshot::kSnapshotServiceErrorDomain) << c.what;
        EXPECT_EQ(error->code(), mapsnapshot::kSnapshotServiceErrorBadRequest) << c.what;
        EXPECT_TRUE((*answer)[mapsnapshot::kSnapshotReplySnapshotKey].isNull()) << c.what;
        queue->sync([&] { (*made)->cancel(); });
    }
}

}  // namespace
}  // namespace svx
