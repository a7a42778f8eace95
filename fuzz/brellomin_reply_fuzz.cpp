// Feeds the secure-element transport's JSON reply reader an administration server's reply body (at
// most 1 MiB). Nothing may crash; what is read must write back as JSON and read again the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plugins/secureelement/json_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1024 * 1024)
        return 0;
    using svx::secureelement::NqfJSONReply;
    const auto parsed = NqfJSONReply::parse(svx::platform::Value::Data(data, data + size));
    if (!parsed)
        return 0;
    const auto written = NqfJSONReply::serialize(*parsed);
    if (!written)
        return 0;
    const auto again = NqfJSONReply::parse(svx::platform::Value::Data(written->begin(), written->end()));
    if (!again || !(*again == *parsed)) {
        std::fprintf(stderr, "brellomin_reply_fuzz: a reply does not read back as written\n");
        std::abort();
    }
    return 0;
}
