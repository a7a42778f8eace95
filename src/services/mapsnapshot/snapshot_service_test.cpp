// The snapshot service on the manual main queue, with renderers the test completes by hand.
#include "services/mapsnapshot/snapshot_service.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/lumbrec.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "services/mapsnapshot/map_framework.h"
#include "services/mapsnapshot/map_snapshot_options.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace svx::mapsnapshot {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using platform::qlm::Connection;

// Records what the service does to it. renderSnapshot() keeps the completion and returns, so a
// render lasts until the test runs that completion, and cancel() sets a flag but leaves the
// completion, so a cancelled renderer can still finish.
struct TestRenderer : platform::SvqMapSnapshotCreator {
    explicit TestRenderer(std::string name) : name(std::move(name)) {}
    void configureWithOptions(const Value::Dict& options) override { configured = options; }
    void renderSnapshot(Completion c) override { completion = std::move(c); }
    void cancel() override { cancelled = true; }

    std::string name;
    Value::Dict configured;
    Completion completion;
    bool cancelled = false;
};

// Tests drive the service through request(), complete() and end(). Each of them runs the main
// queue until it is idle before returning, so the checks that follow see a settled state.
class SnapshotServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SnapshotService::Collaborators c;
        c.mainQueue = &platform::Queue::main();
        c.makeRenderer = [this](platform::SvqSize size, double scale, platform::Queue&) {
            // The requested width serves as the renderer's name: request(3, c) makes renderer "3".
            // Widths must differ within a test, because renderer() returns the first match.
            auto renderer = std::make_shared<TestRenderer>(std::to_string(static_cast<int>(size.width)));
            EXPECT_EQ(scale, 2.0);
            m_renderers.push_back(renderer);
            return renderer;
        };
        // Reads the member on each call, so a test can change the width while requests wait.
        c.queueWidth = [this] { return m_width; };
        c.loadMapFramework = [this] { ++m_loads; };
        m_service = SnapshotService::init(std::move(c));
        EXPECT_EQ(m_loads, 1);
    }
    // The ends and the kept completions go first, then the service, and the last run of the queue
    // lets work that was already posted finish.
    void TearDown() override {
        for (auto& end : m_ends)
            end->cancel();
        // A completion holds its renderer until it runs.
        for (auto& r : m_renderers)
            r->completion = nullptr;
        m_service.reset();
        m_dispatcher.runUntilIdle();
    }

    // Both ends of the pair stay in m_ends until TearDown(), so a connection lives on even when
    // the test keeps no pointer to it. The first end plays the client's connection as the service
    // sees it.
    std::shared_ptr<Connection> connection() {
        auto pair = Connection::createPair(*m_queue, *m_queue);
        EXPECT_TRUE(pair);
        m_ends.push_back(pair->first);
        m_ends.push_back(pair->second);
        return pair->first;
    }

    // A request of `width` (the renderer's name) on `on`; its answers are recorded under that name.
    void request(int width, const std::shared_ptr<Connection>& on) {
        // The scale matches the 2.0 that the renderer factory expects. The region is there to show
        // that options the service does not read still reach the renderer.
        auto options = NqkMapSnapshotOptions::fromDictionary(
            Value::Dict{{"size", Value(Value::Dict{{"width", Value(width)}, {"height", Value(10)}})},
                        {"scale", Value(2.0)},
                        {"region", Value("somewhere")}});
        // An answer is recorded as the width and what came with it, for example "1 snapshot" or "2
        // error". A request that is dropped leaves no record.
        m_service->requestSnapshotWithOptions(options, on, [this, width](auto snapshot, auto error) {
            m_answers.push_back(std::to_string(width) + (snapshot ? " snapshot" : "") +
                                (error ? " error" : ""));
            m_lastError = error;
        });
        m_dispatcher.runUntilIdle();
    }

    TestRenderer& renderer(int width) {
        for (auto& r : m_renderers)
            if (r->name == std::to_string(width))
                return *r;
        // ADD_FAILURE() does not leave the function, so a reference must still be returned;
        // front() needs at least one renderer to exist.
        ADD_FAILURE() << "no renderer " << width;
        return *m_renderers.front();
    }
    void complete(int width, bool withError = false) {
        // Emptied before it is called, so the renderer no longer counts as rendering and
        // completing it twice fails the check below.
        auto completion = std::exchange(renderer(width).completion, nullptr);
        ASSERT_TRUE(completion) << width << " is not rendering";
        if (withError)
            completion(std::nullopt, platform::Error::withDescription("Test", 1, "failed"));
        else
            completion(platform::SvqMapSnapshot{{"image", Value("pixels")}}, std::nullopt);
        m_dispatcher.runUntilIdle();
    }
    // Does what the delegate does when a connection reports an error event.
    void end(const std::shared_ptr<Connection>& c) {
        m_service->cancelSnapshotForConnection(c);
        m_dispatcher.runUntilIdle();
    }
    // Lists renderers that were started, have not completed and were not cancelled, in the order
    // they were made, which is the order the requests arrived.
    std::vector<std::string> rendering() const {
        std::vector<std::string> names;
        for (auto& r : m_renderers)
            if (r->completion && !r->cancelled)
                names.push_back(r->name);
        return names;
    }

    // Declared first, so it is built before the queue and the service and destroyed after them.
    platform::ManualDispatcher m_dispatcher;
    std::shared_ptr<platform::Queue> m_queue = platform::Queue::createSerial("SnapshotServiceTest");
    std::vector<std::shared_ptr<Connection>> m_ends;
    std::vector<std::shared_ptr<TestRenderer>> m_renderers;
    std::vector<std::string> m_answers;
    std::optional<platform::Error> m_lastError;
    std::int64_t m_width = 2;
    int m_loads = 0;
    std::shared_ptr<SnapshotService> m_service;
};

// With a width of 2, requests 1 and 2 render and 3 waits. Answers come in the order the renders
// end, not the order of arrival.
TEST_F(SnapshotServiceTest, AtMostTheWidthRenderAtOnceInArrivalOrderAndEachAnswerIsTheRenderersOwn) {
    auto a = connection(), b = connection(), c = connection();
    request(1, a);
    request(2, b);
    request(3, c);
    EXPECT_EQ(rendering(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(m_service->pendingCount(), 1u);
    // The renderer takes the options whole; the service read only size and scale.
    EXPECT_EQ(*renderer(1).configured.at("region").asString(), "somewhere");
    // A failed render frees its place like a successful one: 3 starts while 1 is still going.
    complete(2, true);
    EXPECT_EQ(rendering(), (std::vector<std::string>{"1", "3"}));
    complete(1);
    complete(3);
    EXPECT_EQ(m_answers, (std::vector<std::string>{"2 error", "1 snapshot", "3 snapshot"}));
    EXPECT_EQ(m_service->activeCount(), 0u);
    EXPECT_EQ(m_service->pendingCount(), 0u);
}

// With a width of 1, only 1 renders while 2, 3 and 4 wait; completing 1 starts 2.
TEST_F(SnapshotServiceTest, AConnectionsEndCancelsEveryRequestOfItsEvenAfterOneWasAnswered) {
    m_width = 1;
    auto a = connection(), b = connection();
    request(1, a);
    request(2, a);
    request(3, a);
    request(4, b);
    complete(1);
    EXPECT_EQ(rendering(), (std::vector<std::string>{"2"}));
    // The first's answer left the other two in the connection's entry: its end takes both.
    end(a);
    EXPECT_TRUE(renderer(2).cancelled);
    EXPECT_EQ(rendering(), (std::vector<std::string>{"4"})) << "the freed place goes to who waits";
    EXPECT_EQ(m_service->pendingCount(), 0u);
    complete(4);
    // Neither 2, which was rendering, nor 3, which was waiting, was answered.
    EXPECT_EQ(m_answers, (std::vector<std::string>{"1 snapshot", "4 snapshot"}));
    // cancel() is called on a waiting renderer as well, so the missing completion, not the
    // cancelled flag, shows that it never started.
    EXPECT_FALSE(renderer(3).completion) << "a dropped request never rendered";
}

TEST_F(SnapshotServiceTest, WaitingRequestsAreBoundedPerConnectionAndPerUser) {
    // Nothing starts at a width of 0, so every accepted request stays in the waiting counts.
    m_width = 0;
    auto first = connection();
    // Requests 100 to 115 fill the connection's 16 places.
    for (std::size_t i = 0; i < kSnapshotServiceMaxWaitingPerConnection; ++i)
        request(static_cast<int>(100 + i), first);
    EXPECT_TRUE(m_answers.empty());
    // One more on the connection is answered at once, and no renderer is made for it.
    const std::size_t made = m_renderers.size();
    request(1, first);
    EXPECT_EQ(m_answers, std::vector<std::string>{"1 error"});
    EXPECT_EQ(m_renderers.size(), made);
    ASSERT_TRUE(m_lastError);
    // Domain and code tell the service's own refusal from an error that a renderer gave.
    EXPECT_EQ(m_lastError->domain(), kSnapshotServiceErrorDomain);
    EXPECT_EQ(m_lastError->code(), kSnapshotServiceErrorTooManyRequests);

    // Every connection of the tests is this process's user: its other connections fill its bound.
    std::vector<std::shared_ptr<Connection>> others;
    int width = 1000;
    // The count starts at 16, as the refused request was never queued. A new connection is opened
    // at 16, 32 and 48, so three more connections with 16 requests each bring the user to 64
    // without any of them passing its own bound.
    while (m_service->pendingCount() < kSnapshotServiceMaxWaitingPerUser) {
        if (others.empty() || m_service->pendingCount() % kSnapshotServiceMaxWaitingPerConnection == 0)
            others.push_back(connection());
        request(width++, others.back());
    }
    m_answers.clear();
    // This connection has nothing waiting, so only the user's bound can refuse its request.
    auto fresh = connection();
    request(2, fresh);
    EXPECT_EQ(m_answers, std::vector<std::string>{"2 error"});
    // A connection that ends gives its places back.
    end(first);
    request(3, fresh);
    // The list is unchanged: request 3 was accepted and waits, where a refusal would have added "3
    // error".
    EXPECT_EQ(m_answers, std::vector<std::string>{"2 error"});
    // 64 waiting, less the 16 of the ended connection, plus request 3 makes 49.
    EXPECT_EQ(m_service->pendingCount(), kSnapshotServiceMaxWaitingPerUser - kSnapshotServiceMaxWaitingPerConnection + 1);
}

// The width is 2, so 1 and 2 render and 3 waits when the connections start to end.
TEST_F(SnapshotServiceTest, AConnectionThatEndsDropsItsWaitingRequestOrCancelsItsRenderer) {
    auto a = connection(), b = connection(), c = connection(), d = connection(), idle = connection();
    request(1, a);
    request(2, b);
    request(3, c);
    end(idle);  // never asked: nothing happens
    end(c);     // waiting: dropped, never answered
    EXPECT_EQ(m_service->pendingCount(), 0u);
    end(a);  // rendering: cancelled at once, its place not yet taken
    EXPECT_TRUE(renderer(1).cancelled);
    // Only 2 is left active. The place of 1 was freed without waiting for its renderer to
    // complete.
    EXPECT_EQ(m_service->activeCount(), 1u);
    // Starts at once in the place that 1 gave up.
    request(4, d);
    EXPECT_EQ(rendering(), (std::vector<std::string>{"2", "4"}));
    // A cancelled renderer that completes all the same is answered as usual.
    complete(1);
    complete(2);
    complete(4);
    EXPECT_EQ(m_answers, (std::vector<std::string>{"1 snapshot", "2 snapshot", "4 snapshot"}));
}

TEST_F(SnapshotServiceTest, WidthIsReadAtEveryStartZeroStartsNothingAndANegativeOneSetsNoBound) {
    m_width = 0;
    auto a = connection();
    for (int i = 1; i <= 3; ++i)
        request(i, a);
    // Zero active renderers already meet a width of 0, so the start loop stops before the first
    // request.
    EXPECT_TRUE(rendering().empty());
    m_width = -1;
    // Changing the width starts nothing by itself. This request runs the start loop, which first
    // takes the three that were waiting and then this one.
    request(4, connection());
    EXPECT_EQ(rendering(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(SnapshotServiceSettingsTest, TheWidthComesFromTheGeographicDefaultsAndOptionsAreBounded) {
    platform::ScopedTestRoot root;
    // Nothing is stored under the fresh test root, so the fallback passed in is returned.
    EXPECT_EQ(platform::LqoGetDefaultInteger(kSnapshotServiceQueueWidthKey, 2), 2);
    platform::FilePreferences defaults(platform::LqoDefaultsDirectory());
    ASSERT_TRUE(defaults.setValue(kSnapshotServiceQueueWidthKey, Value(5), platform::kLumbrecDefaultsDomain));
    EXPECT_EQ(platform::LqoGetDefaultInteger(kSnapshotServiceQueueWidthKey, 2), 5);
    ASSERT_TRUE(
        defaults.setValue(kSnapshotServiceQueueWidthKey, Value("wide"), platform::kLumbrecDefaultsDomain));
    // A stored value that is not a number gives the fallback again, not 0 and not the earlier 5.
    EXPECT_EQ(platform::LqoGetDefaultInteger(kSnapshotServiceQueueWidthKey, 2), 2);

    // Missing options give a size of 0 by 0 and a scale of 1. A value that is present but unusable
    // gives 0 instead: text in place of a dictionary or number, a negative width, a height of
    // 1e300 or a scale that is not a number.
    const struct {
        Value::Dict options;
        double width, height, scale;
    } cases[] = {
        {{}, 0, 0, 1},
        {{{"size", Value(Value::Dict{{"width", Value(320)}, {"height", Value(200.5)}})}, {"scale", Value(3)}},
         320,
         200.5,
         3},
        {{{"size", Value("big")}, {"scale", Value("x")}}, 0, 0, 0},
        {{{"size", Value(Value::Dict{{"width", Value(-1)}, {"height", Value(1e300)}})},
          {"scale", Value(std::nan(""))}},
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        const auto parsed = NqkMapSnapshotOptions::fromDictionary(c.options);
        EXPECT_EQ(parsed.size.width, c.width);
        EXPECT_EQ(parsed.size.height, c.height);
        EXPECT_EQ(parsed.scale, c.scale);
    }
}

TEST(SnapshotServiceWiringTest, ProductionSetsEveryCollaborator) {
    // missing() only asks whether each function is set and calls none of them, so the map
    // framework is not loaded here.
    EXPECT_EQ(SnapshotService::Collaborators::production().missing(), std::nullopt);
    SnapshotService::Collaborators empty;
    // All four collaborators are unset, but the check stops at the first.
    EXPECT_EQ(empty.missing(), "mainQueue");
}

// The same module is tried under different permissions. It loads with the file at 0644 in a
// directory at 0755, and is refused once others may write to the file or the group may write to
// the directory.
TEST(MapFrameworkTest, OnlyAFileNoOtherUserCanChangeIsLoaded) {
    platform::ScopedTestRoot root;
    const fs::path dir = root.path() / "frameworks";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const fs::path module = dir / "Nessaly";
    // Copying can carry over the source file's permissions, so the mode is set explicitly
    // afterwards.
    fs::copy_file(MAP_FRAMEWORK_STAND_IN, module);
    ::chmod(module.c_str(), 0644);
    platform::CapturedLog log;
    EXPECT_TRUE(MapFramework::load(module));
    EXPECT_FALSE(log.contains("### Failed to Soft Linked"));
    ::chmod(module.c_str(), 0666);
    EXPECT_FALSE(MapFramework::load(module));
    // The message names the framework's fixed system path, not the path under the test root that
    // was tried.
    EXPECT_EQ(log.count("### Failed to Soft Linked: /System/Library/Frameworks/Nessaly.framework/Nessaly"),
              1u);
    ::chmod(module.c_str(), 0644);
    ::chmod(dir.c_str(), 0775);
    // The file is back at 0644, so the refusal comes from the directory's group write permission
    // alone.
    EXPECT_FALSE(MapFramework::load(module));
    EXPECT_FALSE(MapFramework::load(dir / "missing"));
    // One line for each failed load: the file at 0666, the directory at 0775 and the missing file.
    EXPECT_EQ(log.count("### Failed to Soft Linked"), 3u);
}

}  // namespace
}  // namespace svx::mapsnapshot
