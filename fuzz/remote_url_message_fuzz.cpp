// Decodes hostile bytes as the remote URL agent does a message of its twin: the gzipped property
// list, then the request, header fields, URL and error it carries. A request that decodes and
// encodes again must decode back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "agents/remoteurl/remote_url_connection_daemon_svx_interface.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/url_request.h"

namespace {

using svx::platform::Value;
namespace agents = svx::agents;
namespace platform = svx::platform;

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "remote_url_message_fuzz: %s\n", what);
    std::abort();
}

const Value::Data* bytesAt(const Value::Dict& message, const char* key) {
    auto found = message.find(key);
    return found == message.end() ? nullptr : found->second.asData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The same bytes as a client's coded request.
    if (auto request = platform::ZqwDecodeURLRequest(bytes)) {
        (void)request->logDescription();
        // One that cannot be written again (a string that is not UTF-8) is loaded directly instead.
        auto again = platform::ZqwEncodeCodableObject(*request);
        if (again && platform::ZqwDecodeURLRequest(*again) != request)
            failure("a decoded request does not round-trip");
    }
    const auto message = agents::SVXRemoteURLConnectionDaemonSVXInterface::decodeMessage(bytes);
    if (!message)
        return 0;
    (void)agents::SVXRemoteURLConnectionDaemonSVXInterface::describeForLog(*message);
    if (const Value::Data* request = bytesAt(*message, agents::SVXRemoteURLConnectionKeyRequest))
        (void)platform::ZqwDecodeURLRequest(*request);
    if (const Value::Data* headers = bytesAt(*message, agents::SVXRemoteURLConnectionKeyHeaders))
        (void)platform::ZqwDecodeHeaderFields(*headers);
    if (const Value::Data* url = bytesAt(*message, agents::SVXRemoteURLConnectionKeyURL))
        if (auto decoded = platform::ZqwDecodeURL(*url))
            (void)platform::YrxHostOfURL(*decoded);
    if (const Value::Data* error = bytesAt(*message, agents::SVXRemoteURLConnectionKeyResponseError))
        (void)platform::ZqwDecodeError(*error);
    (void)agents::SVXRemoteURLConnectionDaemonSVXInterface::encodeMessage(*message);
    return 0;
}
