// A push message comes from outside whole: its map, the payload it carries (plain, compressed,
// a bulked array), and an attachment descriptor once decrypted. The bytes as a binary property
// list are read as a push message and unpacked with and without decrypted data; the bytes
// themselves are read as decrypted data and as a descriptor. Nothing may crash, a gzip bomb must
// not expand without limit, and the log description of a map must hold no value of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/messaging/incoming_push_message.h"
#include "platform/plist.h"

namespace {

using namespace svx;
using platform::Value;

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "push_message_fuzz: %s\n", what);
    std::abort();
}

void unpackAll(const SVXDIncomingPushMessage& message, const Value::Data& bytes) {
    const Value::Dict push = message.dictionary();
    for (const Value::Dict& result :
         {Value::Dict{}, Value::Dict{{kSVXIncomingMessageDecryptedDataKey, Value(bytes)}},
          Value::Dict{{kSVXIncomingMessageDecryptedDataKey, Value(push)}}}) {
        (void)message.unpack(result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Value::Data bytes(data, data + size);
    (void)SVXDIncomingPushMessage::payloadFromDecryptedData(Value(bytes));
    (void)SVXDIncomingPushMessage::descriptorFromDecryptedData(bytes);

    const auto decoded = platform::plist::decode({data, size});
    if (!decoded || !decoded->asDict())
        return 0;
    const SVXDIncomingPushMessage message(*decoded->asDict());
    (void)message.command();
    (void)message.receivingURI();
    (void)message.senderToken();
    (void)message.guid();
    (void)message.peerResponseIdentifier();
    (void)message.encryptionType();
    (void)message.payload();
    if (const auto guid = message.guid(); guid && guid->size() != 36)
        failure("a GUID that is not a UUID's text");
    const Value description = SVXDIncomingPushMessage::describe(message.dictionary());
    if (!description.asDict() || description.asDict()->size() != 2)
        failure("a description with more than keys and size");
    unpackAll(message, bytes);
    return 0;
}
