#include "platform/qlm_invocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <variant>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm_connection.h"
#include "platform/remote_object/remote_object_test_support.h"

namespace svx::platform::qlm {
namespace {

using testing::Pipe;
using testing::reachesPipe;
using testing::testProtocol;

TEST(ProtocolTest, RefusesTablesThatContradictThemselves) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<Operation> operations;
    };
    const std::vector<Case> cases = {
        {"no name", "", {{"ping", {}}}},
        {"keyword without argument", "P", {{"x:", {}}}},
        {"argument without keyword", "P", {{"x", {{ArgKind::String}}}}},
        {"two keywords, one argument", "P", {{"x:y:", {{ArgKind::String}}}}},
        {"trailing keyword without colon", "P", {{"x:y", {{ArgKind::String}}}}},
        {"empty keyword", "P", {{"x::", {{ArgKind::String}, {ArgKind::String}}}}},
        {"empty selector", "P", {{"", {}}}},
        {"keyword starting with a digit", "P", {{"1x:", {{ArgKind::String}}}}},
        {"space in selector", "P", {{"x y", {}}}},
        {"declared twice", "P", {{"x:", {{ArgKind::String}}}, {"x:", {{ArgKind::Number}}}}},
    };
    for (const Case& c : cases) {
        Result<Protocol> protocol = Protocol::create(c.name, c.operations);
        ASSERT_FALSE(protocol) << c.what;
        EXPECT_EQ(protocol.error().domain(), kRemoteObjectErrorDomain) << c.what;
        EXPECT_EQ(protocol.error().code(), kRemoteObjectErrorBadProtocol) << c.what;
    }
}

TEST(ProtocolTest, FindsOperationsInDeclarationOrder) {
    const Protocol& protocol = testProtocol();
    ASSERT_EQ(protocol.indexOf("ping"), std::optional<std::size_t>(0));
    ASSERT_EQ(protocol.indexOf("string:"), std::optional<std::size_t>(1));
    ASSERT_NE(protocol.find("openedSocket:forHandlerID:error:"), nullptr);
    EXPECT_EQ(protocol.find("openedSocket:forHandlerID:error:")->args.size(), 3u);
    EXPECT_EQ(protocol.find("string"), nullptr);
    EXPECT_FALSE(protocol.indexOf("String:"));
    EXPECT_TRUE(Protocol::create("P", {{"_removeAccount:", {{ArgKind::String}}}, {"rollKeys", {}}}));

    Protocol copy = protocol;
    EXPECT_TRUE(copy.isSameTable(protocol));
    EXPECT_EQ(copy.find("ping"), protocol.find("ping"));
}

TEST(ProtocolTest, ContextSelectorAppendsTheMessageContext) {
    EXPECT_EQ(contextSelector("getDeliveryStats"), "getDeliveryStatsWithMessageContext:");
    EXPECT_EQ(contextSelector("enableAccount:"), "enableAccount:messageContext:");
    EXPECT_EQ(contextSelector("setLoginID:forAccount:"), "setLoginID:forAccount:messageContext:");
    EXPECT_EQ(selectorArgumentCount("setLoginID:forAccount:"), 2u);
    EXPECT_EQ(selectorArgumentCount("hardDeregister"), 0u);
}

// Calls go through a real connection pair, so that the wire form is what is tested.
class InvocationWireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pair = Connection::createPair(*m_senderQueue, *m_receiverQueue);
        ASSERT_TRUE(pair);
        m_sender = pair->first;
        m_receiver = pair->second;
        m_sender->setEventHandler([](const Event&) {});
        m_receiver->setEventHandler([this](const Event& event) {
            if (const Message* message = std::get_if<Message>(&event)) {
                m_received.push_back(*message);
            }
        });
        m_sender->resume();
        m_receiver->resume();
    }

    Message transmit(Message message) {
        m_received.clear();
        EXPECT_TRUE(m_sender->send(std::move(message)));
        m_dispatcher.runUntilIdle();
        EXPECT_EQ(m_received.size(), 1u);
        return m_received.empty() ? Message() : m_received.front();
    }

    Result<Invocation> roundTrip(std::string_view selector, std::vector<Value> arguments,
                                 const ObjectArguments& objects = {}, std::int64_t priority = 0) {
        Result<Message> message =
            encodeInvocation(testProtocol(), selector, std::move(arguments), objects, priority);
        EXPECT_TRUE(message) << (message ? "" : message.error().description());
        return decodeInvocation(transmit(message ? *message : Message()), testProtocol());
    }

    ManualDispatcher m_dispatcher;
    std::shared_ptr<Queue> m_senderQueue = Queue::createSerial("sender");
    std::shared_ptr<Queue> m_receiverQueue = Queue::createSerial("receiver");
    std::shared_ptr<Connection> m_sender;
    std::shared_ptr<Connection> m_receiver;
    std::vector<Message> m_received;
};

TEST_F(InvocationWireTest, EveryArgumentKindSurvivesTheWire) {
    const Error error("SVXTestErrorDomain", 7, {{kErrorDescriptionKey, Value("broken")}});
    struct Case {
        const char* selector;
        Value argument;
    };
    const std::vector<Case> cases = {
        {"string:", Value("h\xC3\xA9llo")},
        {"string:", Value()},
        {"number:", Value(-42)},
        {"number:", Value(std::numeric_limits<std::uint64_t>::max())},
        {"number:", Value(2.5)},
        {"flag:", Value(false)},
        {"data:", Value::data("\0\1\2", 3)},
        {"date:", Value(Date{12.25})},
        {"array:", Value(Value::Array{Value(1), Value("a"), Value()})},
        {"array:", Value(Value::Array{})},
        {"dict:", Value(Value::Dict{{"k", Value(Value::Dict{{"n", Value(1)}})}})},
        {"error:", error.toValue()},
        {"error:", Value()},
        {"any:", Value(Value::Array{Value(true)})},
        {"any:", Value()},
        {"object:", Value()},
    };
    for (const Case& c : cases) {
        Result<Invocation> invocation = roundTrip(c.selector, {c.argument});
        ASSERT_TRUE(invocation) << c.selector << " " << c.argument.description() << ": "
                                << invocation.error().description();
        EXPECT_EQ(invocation->selector(), c.selector);
        ASSERT_EQ(invocation->arguments().size(), 1u);
        EXPECT_EQ(invocation->argument(0), c.argument) << c.selector << " " << c.argument.description();
        EXPECT_EQ(invocation->argument(0).kind(), c.argument.kind()) << c.selector;
        EXPECT_TRUE(invocation->objects().empty());
    }
    Result<Invocation> withError = roundTrip("error:", {error.toValue()});
    ASSERT_TRUE(withError);
    EXPECT_EQ(Error::fromValue(withError->argument(0)), std::optional<Error>(error));

    Result<Invocation> ping = roundTrip("ping", {});
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->arguments().empty());
    EXPECT_EQ(ping->contextSelector(), "pingWithMessageContext:");
}

TEST_F(InvocationWireTest, ObjectArgumentsTravelAsDescriptors) {
    Pipe pipe;
    Result<Invocation> invocation = roundTrip(
        "openedSocket:forHandlerID:error:", {Value(), Value("handler-1"), Value()}, {{0, pipe.writeEnd}});
    ASSERT_TRUE(invocation) << invocation.error().description();
    EXPECT_EQ(invocation->argument(1), Value("handler-1"));
    std::shared_ptr<const UniqueFd> object = invocation->object(0);
    ASSERT_NE(object, nullptr);
    EXPECT_NE(object->get(), pipe.writeEnd->get());
    EXPECT_TRUE(reachesPipe(object->get(), pipe));
    EXPECT_EQ(invocation->object(1), nullptr);
}

TEST_F(InvocationWireTest, PriorityIsWrittenOnlyWhenGiven) {
    Result<Message> urgent = encodeInvocation(testProtocol(), "ping", {}, {}, 300);
    ASSERT_TRUE(urgent);
    const Message received = transmit(*urgent);
    EXPECT_EQ(messagePriority(received), 300);
    EXPECT_TRUE(decodeInvocation(received, testProtocol()));

    Result<Message> plain = encodeInvocation(testProtocol(), "ping", {});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->body().contains(kInvocationPriorityKey));
    EXPECT_EQ(messagePriority(*plain), 0);
}

TEST_F(InvocationWireTest, ObjectMessagesBecomeTheObjectCall) {
    Pipe pipe;
    const Value context(
        Value::Dict{{"object-type", Value("device-socket")}, {"completionHandlerID", Value("h")}});
    Result<Message> message = makeObjectMessage(pipe.writeEnd, context);
    ASSERT_TRUE(message);
    const Message received = transmit(*message);
    ASSERT_TRUE(isObjectMessage(received));
    Result<Invocation> invocation = decodeObjectMessage(received, testProtocol());
    ASSERT_TRUE(invocation) << invocation.error().description();
    EXPECT_EQ(invocation->selector(), kObjectMessageSelector);
    EXPECT_EQ(invocation->argument(1), context);
    ASSERT_NE(invocation->object(0), nullptr);
    EXPECT_TRUE(reachesPipe(invocation->object(0)->get(), pipe));

    // Without a descriptor (opening failed, or "object" is not one) the call still arrives, with nil.
    Message plainObject(
        Value::Dict{{kObjectMessageKey, Value(true)}, {kObjectMessageObjectKey, Value("fd")}});
    Result<Invocation> withoutObject = decodeObjectMessage(plainObject, testProtocol());
    ASSERT_TRUE(withoutObject);
    EXPECT_EQ(withoutObject->object(0), nullptr);
    EXPECT_TRUE(withoutObject->argument(1).isNull());

    const Protocol withoutOperation = Protocol::make("P", {{"ping", {}}});
    Result<Invocation> refused = decodeObjectMessage(*message, withoutOperation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kRemoteObjectErrorUnknownSelector);
    EXPECT_FALSE(
        decodeObjectMessage(Message(Value::Dict{{kObjectMessageKey, Value(false)}}), testProtocol()));
}

TEST(InvocationTest, EncodingRefusesCallsThatDoNotMatchTheTable) {
    Pipe pipe;
    const auto invalid = std::make_shared<const UniqueFd>();
    const Value incompleteError(Value::Dict{{"domain", Value("D")}});
    const Value errorWithExtraKey(
        Value::Dict{{"domain", Value("D")}, {"code", Value(1)}, {"extra", Value(1)}});
    struct Case {
        const char* what;
        const char* selector;
        std::vector<Value> arguments;
        ObjectArguments objects;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"unknown selector", "nope:", {Value(1)}, {}, kRemoteObjectErrorUnknownSelector},
        {"too few", "string:", {}, {}, kRemoteObjectErrorArgumentCount},
        {"too many", "string:", {Value("a"), Value("b")}, {}, kRemoteObjectErrorArgumentCount},
        {"arguments to ping", "ping", {Value()}, {}, kRemoteObjectErrorArgumentCount},
        {"number for string", "string:", {Value(5)}, {}, kRemoteObjectErrorArgumentType},
        {"string for number", "number:", {Value("5")}, {}, kRemoteObjectErrorArgumentType},
        {"number for bool", "flag:", {Value(1)}, {}, kRemoteObjectErrorArgumentType},
        {"real for date", "date:", {Value(1.0)}, {}, kRemoteObjectErrorArgumentType},
        {"error without code", "error:", {incompleteError}, {}, kRemoteObjectErrorArgumentType},
        {"error with stray key", "error:", {errorWithExtraKey}, {}, kRemoteObjectErrorArgumentType},
        {"nil where not allowed", "required:", {Value()}, {}, kRemoteObjectErrorNullArgument},
        {"value in an object slot", "object:", {Value("fd")}, {}, kRemoteObjectErrorArgumentType},
        {"required object missing",
         "openedSocket:forHandlerID:error:",
         {Value(), Value("h"), Value()},
         {},
         kRemoteObjectErrorMissingObject},
        {"invalid descriptor counts as nil",
         "openedSocket:forHandlerID:error:",
         {Value(), Value("h"), Value()},
         {{0, invalid}},
         kRemoteObjectErrorMissingObject},
        {"descriptor for a string",
         "string:",
         {Value("a")},
         {{0, pipe.writeEnd}},
         kRemoteObjectErrorArgumentType},
        {"descriptor past the end",
         "object:",
         {Value()},
         {{1, pipe.writeEnd}},
         kRemoteObjectErrorArgumentType},
    };
    for (const Case& c : cases) {
        Result<Message> message = encodeInvocation(testProtocol(), c.selector, c.arguments, c.objects);
        ASSERT_FALSE(message) << c.what;
        EXPECT_EQ(message.error().domain(), kRemoteObjectErrorDomain) << c.what;
        EXPECT_EQ(message.error().code(), c.code) << c.what << ": " << message.error().description();
    }
    Result<Message> nilObject = encodeInvocation(testProtocol(), "object:", {Value()}, {{0, invalid}});
    ASSERT_TRUE(nilObject);
    EXPECT_EQ(nilObject->descriptorCount(), 0u);
}

TEST(InvocationTest, DecodingRefusesMessagesThatAreNotCalls) {
    Pipe pipe;
    const Value arguments1(Value::Array{Value("a")});
    const Value objectArguments(Value::Array{Value(), Value("h"), Value()});
    struct Case {
        const char* what;
        Value::Dict body;
        std::vector<std::string> descriptors;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"empty body", {}, {}, kRemoteObjectErrorMalformed},
        {"selector not a string",
         {{kInvocationSelectorKey, Value(5)}, {kInvocationArgumentsKey, Value(Value::Array{})}},
         {},
         kRemoteObjectErrorMalformed},
        {"no arguments", {{kInvocationSelectorKey, Value("ping")}}, {}, kRemoteObjectErrorMalformed},
        {"arguments not an array",
         {{kInvocationSelectorKey, Value("string:")}, {kInvocationArgumentsKey, Value("a")}},
         {},
         kRemoteObjectErrorMalformed},
        {"unknown selector",
         {{kInvocationSelectorKey, Value("nope:")}, {kInvocationArgumentsKey, arguments1}},
         {},
         kRemoteObjectErrorUnknownSelector},
        {"selector without its colon",
         {{kInvocationSelectorKey, Value("string")}, {kInvocationArgumentsKey, arguments1}},
         {},
         kRemoteObjectErrorUnknownSelector},
        {"too few",
         {{kInvocationSelectorKey, Value("string:")}, {kInvocationArgumentsKey, Value(Value::Array{})}},
         {},
         kRemoteObjectErrorArgumentCount},
        {"too many",
         {{kInvocationSelectorKey, Value("ping")}, {kInvocationArgumentsKey, arguments1}},
         {},
         kRemoteObjectErrorArgumentCount},
        {"wrong kind",
         {{kInvocationSelectorKey, Value("number:")}, {kInvocationArgumentsKey, arguments1}},
         {},
         kRemoteObjectErrorArgumentType},
        {"bad error record",
         {{kInvocationSelectorKey, Value("error:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value(Value::Dict{{"code", Value(1)}})})}},
         {},
         kRemoteObjectErrorArgumentType},
        {"nil where not allowed",
         {{kInvocationSelectorKey, Value("required:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value()})}},
         {},
         kRemoteObjectErrorNullArgument},
        {"missing descriptor",
         {{kInvocationSelectorKey, Value("openedSocket:forHandlerID:error:")},
          {kInvocationArgumentsKey, objectArguments}},
         {},
         kRemoteObjectErrorMissingObject},
        {"value in the object slot",
         {{kInvocationSelectorKey, Value("openedSocket:forHandlerID:error:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value(3), Value("h"), Value()})}},
         {"qlm-argument-0"},
         kRemoteObjectErrorArgumentType},
        {"descriptor for a string",
         {{kInvocationSelectorKey, Value("string:")}, {kInvocationArgumentsKey, arguments1}},
         {"qlm-argument-0"},
         kRemoteObjectErrorMalformed},
        {"descriptor under a padded index",
         {{kInvocationSelectorKey, Value("openedSocket:forHandlerID:error:")},
          {kInvocationArgumentsKey, objectArguments}},
         {"qlm-argument-00"},
         kRemoteObjectErrorMalformed},
        {"descriptor past the end",
         {{kInvocationSelectorKey, Value("object:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value()})}},
         {"qlm-argument-1"},
         kRemoteObjectErrorMalformed},
        {"descriptor under an unknown key",
         {{kInvocationSelectorKey, Value("object:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value()})}},
         {"socket"},
         kRemoteObjectErrorMalformed},
        {"object key holding a value",
         {{kInvocationSelectorKey, Value("object:")},
          {kInvocationArgumentsKey, Value(Value::Array{Value()})},
          {"qlm-argument-0", Value(4)}},
         {},
         kRemoteObjectErrorMalformed},
        {"priority not an integer",
         {{kInvocationSelectorKey, Value("ping")},
          {kInvocationArgumentsKey, Value(Value::Array{})},
          {kInvocationPriorityKey, Value("high")}},
         {},
         kRemoteObjectErrorMalformed},
        {"priority beyond 64-bit signed",
         {{kInvocationSelectorKey, Value("ping")},
          {kInvocationArgumentsKey, Value(Value::Array{})},
          {kInvocationPriorityKey, Value(std::numeric_limits<std::uint64_t>::max())}},
         {},
         kRemoteObjectErrorMalformed},
    };
    CapturedLog log;
    for (const Case& c : cases) {
        Message message(c.body);
        for (const std::string& key : c.descriptors) {
            ASSERT_TRUE(message.setDescriptor(key, pipe.writeEnd->get()));
        }
        Result<Invocation> invocation = decodeInvocation(message, testProtocol());
        ASSERT_FALSE(invocation) << c.what;
        EXPECT_EQ(invocation.error().domain(), kRemoteObjectErrorDomain) << c.what;
        EXPECT_EQ(invocation.error().code(), c.code) << c.what << ": " << invocation.error().description();
    }
    EXPECT_EQ(log.count("Dropping a call of SVXTestProtocol"), cases.size());

    // Keys of the receiver's own (outside the "qlm-" prefix) do not stop a call.
    Message withOwnKey(Value::Dict{{kInvocationSelectorKey, Value("string:")},
                                   {kInvocationArgumentsKey, arguments1},
                                   {"setup-request", Value(false)}});
    EXPECT_TRUE(decodeInvocation(withOwnKey, testProtocol()));
}

TEST(InvocationTest, MakeChecksLikeEncoding) {
    Result<Invocation> invocation = Invocation::make(testProtocol(), "required:", {Value("x")});
    ASSERT_TRUE(invocation);
    EXPECT_EQ(invocation->operation().args.size(), 1u);
    EXPECT_TRUE(invocation->context().isNull());
    EXPECT_EQ(invocation->description(), "<Invocation SVXTestProtocol required: (1 arguments)>");
    Result<Invocation> refused = Invocation::make(testProtocol(), "required:", {Value()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kRemoteObjectErrorNullArgument);
}

}  // namespace
}  // namespace svx::platform::qlm
