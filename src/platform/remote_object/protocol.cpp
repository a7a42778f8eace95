/*
 * Builds tables of operations that are checked once, at creation, and then looked up by selector.
 * create() reports a bad table as an error, while make() wraps it and ends the process instead.
 * The finished data is const and held through a shared pointer, so a protocol does not change
 * after it is made.
 */
#include <cstdlib>

#include "platform/log.h"
#include "platform/qlm_protocol.h"

namespace svx::platform::qlm {

namespace {

bool isIdentifierStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isIdentifierChar(char c) {
    return isIdentifierStart(c) || (c >= '0' && c <= '9');
}

bool isIdentifier(std::string_view text) {
    if (text.empty() || !isIdentifierStart(text.front())) {
        return false;
    }
    for (char c : text) {
        if (!isIdentifierChar(c)) {
            return false;
        }
    }
    return true;
}

// "name" alone, or one or more "keyword:" pieces.
bool isWellFormedSelector(std::string_view selector) {
    // Without a colon the whole text must be one identifier, so an empty selector fails here.
    if (selector.find(':') == std::string_view::npos) {
        return isIdentifier(selector);
    }
    // Each turn takes one "keyword:" off the front. "a:b:" leaves "b:", then nothing, and passes;
    // "a:b" ends with a "b" that has no colon and fails, and "a::" fails on its empty second
    // keyword.
    while (!selector.empty()) {
        const std::size_t colon = selector.find(':');
        if (colon == std::string_view::npos || !isIdentifier(selector.substr(0, colon))) {
            return false;
        }
        selector.remove_prefix(colon + 1);
    }
    return true;
}

Error badProtocol(const std::string& name, std::string what) {
    return Error::withDescription(kRemoteObjectErrorDomain, kRemoteObjectErrorBadProtocol,
                                  "Protocol \"" + name + "\": " + std::move(what));
}

}  // namespace

const char* argKindName(ArgKind kind) {
    switch (kind) {
        case ArgKind::String:
            return "string";
        case ArgKind::Number:
            return "number";
        case ArgKind::Bool:
            return "bool";
        case ArgKind::Data:
            return "data";
        case ArgKind::Date:
            return "date";
        case ArgKind::Array:
            return "array";
        case ArgKind::Dict:
            return "dictionary";
        case ArgKind::Error:
            return "error";
        case ArgKind::Any:
            return "any";
        case ArgKind::Object:
            return "object";
    }
    // Reached only when the value is none of the enumerators. With no default case, compilers can
    // warn when a new kind is left out.
    return "unknown";
}

std::size_t selectorArgumentCount(std::string_view selector) {
    std::size_t count = 0;
    for (char c : selector) {
        count += c == ':' ? 1 : 0;
    }
    return count;
}

// "ping" becomes "pingWithMessageContext:" and "string:" becomes "string:messageContext:". Either
// way the result takes one argument more than the original.
std::string contextSelector(std::string_view selector) {
    std::string result(selector);
    result += selectorArgumentCount(selector) == 0 ? "WithMessageContext:" : "messageContext:";
    return result;
}

// Default protocols share one empty block, so name() and find() need no null check on them.
Protocol::Protocol() {
    static const std::shared_ptr<const Data> kEmpty = std::make_shared<const Data>();
    m_data = kEmpty;
}

Result<Protocol> Protocol::create(std::string name, std::vector<Operation> operations) {
    if (name.empty()) {
        return badProtocol(name, "no name");
    }
    auto data = std::make_shared<Data>();
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Operation& operation = operations[i];
        if (!isWellFormedSelector(operation.selector)) {
            return badProtocol(name, "malformed selector \"" + operation.selector + "\"");
        }
        const std::size_t keywords = selectorArgumentCount(operation.selector);
        // One argument per colon: "ping" must declare none, "openedSocket:forHandlerID:error:"
        // three.
        if (keywords != operation.args.size()) {
            return badProtocol(name, "\"" + operation.selector + "\" takes " + std::to_string(keywords) +
                                         " arguments but declares " + std::to_string(operation.args.size()));
        }
        // The index maps a selector to its position in the list. emplace() keeps an existing entry
        // and reports false, which is how a duplicate shows.
        if (!data->index.emplace(operation.selector, i).second) {
            return badProtocol(name, "\"" + operation.selector + "\" declared twice");
        }
    }
    // Moved only after the loop, because the checks and their error texts still read both. Moving
    // the vector keeps its order, so the positions in the index stay right.
    data->name = std::move(name);
    data->operations = std::move(operations);
    return Protocol(std::move(data));
}

// Callers get no failure to handle: a bad table is logged and aborts the process.
Protocol Protocol::make(std::string name, std::initializer_list<Operation> operations) {
    Result<Protocol> protocol = create(std::move(name), std::vector<Operation>(operations));
    if (!protocol) {
        SVX_LOG_FAULT("QLM", "Bad protocol table: %@", protocol.error());
        std::abort();
    }
    return std::move(protocol).value();
}

const std::string& Protocol::name() const {
    return m_data->name;
}

const std::vector<Operation>& Protocol::operations() const {
    return m_data->operations;
}

// The pointer leads into the shared data, so it is good only while some protocol still holds that
// data. An unknown selector gives null.
const Operation* Protocol::find(std::string_view selector) const {
    auto it = m_data->index.find(selector);
    return it == m_data->index.end() ? nullptr : &m_data->operations[it->second];
}

std::optional<std::size_t> Protocol::indexOf(std::string_view selector) const {
    auto it = m_data->index.find(selector);
    if (it == m_data->index.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace svx::platform::qlm
