// One call of a protocol operation, and its wire form in a QLM message.
//
// Wire form (the body of a request message):
//   "qlm-selector"      string, the operation's selector as declared ("x:y:", "foo")
//   "qlm-arguments"     array, one element per argument; Null for nil and for Object arguments
//   "qlm-argument-<i>"  a descriptor, for an Object argument at position i that is not nil
//   "priority"          optional 64-bit integer chosen by the sender; absent means none (0)
// Error arguments travel as Error::toValue() dictionaries. Keys outside the "qlm-" prefix other
// than "priority" are left to the receiver (a service may mark its own message kinds with them).
//
// Object messages ("qlm-object" true) pass one descriptor outside any encoding: "object" holds the
// descriptor (absent when there is none), "object-context" a value describing it. A receiver
// turns one into a call of "qlmObject:objectContext:" when its protocol declares that operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/qlm_message_context.h"
#include "platform/qlm_protocol.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr const char* kInvocationSelectorKey = "qlm-selector";
inline constexpr const char* kInvocationArgumentsKey = "qlm-arguments";
inline constexpr const char* kInvocationObjectKeyPrefix = "qlm-argument-";
inline constexpr const char* kInvocationPriorityKey = "priority";

inline constexpr const char* kObjectMessageKey = "qlm-object";
inline constexpr const char* kObjectMessageObjectKey = "object";
inline constexpr const char* kObjectMessageContextKey = "object-context";
inline constexpr const char* kObjectMessageSelector = "qlmObject:objectContext:";

// Descriptors of Object arguments, by argument position. A null pointer or an invalid descriptor
// counts as nil.
using ObjectArguments = std::map<std::size_t, std::shared_ptr<const UniqueFd>>;

// Always matches its operation: made only by make() (which checks) or by decoding (which checks).
class Invocation {
  public:
    // A checked call of `selector`: the same checks as encoding (see encodeInvocation). For a
    // receiver that builds a call itself rather than decoding one.
    static Result<Invocation> make(const Protocol& protocol, std::string_view selector,
                                   std::vector<Value> arguments, ObjectArguments objects = {});

    const Protocol& protocol() const { return m_protocol; }
    const Operation& operation() const { return m_protocol.operations()[m_operationIndex]; }
    const std::string& selector() const { return operation().selector; }
    // The name the call runs under on the receiving side, with the message context appended.
    std::string contextSelector() const { return qlm::contextSelector(selector()); }

    // One per declared argument (not counting the message context); Null for nil and for Object
    // arguments, whose descriptors are in objects().
    const std::vector<Value>& arguments() const { return m_arguments; }
    const Value& argument(std::size_t index) const;
    const ObjectArguments& objects() const { return m_objects; }
    // The descriptor of the Object argument at `index`; null when it is nil.
    std::shared_ptr<const UniqueFd> object(std::size_t index) const;

    // The message context, the call's last argument on the receiving side: set by the local
    // object that runs the call (a default context until then).
    const MessageContext& context() const { return m_context; }

    // Selector and argument count only: arguments may hold secrets.
    std::string description() const;

  private:
    friend class LocalObject;
    friend Result<Invocation> decodeInvocation(const Message&, const Protocol&);
    Invocation(Protocol protocol, std::size_t operationIndex, std::vector<Value> arguments,
               ObjectArguments objects)
        : m_protocol(std::move(protocol)),
          m_operationIndex(operationIndex),
          m_arguments(std::move(arguments)),
          m_objects(std::move(objects)) {}

    Protocol m_protocol;
    std::size_t m_operationIndex;
    std::vector<Value> m_arguments;
    ObjectArguments m_objects;
    MessageContext m_context;
};

// The request message for a call. Refuses a call that does not match the table: an unknown
// selector, the wrong number of arguments, an argument of another kind, nil where the operation
// does not take nil, an Error argument that is not an error record, a descriptor at a position
// that is not an Object argument, or a value at an Object position. `priority` 0 writes no key.
Result<Message> encodeInvocation(const Protocol& protocol, std::string_view selector,
                                 std::vector<Value> arguments, const ObjectArguments& objects = {},
                                 std::int64_t priority = 0);
Result<Message> encodeInvocation(const Invocation& invocation, std::int64_t priority = 0);

// The call a request message carries. The message comes from outside: anything that does not
// match the table, a malformed "priority", stray "qlm-" keys or descriptors, or a missing
// descriptor for an Object argument that does not take nil gives an error in
// kRemoteObjectErrorDomain (and a debug line under "QLM"), never a partial call. The descriptors
// the call keeps are its own duplicates.
Result<Invocation> decodeInvocation(const Message& message, const Protocol& protocol);

// The request's "priority": 0 when absent or not a 64-bit integer.
std::int64_t messagePriority(const Message& message);

// Object messages (see above).
bool isObjectMessage(const Message& message);
// An object message with `object` (none when null or invalid) and its context value.
Result<Message> makeObjectMessage(std::shared_ptr<const UniqueFd> object, Value objectContext);
// The call of "qlmObject:objectContext:" that an object message stands for: the descriptor at
// "object" (nil when there is none, also when "object" holds a plain value) and the value at
// "object-context" (Null when absent), checked against the protocol's declaration.
Result<Invocation> decodeObjectMessage(const Message& message, const Protocol& protocol);

}  // namespace svx::platform::qlm
