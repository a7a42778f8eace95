// Send parameters arrive as maps from outside: a proxied message from the paired device carries
// them whole, and a client's protobuf map rides in them. The bytes as a binary property list; a map
// is read as send parameters and as a protobuf, and what reading keeps must read back the same.
// Nothing may crash, and a small gzip bomb in a protobuf must not expand without limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/gzip.h"
#include "platform/plist.h"
#include "platform/protobuf.h"
#include "platform/send_parameters.h"

namespace {

using namespace svx;
using platform::Value;
namespace plist = platform::plist;

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "send_parameters_fuzz: %s\n", what);
    std::abort();
}

// Compared as encoded bytes, so that a NaN date or number equals itself.
std::optional<Value::Data> encoded(const Value::Dict& map) {
    auto bytes = plist::encodeBinary(Value(map));
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto decoded = plist::decode({bytes, size});
    if (!decoded || !decoded->asDict())
        return 0;
    const Value::Dict& map = *decoded->asDict();

    const auto first = SVXSendParameters::initWithDictionary(map).dictionaryRepresentation();
    const auto second = SVXSendParameters::initWithDictionary(first).dictionaryRepresentation();
    if (encoded(first) != encoded(second))
        failure("send parameters read back differently");

    for (const Value::Dict* candidate :
         {&map, first.count("protobuf") ? first.at("protobuf").asDict() : nullptr}) {
        if (!candidate)
            continue;
        const auto protobuf = SVXProtobuf::initWithDictionary(*candidate);
        const auto plain = protobuf.dictionaryRepresentationWithUncompressedData();
        const auto again = SVXProtobuf::initWithDictionary(protobuf.dictionaryRepresentation());
        if (encoded(again.dictionaryRepresentation()) != encoded(protobuf.dictionaryRepresentation()))
            failure("protobuf map read back differently");
        const auto* data =
            plain.count(SVXProtobuf::kDataKey) ? plain.at(SVXProtobuf::kDataKey).asData() : nullptr;
        if (!data || data->size() > platform::kVroGunzipMaxLength + size)
            failure("protobuf data expanded past the limit");
    }
    return 0;
}
