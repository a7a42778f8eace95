// A protocol of remote calls, declared as data: its operations in declaration order, each with a
// selector and the kind of every argument. The sender's encoder and the receiver's decoder check
// each call against the same table, so a call that one side would refuse never reaches the other.
//
//     static const qlm::Protocol kListener = qlm::Protocol::make("SVXFooListenerProtocol", {
//         {"daemonConnected", {}},
//         {"accountAdded:", {{qlm::ArgKind::Dict}}},
//         {"openedSocket:forHandlerID:error:",
//          {{qlm::ArgKind::Object}, {qlm::ArgKind::String, false}, {qlm::ArgKind::Error}}},
//     });
//
// Operations have no results: answers travel as calls in the other direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr const char* kRemoteObjectErrorDomain = "SVXRemoteObjectErrorDomain";
enum RemoteObjectErrorCode : std::int64_t {
    kRemoteObjectErrorUnknownSelector = 1,  // the protocol declares no such operation
    kRemoteObjectErrorArgumentCount = 2,    // more or fewer arguments than the operation takes
    kRemoteObjectErrorArgumentType = 3,     // an argument of another kind than declared
    kRemoteObjectErrorNullArgument = 4,     // nil where the operation does not take nil
    kRemoteObjectErrorMissingObject = 5,    // a descriptor argument that is absent or unusable
    kRemoteObjectErrorMalformed = 6,        // a message that is not a call: missing or stray keys
    kRemoteObjectErrorInvalid = 7,          // the remote object or its connection is no longer valid
    kRemoteObjectErrorBadProtocol = 8,      // a protocol table that contradicts itself
};

enum class ArgKind {
    String,
    Number,  // Int, UInt or Real
    Bool,
    Data,
    Date,
    Array,
    Dict,
    Error,   // an error record as Error::toValue() writes it
    Any,     // any property-list value
    Object,  // a QLM object: a descriptor attached to the message
};
const char* argKindName(ArgKind kind);

struct ArgSpec {
    ArgKind kind;
    bool nullable = true;
};

struct Operation {
    std::string selector;
    std::vector<ArgSpec> args;
};

// Arguments a selector takes: its colons ("x" 0, "x:" 1, "x:y:" 2).
std::size_t selectorArgumentCount(std::string_view selector);
// The name under which a call arrives once the receiver has appended the message context:
// "x:y:" becomes "x:y:messageContext:", "foo" becomes "fooWithMessageContext:".
std::string contextSelector(std::string_view selector);

// Cheap to copy: copies share one immutable table, so an Operation found in one stays valid as
// long as any copy lives.
class Protocol {
  public:
    // A protocol without a name and without operations.
    Protocol();

    // Checks the table: every selector well formed ("name" or "kw1:kw2:..." with identifier
    // keywords), its keyword count equal to its argument count, no selector twice, a name given.
    // A table that fails gives kRemoteObjectErrorBadProtocol naming what was wrong.
    static Result<Protocol> create(std::string name, std::vector<Operation> operations);
    // For the tables compiled into a program: as create(), but a bad table is a programming error
    // and ends the process with a log line that says what was wrong.
    static Protocol make(std::string name, std::initializer_list<Operation> operations);

    const std::string& name() const;
    // In declaration order.
    const std::vector<Operation>& operations() const;
    std::size_t size() const { return operations().size(); }

    const Operation* find(std::string_view selector) const;
    // Position in declaration order, counted from 0.
    std::optional<std::size_t> indexOf(std::string_view selector) const;
    bool contains(std::string_view selector) const { return find(selector) != nullptr; }

    // Whether both are copies of one table.
    bool isSameTable(const Protocol& other) const { return m_data == other.m_data; }

  private:
    struct Data {
        std::string name;
        std::vector<Operation> operations;
        std::map<std::string, std::size_t, std::less<>> index;
    };
    explicit Protocol(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}

    std::shared_ptr<const Data> m_data;
};

}  // namespace svx::platform::qlm
