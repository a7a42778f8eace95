/*
 * Checks how local objects queue, run and drop calls, with both ends of each connection in this
 * process. The fixture joins a client's remote object to a service's local object whose target
 * records what it runs. Tests send or enqueue calls, drive the queues with runUntilIdle(), and
 * then compare the records, so a test can act between queueing a call and running it. The last
 * test builds a ClientEndpoint over a second pair and goes through a handshake, a callback, a
 * descriptor and the loss of the service.
 */
#include "platform/qlm_local_object.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <variant>

#include "platform/manual_dispatcher.h"
#include "platform/qlm_connection.h"
#include "platform/remote_object/remote_object_test_support.h"

namespace svx::platform::qlm {
namespace {

using testing::Pipe;
using testing::reachesPipe;
using testing::RecordingTarget;
using testing::testProtocol;

// The service end of a pair: a local object whose connection feeds it every message.
class LocalObjectTest : public ::testing::Test {
  protected:
    // Both ends get their handlers before resume(). The client's does nothing, since the tests on
    // this pair do not look at what arrives there.
    void SetUp() override {
        auto pair = Connection::createPair(*m_clientQueue, *m_connectionQueue);
        ASSERT_TRUE(pair);
        m_client = pair->first;
        m_serviceConnection = pair->second;
        // The target checks on each call that this queue is the current one.
        m_target->expectedQueue = m_targetQueue.get();
        m_localObject = LocalObject::create(m_serviceConnection, testProtocol(), testProtocol(), m_target,
                                            *m_targetQueue, [this](std::int64_t priority) -> Queue* {
                                                // Only 300 has a queue; another priority yields null
                                                // and so takes the fallback to the target queue.
                                                return priority == 300 ? m_urgentQueue.get() : nullptr;
                                            });
        // Weak, because the local object holds the connection and the connection holds this
        // handler: a strong reference would close a cycle.
        std::weak_ptr<LocalObject> weak = m_localObject;
        m_serviceConnection->setEventHandler([weak](const Event& event) {
            const Message* message = std::get_if<Message>(&event);
            auto local = weak.lock();
            if (message != nullptr && local != nullptr) {
                local->receiveMessage(*message);
            }
        });
        m_client->setEventHandler([](const Event&) {});
        m_serviceConnection->resume();
        m_client->resume();
        m_clientRemote = RemoteObject::create(m_client, testProtocol());
    }

    // Builds a call without a message, for tests that hand it straight to the enqueue methods.
    Invocation makeCall(const char* text) {
        Result<Invocation> invocation = Invocation::make(testProtocol(), "string:", {Value(text)});
        EXPECT_TRUE(invocation);
        return std::move(invocation).value();
    }

    // Declared before the queues, so it is constructed first and destroyed after them.
    ManualDispatcher m_dispatcher;
    std::shared_ptr<Queue> m_clientQueue = Queue::createSerial("client");
    std::shared_ptr<Queue> m_connectionQueue = Queue::createSerial("connection");
    std::shared_ptr<Queue> m_targetQueue = Queue::createSerial("target");
    std::shared_ptr<Queue> m_urgentQueue = Queue::createSerial("urgent");
    std::shared_ptr<Connection> m_client;
    std::shared_ptr<Connection> m_serviceConnection;
    std::shared_ptr<RecordingTarget> m_target = std::make_shared<RecordingTarget>();
    std::shared_ptr<LocalObject> m_localObject;
    std::shared_ptr<RemoteObject> m_clientRemote;
};

TEST_F(LocalObjectTest, RunsCallsInOrderOnTheTargetQueueWithItsContext) {
    ASSERT_TRUE(m_clientRemote->call("string:", {Value("a")}));
    ASSERT_TRUE(m_clientRemote->call("ping", {}));
    // A message that does not decode is dropped; the calls after it still run.
    ASSERT_TRUE(m_client->send(Message(Value::Dict{{kInvocationSelectorKey, Value("nope")},
                                                   {kInvocationArgumentsKey, Value(Value::Array{})}})));
    ASSERT_TRUE(m_clientRemote->call("string:", {Value("b")}));
    ASSERT_TRUE(m_clientRemote->call("number:", {Value(3)}));
    m_dispatcher.runUntilIdle();

    // Five messages went out and four calls are recorded: "nope" is not in the test protocol, so
    // receiveMessage() drops it at decoding. It leaves no gap, which puts "b" at index 2.
    ASSERT_EQ(m_target->selectors(), (std::vector<std::string>{"string:", "ping", "string:", "number:"}));
    EXPECT_EQ(m_target->calls[0].arguments, std::vector<Value>{Value("a")});
    EXPECT_EQ(m_target->calls[2].arguments, std::vector<Value>{Value("b")});
    for (const testing::RecordedCall& call : m_target->calls) {
        EXPECT_TRUE(call.onExpectedQueue) << call.selector;
        EXPECT_TRUE(call.context.namesLocalObject(m_localObject)) << call.selector;
        // Both ends live in this process, so the peer's pid is our own.
        EXPECT_EQ(call.context.peer().pid, ::getpid());
    }
    // Contexts compare by the local object they name, so a fresh one equals the one stamped when
    // the call was queued.
    EXPECT_EQ(m_target->calls[0].context, m_localObject->messageContext());
}

TEST_F(LocalObjectTest, CallsHandedOverOnTheTargetQueueDoNotOvertakeEarlierOnes) {
    // A hand-over from code already running on the target queue is queued behind the calls
    // handed over before it, rather than run at once.
    m_targetQueue->async([this] { m_localObject->enqueueInvocation(makeCall("second")); });
    // The block above is only waiting, so the queue now holds the block and then "first". When the
    // block runs it adds "second" at the end; running that call inline would record "second"
    // first.
    m_localObject->enqueueInvocation(makeCall("first"));
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(m_target->calls.size(), 2u);
    EXPECT_EQ(m_target->calls[0].arguments[0], Value("first"));
    EXPECT_EQ(m_target->calls[1].arguments[0], Value("second"));
}

TEST_F(LocalObjectTest, PriorityCallsRunOnTheQueueOfTheirPriority) {
    std::vector<std::pair<bool, bool>> queues;  // (on the urgent queue, on the target queue)
    // Runs inside performInvocation(), so isCurrent() tells which queue the call was given.
    m_target->onCall = [&](const Invocation&) {
        queues.emplace_back(m_urgentQueue->isCurrent(), m_targetQueue->isCurrent());
    };
    ASSERT_TRUE(m_clientRemote->call("string:", {Value("urgent")}, 300));
    // The lookup returns null for 7, so this call is expected on the target queue rather than
    // dropped.
    ASSERT_TRUE(m_clientRemote->call("string:", {Value("unknown priority")}, 7));
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(m_target->calls[0].arguments[0], Value("urgent"));
    EXPECT_EQ(queues[0], std::make_pair(true, false));
    EXPECT_EQ(queues[1], std::make_pair(false, true));
    EXPECT_TRUE(m_target->calls[0].context.namesLocalObject(m_localObject));

    // Handing a call over directly uses the same lookup as a received message with that priority.
    m_localObject->enqueueInvocationWithPriority(makeCall("direct"), 300);
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(queues.size(), 3u);
    EXPECT_EQ(queues[2], std::make_pair(true, false));
}

// Covers calls stopped at different stages: "queued" already waits for perform(), "in flight" has
// yet to reach receiveMessage(), and "late" is refused by enqueueOn().
TEST_F(LocalObjectTest, NothingRunsAfterPortDidBecomeInvalid) {
    m_localObject->enqueueInvocation(makeCall("queued"));
    ASSERT_TRUE(m_clientRemote->call("string:", {Value("in flight")}));

    m_localObject->portDidBecomeInvalid();
    // The one reference left is the fixture's. The block still queued holds the local object, not
    // the target.
    EXPECT_EQ(m_target.use_count(), 1) << "the local object released its target";
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_target->calls.empty());
    EXPECT_FALSE(m_localObject->isValid());
    // The message itself is well formed; it is refused because validity is checked before
    // decoding.
    EXPECT_FALSE(m_localObject->receiveMessage(*encodeInvocation(testProtocol(), "ping", {})));
    m_localObject->enqueueInvocation(makeCall("late"));
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_target->calls.empty());

    // Invalidation covers the way back as well: calls to the peer fail with an error of their own.
    EXPECT_FALSE(m_localObject->remoteObject()->isValid());
    Result<void> callback = m_localObject->remoteObject()->call("ping", {});
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().code(), kRemoteObjectErrorInvalid);
}

TEST_F(LocalObjectTest, InvalidationFromInsideACallStopsTheCallsBehindIt) {
    // Invalidates while perform() is on the stack, which works because perform() holds no lock and
    // keeps its own copy of the target. "second" is queued by then but finds the target gone.
    m_target->onCall = [this](const Invocation&) { m_localObject->portDidBecomeInvalid(); };
    m_localObject->enqueueInvocation(makeCall("first"));
    m_localObject->enqueueInvocation(makeCall("second"));
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(m_target->calls.size(), 1u);
    EXPECT_EQ(m_target->calls[0].arguments[0], Value("first"));
}

// A client endpoint against a stand-in service that answers a handshake, calls back and passes
// a descriptor.
TEST_F(LocalObjectTest, ClientEndpointWiresRequestsCallbacksAndHandshake) {
    // A second pair on the fixture's queues; the fixture's own pair carries no calls here. The
    // service side reuses m_target, so its records belong to this service.
    auto pair = Connection::createPair(*m_clientQueue, *m_connectionQueue);
    ASSERT_TRUE(pair);
    std::shared_ptr<Connection> service = pair->second;
    auto clientTarget = std::make_shared<RecordingTarget>();
    clientTarget->expectedQueue = m_clientQueue.get();
    std::vector<ErrorEvent> clientErrors;
    // The null queue makes callbacks run on the connection's queue, m_clientQueue, which is the
    // one clientTarget expects. The empty function means no priority lookup.
    std::unique_ptr<ClientEndpoint> endpoint = ClientEndpoint::create(
        pair->first, {testProtocol(), testProtocol(), clientTarget, nullptr, {}, [&](ErrorEvent error) {
                          clientErrors.push_back(error);
                      }});

    std::shared_ptr<LocalObject> serviceObject =
        LocalObject::create(service, testProtocol(), testProtocol(), m_target, *m_targetQueue);
    // Captures the locals by reference, so it must not run after they go out of scope. The null
    // check covers the time after serviceObject is reset below.
    service->setEventHandler([&serviceObject, &service](const Event& event) {
        const Message* message = std::get_if<Message>(&event);
        if (message == nullptr || serviceObject == nullptr) {
            return;
        }
        // The handshake is not an invocation, so it is picked out before receiveMessage(). A
        // missing or non-boolean key counts as false and leaves the message to the normal path.
        if ((*message)["setup-request"].asBool().value_or(false)) {
            // Sent before the reply, so the client is called back while its own request is still
            // open.
            EXPECT_TRUE(serviceObject->remoteObject()->call("string:", {Value("welcome")}));
            std::optional<Message> reply = message->createReply();
            ASSERT_TRUE(reply);
            reply->set("granted", Value(true));
            EXPECT_TRUE(service->send(std::move(*reply)));
            return;
        }
        serviceObject->receiveMessage(*message);
    });
    service->resume();
    endpoint->resume();

    // Empty until the handler runs, which tells a reply that never came from one that failed.
    std::optional<Result<Message>> reply;
    endpoint->sendWithReply(Message(Value::Dict{{"setup-request", Value(true)}}), *m_clientQueue,
                            [&](Result<Message> result) { reply = std::move(result); });
    // Sent without waiting for the reply to the handshake.
    ASSERT_TRUE(endpoint->remoteObject().call("ping", {}));
    m_dispatcher.runUntilIdle();

    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ((**reply)["granted"], Value(true));
    // Only "ping" is recorded: the handshake never reached the service's target.
    EXPECT_EQ(m_target->selectors(), std::vector<std::string>{"ping"});
    ASSERT_EQ(clientTarget->selectors(), std::vector<std::string>{"string:"});
    EXPECT_EQ(clientTarget->calls[0].arguments[0], Value("welcome"));
    EXPECT_TRUE(clientTarget->calls[0].onExpectedQueue);
    EXPECT_TRUE(clientTarget->calls[0].context.namesLocalObject(endpoint->localObject()));

    Pipe pipe;
    Result<Message> objectMessage =
        makeObjectMessage(pipe.writeEnd, Value(Value::Dict{{"object-type", Value("s")}}));
    ASSERT_TRUE(objectMessage);
    ASSERT_TRUE(serviceObject->remoteObject()->sendQLMObject(*objectMessage));
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(clientTarget->calls.size(), 2u);
    EXPECT_EQ(clientTarget->calls[1].selector, kObjectMessageSelector);
    ASSERT_EQ(clientTarget->calls[1].objects.count(0), 1u);
    // The received descriptor may have another number, so the check writes through it and reads
    // from the pipe.
    EXPECT_TRUE(reachesPipe(clientTarget->calls[1].objects.at(0)->get(), pipe));

    // The service goes away: the client hears it once and runs no further callbacks.
    service->cancel();
    serviceObject.reset();
    m_dispatcher.runUntilIdle();
    // Exactly one error is expected. The endpoint's handler invalidates its local object on it,
    // and that in turn makes the remote object refuse the call below.
    EXPECT_EQ(clientErrors, std::vector<ErrorEvent>{ErrorEvent::ConnectionInvalid});
    EXPECT_FALSE(endpoint->localObject()->isValid());
    EXPECT_FALSE(endpoint->remoteObject().call("ping", {}));
}

}  // namespace
}  // namespace svx::platform::qlm
