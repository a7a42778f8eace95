// The kernel's container upcall: the bytes as the request's pack buffer inside a well-formed
// message from the kernel, or (odd first byte, at least 52 bytes) their first 52 as the message
// itself, served by the upcall in a root of its own; and the same bytes walked by the pack
// buffer's other readers and its dump.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "containers/kernel_upcall_server.h"
#include "containers/sb_packbuff.h"
#include "containers/test_environment.h"
#include "platform/kernel_upcall.h"

namespace {

namespace containers = svx::containers;
using svx::platform::KernelMessage;

// As the kernel interface delivers it: the kernel's audit trailer after the message.
void addTrailer(KernelMessage& made) {
    made.bytes.resize(containers::kKqmUpcallRequestSize);
    made.setWord(52, 0);
    made.setWord(56, svx::platform::kKernelUpcallAuditTrailerSize);
    made.setWord(72 + 4 * 7, 0);  // an audit token of zeros: the kernel's, process id 0
}

void walk(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> copy(data, data + size);
    containers::sb_packbuff* buffer = containers::sb_packbuff_init_with_buffer(
        copy.data(), static_cast<std::uint32_t>(copy.size()), true, containers::SB_PACKBUFF_DEALLOC_NONE);
    if (buffer == nullptr) {
        return;
    }
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) {
        containers::sb_packbuff_fprint(sink, buffer);
    }
    for (int i = 0; i < 4096; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        std::uint16_t type = 0;
        std::size_t length = 0;
        if (containers::sb_packbuff_unpack_key_with_string_value(buffer, &key, &type, &value, &length) == 0) {
            continue;
        }
        int error = 0;
        std::uint32_t bytes = 0;
        if (containers::sb_packbuff_unpack_bytes(buffer, &bytes, &error)) {
            continue;
        }
        containers::sb_packbuff_unpack_uint32(buffer, &error);
        if (error != 0) {
            break;
        }
    }
    containers::sb_packbuff_free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto* test = new containers::KqmTestEnvironment;  // one root for the run
    static auto* own =
        new containers::KqmClientConnection(test->client("com.orvale.kestrind.internal", 0, true));
    static auto* server = new containers::KqmKernelUpcallServer(*own);
    walk(data, size);
    KernelMessage request;
    if (size >= containers::kKqmUpcallRequestSize && (data[0] & 1) != 0) {
        request.bytes.assign(data, data + containers::kKqmUpcallRequestSize);
        request.outOfLine = std::vector<std::uint8_t>(data + containers::kKqmUpcallRequestSize, data + size);
    } else {
        request = containers::KqmUpcallRequestMessage(static_cast<std::uint32_t>(size));
        request.outOfLine = std::vector<std::uint8_t>(data, data + size);
    }
    addTrailer(request);
    KernelMessage reply;
    server->demux_server(request, reply);
    test->dispatcher.runUntilIdle();
    return 0;
}
