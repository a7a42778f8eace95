// Decodes hostile bytes as Grandevel does a client's request: the call against its protocol, then
// the arguments it acts on as root. A URL that comes out must be absolute and free of "..".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "installhelper/service/grandevel_protocol.h"
#include "installhelper/utilities.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = svx::platform;
    auto decoded = platform::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded || !decoded->asDict())
        return 0;
    auto request =
        svx::installhelper::GrandevelRequest::fromMessage(platform::qlm::Message(*decoded->asDict()));
    if (request && request->url &&
        (!request->url->is_absolute() ||
         svx::installhelper::PqiContainsDotDotPathComponents(request->url->string()))) {
        std::fprintf(stderr, "grandevel_request_fuzz: a URL outside the rules was accepted\n");
        std::abort();
    }
    return 0;
}
