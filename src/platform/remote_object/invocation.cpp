#include "platform/qlm_invocation.h"

#include "platform/log.h"

namespace svx::platform::qlm {

namespace {

// A selector from a peer can be as long as a message; the log needs its start only.
constexpr std::size_t kMaxLoggedSelector = 120;

Error callError(std::int64_t code, std::string description) {
    return Error::withDescription(kRemoteObjectErrorDomain, code, std::move(description));
}

// The shape Error::toValue() writes: a string domain, an integer code, an optional dictionary of
// info, nothing else.
bool isErrorRecord(const Value& value) {
    const Value::Dict* dict = value.asDict();
    if (dict == nullptr || value["domain"].asString() == nullptr || !value["code"].asInt()) {
        return false;
    }
    for (const auto& [key, element] : *dict) {
        if (key != "domain" && key != "code" && !(key == "userInfo" && element.asDict() != nullptr)) {
            return false;
        }
    }
    return true;
}

bool matchesKind(ArgKind kind, const Value& value) {
    switch (kind) {
        case ArgKind::String:
            return value.kind() == Value::Kind::String;
        case ArgKind::Number:
            return value.isNumber();
        case ArgKind::Bool:
            return value.kind() == Value::Kind::Bool;
        case ArgKind::Data:
            return value.kind() == Value::Kind::Data;
        case ArgKind::Date:
            return value.kind() == Value::Kind::Date;
        case ArgKind::Array:
            return value.kind() == Value::Kind::Array;
        case ArgKind::Dict:
            return value.kind() == Value::Kind::Dict;
        case ArgKind::Error:
            return isErrorRecord(value);
        case ArgKind::Any:
            return true;
        case ArgKind::Object:
            return false;  // travels as a descriptor, never as a value
    }
    return false;
}

bool isPresent(const std::shared_ptr<const UniqueFd>& object) {
    return object != nullptr && object->valid();
}

std::string argumentName(const Operation& operation, std::size_t index) {
    return "argument " + std::to_string(index) + " of " + operation.selector;
}

// The checks shared by encoding and decoding. `objects` holds only present descriptors.
Result<void> checkArguments(const Operation& operation, const std::vector<Value>& arguments,
                            const ObjectArguments& objects) {
    if (arguments.size() != operation.args.size()) {
        return callError(kRemoteObjectErrorArgumentCount,
                         operation.selector + " takes " + std::to_string(operation.args.size()) +
                             " arguments, not " + std::to_string(arguments.size()));
    }
    for (const auto& [index, object] : objects) {
        if (index >= operation.args.size() || operation.args[index].kind != ArgKind::Object) {
            return callError(
                kRemoteObjectErrorArgumentType,
                "a descriptor for " + argumentName(operation, index) + ", which is not an object");
        }
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const ArgSpec& argument = operation.args[i];
        const Value& value = arguments[i];
        if (argument.kind == ArgKind::Object) {
            if (!value.isNull()) {
                return callError(
                    kRemoteObjectErrorArgumentType,
                    argumentName(operation, i) + " is an object: a " + value.kindName() + " in its place");
            }
            if (!argument.nullable && objects.find(i) == objects.end()) {
                return callError(kRemoteObjectErrorMissingObject,
                                 argumentName(operation, i) + " needs a descriptor");
            }
            continue;
        }
        if (value.isNull()) {
            if (!argument.nullable) {
                return callError(kRemoteObjectErrorNullArgument,
                                 argumentName(operation, i) + " cannot be nil");
            }
            continue;
        }
        if (!matchesKind(argument.kind, value)) {
            return callError(kRemoteObjectErrorArgumentType, argumentName(operation, i) + " must be " +
                                                                 argKindName(argument.kind) + ", not " +
                                                                 value.kindName());
        }
    }
    return {};
}

std::string objectKey(std::size_t index) {
    return kInvocationObjectKeyPrefix + std::to_string(index);
}

// The argument position of a "qlm-argument-<i>" key, written without leading zeros.
std::optional<std::size_t> objectKeyIndex(std::string_view key) {
    const std::string_view prefix = kInvocationObjectKeyPrefix;
    if (key.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view digits = key.substr(prefix.size());
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::size_t index = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

std::string_view loggable(std::string_view text) {
    return text.substr(0, kMaxLoggedSelector);
}

Error refused(const Protocol& protocol, Error error) {
    SVX_LOG_DEBUG("QLM", "Dropping a call of %s: %s", protocol.name(), error.localizedDescription());
    return error;
}

}  // namespace

Result<Invocation> Invocation::make(const Protocol& protocol, std::string_view selector,
                                    std::vector<Value> arguments, ObjectArguments objects) {
    const std::optional<std::size_t> index = protocol.indexOf(selector);
    if (!index) {
        return callError(kRemoteObjectErrorUnknownSelector,
                         protocol.name() + " has no operation " + std::string(loggable(selector)));
    }
    std::erase_if(objects, [](const auto& entry) { return !isPresent(entry.second); });
    if (Result<void> checked = checkArguments(protocol.operations()[*index], arguments, objects); !checked) {
        return checked.error();
    }
    return Invocation(protocol, *index, std::move(arguments), std::move(objects));
}

const Value& Invocation::argument(std::size_t index) const {
    static const Value kNull;
    return index < m_arguments.size() ? m_arguments[index] : kNull;
}

std::shared_ptr<const UniqueFd> Invocation::object(std::size_t index) const {
    auto it = m_objects.find(index);
    return it == m_objects.end() ? nullptr : it->second;
}

std::string Invocation::description() const {
    return "<Invocation " + m_protocol.name() + " " + selector() + " (" + std::to_string(m_arguments.size()) +
           " arguments)>";
}

Result<Message> encodeInvocation(const Protocol& protocol, std::string_view selector,
                                 std::vector<Value> arguments, const ObjectArguments& objects,
                                 std::int64_t priority) {
    Result<Invocation> invocation = Invocation::make(protocol, selector, std::move(arguments), objects);
    if (!invocation) {
        return invocation.error();
    }
    return encodeInvocation(*invocation, priority);
}

Result<Message> encodeInvocation(const Invocation& invocation, std::int64_t priority) {
    Value::Dict body{{kInvocationSelectorKey, Value(invocation.selector())},
                     {kInvocationArgumentsKey, Value(invocation.arguments())}};
    if (priority != 0) {
        body.emplace(kInvocationPriorityKey, Value(static_cast<long long>(priority)));
    }
    Message message(std::move(body));
    for (const auto& [index, object] : invocation.objects()) {
        if (Result<void> attached = message.setDescriptor(objectKey(index), object->get()); !attached) {
            return attached.error();
        }
    }
    return message;
}

Result<Invocation> decodeInvocation(const Message& message, const Protocol& protocol) {
    const std::string* selector = message[kInvocationSelectorKey].asString();
    if (selector == nullptr) {
        return refused(protocol, callError(kRemoteObjectErrorMalformed, "no selector string"));
    }
    const Value::Array* arguments = message[kInvocationArgumentsKey].asArray();
    if (arguments == nullptr) {
        return refused(protocol, callError(kRemoteObjectErrorMalformed,
                                           "no argument array for " + std::string(loggable(*selector))));
    }
    const std::optional<std::size_t> index = protocol.indexOf(*selector);
    if (!index) {
        return refused(protocol, callError(kRemoteObjectErrorUnknownSelector,
                                           "unknown selector " + std::string(loggable(*selector))));
    }
    const Operation& operation = protocol.operations()[*index];
    if (message.body().contains(kInvocationPriorityKey) && !message[kInvocationPriorityKey].asInt()) {
        return refused(protocol,
                       callError(kRemoteObjectErrorMalformed,
                                 "a priority that is not a 64-bit integer for " + operation.selector));
    }
    for (const auto& [key, value] : message.body()) {
        if (key.starts_with("qlm-") && key != kInvocationSelectorKey && key != kInvocationArgumentsKey) {
            return refused(
                protocol, callError(kRemoteObjectErrorMalformed,
                                    "stray key " + std::string(loggable(key)) + " in " + operation.selector));
        }
    }

    ObjectArguments objects;
    for (const std::string& key : message.descriptorKeys()) {
        const std::optional<std::size_t> position = objectKeyIndex(key);
        if (!position || *position >= operation.args.size() ||
            operation.args[*position].kind != ArgKind::Object) {
            return refused(protocol, callError(kRemoteObjectErrorMalformed, "stray descriptor " +
                                                                                std::string(loggable(key)) +
                                                                                " in " + operation.selector));
        }
        UniqueFd copy(message.copyDescriptor(key));
        if (!copy) {
            return refused(protocol,
                           callError(kRemoteObjectErrorMissingObject,
                                     "cannot keep the descriptor of " + argumentName(operation, *position)));
        }
        objects.emplace(*position, std::make_shared<const UniqueFd>(std::move(copy)));
    }
    if (Result<void> checked = checkArguments(operation, *arguments, objects); !checked) {
        return refused(protocol, checked.error());
    }
    return Invocation(protocol, *index, *arguments, std::move(objects));
}

std::int64_t messagePriority(const Message& message) {
    return message[kInvocationPriorityKey].asInt().value_or(0);
}

bool isObjectMessage(const Message& message) {
    return message[kObjectMessageKey].asBool().value_or(false);
}

Result<Message> makeObjectMessage(std::shared_ptr<const UniqueFd> object, Value objectContext) {
    Message message(Value::Dict{{kObjectMessageKey, Value(true)}});
    if (!objectContext.isNull()) {
        message.set(kObjectMessageContextKey, std::move(objectContext));
    }
    if (isPresent(object)) {
        if (Result<void> attached = message.setDescriptor(kObjectMessageObjectKey, object->get());
            !attached) {
            return attached.error();
        }
    }
    return message;
}

Result<Invocation> decodeObjectMessage(const Message& message, const Protocol& protocol) {
    if (!isObjectMessage(message)) {
        return refused(protocol, callError(kRemoteObjectErrorMalformed, "not an object message"));
    }
    ObjectArguments objects;
    if (message.hasDescriptor(kObjectMessageObjectKey)) {
        UniqueFd copy(message.copyDescriptor(kObjectMessageObjectKey));
        if (!copy) {
            return refused(protocol, callError(kRemoteObjectErrorMissingObject,
                                               "cannot keep the descriptor of an object message"));
        }
        objects.emplace(0, std::make_shared<const UniqueFd>(std::move(copy)));
    }
    Result<Invocation> invocation = Invocation::make(
        protocol, kObjectMessageSelector, {Value(), message[kObjectMessageContextKey]}, std::move(objects));
    if (!invocation) {
        return refused(protocol, invocation.error());
    }
    return invocation;
}

}  // namespace svx::platform::qlm
