// kqm_upcall: plays the kernel's sandbox: sends the container manager one container upcall and
// prints the reply.
//
//     kqm_upcall [--malformed=KIND] ITEM...
//
// Each ITEM is a request item: TYPE=STRING for a string item, TYPE#NUMBER for a uint32 item (the
// value types of the upcall: 0 code-signing identifier, 1 container identifier, 2 application
// identifier, 3#persona, 4 application group, 5#container type, 6 system container, 7 system
// group). KIND sends a request that is wrong on purpose: "simple" (no complex bit), "short-memory"
// (less memory than the message declares), "huge-memory" (a frame announcing more memory than is
// taken, none of it sent), "handed" (the frame is written by a child process), "next-id" (the id
// after the request's).
//
// Output: "return <code>" for an error reply, else one line "<value type>\t<value>" per reply item.
// Exit status: 0 with a reply, 1 for bad arguments, 2 when no reply came.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "containers/client/command_protocol.h"
#include "containers/kernel_upcall_server.h"
#include "containers/sb_packbuff.h"
#include "platform/kernel_upcall.h"

namespace {

using namespace svx::containers;
using svx::platform::KernelMessage;
using svx::platform::KernelUpcall;

constexpr double kReplyTimeout = 30;
constexpr std::uint32_t kReplyPort = 0x1103;

int usage() {
    std::cerr << "usage: kqm_upcall [--malformed=simple|short-memory|huge-memory|handed|next-id] "
                 "TYPE=STRING|TYPE#NUMBER...\n";
    return 1;
}

bool parseNumber(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

int run(int argc, char** argv) {
    std::string malformed;
    // Freed on every way out, the usage and packing errors too.
    const std::unique_ptr<sb_packbuff, decltype(&sb_packbuff_free)> owned(sb_packbuff_new(4096),
                                                                          &sb_packbuff_free);
    sb_packbuff* buffer = owned.get();
    if (buffer == nullptr) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--malformed=", 0) == 0) {
            malformed = arg.substr(12);
            continue;
        }
        const std::size_t split = arg.find_first_of("=#");
        std::uint32_t type = 0;
        std::uint32_t number = 0;
        if (split == std::string::npos || !parseNumber(arg.substr(0, split), type) || type > 0xFFFF) {
            return usage();
        }
        const std::string value = arg.substr(split + 1);
        int error = 0;
        if (arg[split] == '=') {
            error = sb_packbuff_pack_string(buffer, static_cast<std::uint16_t>(type), value.c_str(),
                                            value.size());
        } else if (parseNumber(value, number)) {
            error = sb_packbuff_pack_uint32(buffer, static_cast<std::uint16_t>(type), number);
        } else {
            return usage();
        }
        if (error) {
            std::cerr << "kqm_upcall: cannot pack " << arg << ": " << error << "\n";
            return 1;
        }
    }
    const auto* start = static_cast<const std::uint8_t*>(sb_packbuff_get_bytes(buffer));
    std::vector<std::uint8_t> memory(start, start + sb_packbuff_get_size(buffer));

    KernelMessage message = KqmUpcallRequestMessage(static_cast<std::uint32_t>(memory.size()), kReplyPort);
    std::optional<std::uint32_t> announced;
    if (malformed == "simple") {
        message.setWord(0, message.word(0) & ~kKqmUpcallComplexBit);
    } else if (malformed == "short-memory") {
        message.setWord(32, static_cast<std::uint32_t>(memory.size() + 64));
        message.setWord(48, static_cast<std::uint32_t>(memory.size() + 64));
    } else if (malformed == "huge-memory") {
        announced = svx::platform::kKernelUpcallMaxOutOfLineSize + 1;
        message.setWord(32, *announced);
        message.setWord(48, *announced);
        memory.clear();
    } else if (malformed == "next-id") {
        message.setWord(20, kKqmUpcallRequestMessageId + 1);
    } else if (!malformed.empty() && malformed != "handed") {
        return usage();
    }

    auto socket = KernelUpcall::connect(kKqmUpcallServiceName);
    if (!socket) {
        std::cerr << "kqm_upcall: " << socket.error().localizedDescription() << "\n";
        return 2;
    }
    if (malformed == "handed") {
        // The connection is this process's; the bytes are another's.
        const pid_t child = ::fork();
        if (child == 0) {
            _exit(KernelUpcall::writeFrame(socket->get(), message.bytes, memory).ok() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::cerr << "kqm_upcall: the child could not send\n";
            return 2;
        }
    } else if (auto written = KernelUpcall::writeFrame(socket->get(), message.bytes, memory, announced);
               !written) {
        std::cerr << "kqm_upcall: " << written.error().localizedDescription() << "\n";
        return 2;
    }
    auto reply = KernelUpcall::readFrame(socket->get(), kReplyTimeout);
    if (!reply) {
        std::cerr << "kqm_upcall: no reply: " << reply.error().localizedDescription() << "\n";
        return 2;
    }
    if (reply->word(20) != message.word(20) + kKqmUpcallReplyMessageIdOffset) {
        std::cerr << "kqm_upcall: a reply of id " << reply->word(20) << "\n";
        return 2;
    }
    if ((reply->word(0) & kKqmUpcallComplexBit) == 0) {
        std::cout << "return " << static_cast<std::int32_t>(reply->word(32)) << "\n";
        return 0;
    }
    std::vector<std::uint8_t>& bytes = *reply->outOfLine;
    sb_packbuff* items = sb_packbuff_init_with_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                                      true, SB_PACKBUFF_DEALLOC_NONE);
    if (items == nullptr || reply->word(32) != bytes.size()) {
        std::cerr << "kqm_upcall: a reply without its memory\n";
        return 2;
    }
    std::uint16_t type = 0;
    int status = 0;
    while (sb_packbuff_get_item_value_type(items, &type)) {
        int error = 0;
        std::size_t length = 0;
        if (const char* string = sb_packbuff_unpack_string(items, &length, &error)) {
            std::cout << type << "\t" << std::string(string, length) << "\n";
            continue;
        }
        const std::uint32_t value = sb_packbuff_unpack_uint32(items, &error);
        if (error) {
            std::cerr << "kqm_upcall: an item of type " << type << " cannot be read: " << error << "\n";
            status = 2;
            break;
        }
        std::cout << type << "\t" << value << "\n";
    }
    sb_packbuff_free(items);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
