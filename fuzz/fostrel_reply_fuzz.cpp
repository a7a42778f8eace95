// Answers of a user-client service: the bytes as they arrive on the client's socket, read as a
// frame and taken as a reply (and as a request, what a service reads). Whatever parses must encode
// to a body that parses to the same reply; no read leaves the bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/fostrel.h"

namespace fostrel = svx::platform::fostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    if (size > 0 && ::write(pair[1], data, size) != static_cast<ssize_t>(size)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::close(pair[1]);
    svx::platform::qlm::UniqueFd descriptor;
    auto frame = fostrel::readFrame(pair[0], &descriptor);
    ::close(pair[0]);
    if (!frame)
        return 0;
    (void)fostrel::parseRequest(frame->body);
    auto reply = fostrel::parseReply(frame->body);
    if (!reply)
        return 0;
    if (reply->scalars.size() > fostrel::kMaxScalars || reply->structOutput.size() > fostrel::kMaxStructSize)
        std::abort();
    auto again = fostrel::parseReply(fostrel::encodeReply(*reply));
    if (!again || again->status != reply->status || again->scalars != reply->scalars ||
        again->structOutput != reply->structOutput || again->memorySize != reply->memorySize)
        std::abort();
    return 0;
}
