// Remote calls from a peer: the bytes as a message body (a binary property list) and as a whole
// frame (body plus descriptor slots), decoded against a small protocol table. Whatever decodes
// must encode again into a call that decodes to the same arguments.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist.h"
#include "platform/qlm_frame.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message.h"
#include "platform/qlm_protocol.h"

namespace {

namespace qlm = svx::platform::qlm;
using svx::platform::Value;

const qlm::Protocol& protocol() {
    using qlm::ArgKind;
    static const qlm::Protocol table = qlm::Protocol::make(
        "SVXFuzzProtocol",
        {
            {"ping", {}},
            {"string:", {{ArgKind::String}}},
            {"number:flag:", {{ArgKind::Number, false}, {ArgKind::Bool}}},
            {"data:date:", {{ArgKind::Data}, {ArgKind::Date}}},
            {"array:dict:any:", {{ArgKind::Array}, {ArgKind::Dict}, {ArgKind::Any, false}}},
            {"error:", {{ArgKind::Error}}},
            {"openedSocket:forHandlerID:error:",
             {{ArgKind::Object, false}, {ArgKind::String, false}, {ArgKind::Error}}},
            {"qlmObject:objectContext:", {{ArgKind::Object}, {ArgKind::Any}}},
        });
    return table;
}

// Stands in for every descriptor a frame names.
int placeholderDescriptor() {
    static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

Value::Data encoded(const std::vector<Value>& arguments) {
    auto bytes = svx::platform::plist::encodeBinary(Value(arguments));
    if (!bytes) {
        std::abort();  // decoded values always encode
    }
    return std::move(bytes).value();
}

void decode(const qlm::Message& message) {
    (void)qlm::messagePriority(message);
    if (qlm::isObjectMessage(message)) {
        (void)qlm::decodeObjectMessage(message, protocol());
    }
    auto invocation = qlm::decodeInvocation(message, protocol());
    if (!invocation) {
        return;
    }
    auto again = qlm::encodeInvocation(*invocation, qlm::messagePriority(message));
    if (!again) {
        std::abort();
    }
    auto back = qlm::decodeInvocation(*again, protocol());
    // Compared as encoded bytes: a NaN argument is not equal to itself as a Value.
    if (!back || back->selector() != invocation->selector() ||
        encoded(back->arguments()) != encoded(invocation->arguments()) ||
        back->objects().size() != invocation->objects().size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto body = svx::platform::plist::decodeBinary(bytes); body && body->asDict() != nullptr) {
        decode(qlm::Message(*body->asDict()));
    }

    if (auto frame = qlm::parseFrame(bytes)) {
        qlm::Message message(frame->body);
        for (const std::string& key : frame->descriptorKeys) {
            if (!message.setDescriptor(key, placeholderDescriptor())) {
                return 0;
            }
        }
        decode(message);
    }
    return 0;
}
