// The kernel's container upcall for containers that exist (a data container and two application
// groups), from the sandbox's stand-in to the container manager's upcall server, beside a plain
// Unix-socket round trip of the same frames: a thread that reads each request frame and writes
// back a reply frame of the upcall's size. Needs root: the stand-in is a root peer that an entry
// of the entitlement registry marks (here, this program).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "comparison.h"
#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/container_class.h"
#include "containers/core/errors.h"
#include "containers/kernel_upcall_server.h"
#include "containers/sb_packbuff.h"
#include "platform/kernel_upcall.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace {

namespace fs = std::filesystem;
namespace containers = svx::containers;
using svx::platform::KernelMessage;
using svx::platform::KernelUpcall;

constexpr int kCalls = 2000;

// The lengths leave out the terminator: "com.example.bench" is 17 characters, each group 13. Key 4
// is packed twice, once for each group. The identifier and groups must match what main registers.
std::vector<std::uint8_t> requestItems() {
    containers::sb_packbuff* buffer = containers::sb_packbuff_new(0);
    containers::sb_packbuff_pack_string(buffer, 0, "com.example.bench", 17);
    containers::sb_packbuff_pack_uint32(buffer, 3, 501);
    containers::sb_packbuff_pack_string(buffer, 4, "group.a.bench", 13);
    containers::sb_packbuff_pack_string(buffer, 4, "group.b.bench", 13);
    const auto* bytes = static_cast<const std::uint8_t*>(containers::sb_packbuff_get_bytes(buffer));
    // Copies the bytes out before the buffer is freed below, so the result does not depend on the
    // buffer.
    std::vector<std::uint8_t> items(bytes, bytes + containers::sb_packbuff_get_size(buffer));
    containers::sb_packbuff_free(buffer);
    return items;
}

// kCalls round trips on `socket`; seconds per call, or nothing when one fails.
std::optional<double> calls(int socket, const KernelMessage& message,
                            const std::vector<std::uint8_t>& items) {
    const double start = svxbench::now();
    for (int i = 0; i < kCalls; ++i) {
        if (!KernelUpcall::writeFrame(socket, message.bytes, items).ok()) {
            return std::nullopt;
        }
        // Waits for the reply before the next request goes out, so one call is in flight at a time
        // and the figure is latency, not throughput.
        auto reply = KernelUpcall::readFrame(socket, 10);
        // A reply without the complex bit counts as a failed upcall. Its word at 32 is printed as
        // the return code, with -1 standing for no reply at all.
        if (!reply || (reply->word(0) & containers::kKqmUpcallComplexBit) == 0) {
            std::fprintf(stderr, "upcall failed: return %d\n",
                         reply ? static_cast<int>(reply->word(32)) : -1);
            return std::nullopt;
        }
    }
    return (svxbench::now() - start) / kCalls;
}

bool markThisProgramAsTheStandIn(const fs::path& root) {
    const fs::path registry = root / "etc/sorvex/entitlements";
    fs::create_directories(registry);
    // Sets the modes explicitly, because those of newly created directories depend on the
    // process's umask.
    for (const fs::path& dir : {root / "etc", root / "etc/sorvex", registry}) {
        ::chmod(dir.c_str(), 0755);
    }
    // The link /proc/self/exe gives the running benchmark's real path, so the entry names this
    // very program. User 0 agrees with the root check in main.
    const svx::platform::Value entry(svx::platform::Value::Dict{
        {"user", svx::platform::Value(0)},
        {"executable", svx::platform::Value(fs::read_symlink("/proc/self/exe").native())},
        {"signingIdentifier", svx::platform::Value(svx::platform::kKernelUpcallSandboxSigningIdentifier)},
        {"entitlements", svx::platform::Value(svx::platform::Value::Dict{})}});
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode is set.
    std::ofstream(registry / "kernel.plist") << svx::platform::plist::encodeXML(entry).value();
    return ::chmod((registry / "kernel.plist").c_str(), 0644) == 0;
}

}  // namespace

int main() {
    const char* what = "kernel upcall for existing containers";
    const char* reference = "Unix socket round trip";
    // Checked before the test root is set up. Without root the row is printed as skipped and the
    // exit status is 0, so an unprivileged run does not count as a failure.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: needs root\n", what);
        svxbench::printRow(what, "-", reference, "skipped", "-");
        return 0;
    }
    svx::platform::ScopedTestRoot root;
    if (!markThisProgramAsTheStandIn(root.path())) {
        return 1;
    }
    // Declared before the service, whose handler holds a reference to it; locals are destroyed in
    // reverse order, so the server outlives the service.
    containers::KqmKernelUpcallServer server(containers::KqmClientConnection::sharedClientConnection());
    // Installed as the installer registers an application: its data container's class and its
    // groups in the code-signing map (without them every upcall logs the class it falls back to).
    using svx::platform::Value;
    // The same two groups that requestItems packs, registered under the identifier it packs.
    const Value::Dict installed = {
        {containers::kKqmCodeSigningEntitlementsKey,
         Value(Value::Dict{{containers::kKqmEntitlementApplicationGroups,
                            Value(Value::Array{Value("group.a.bench"), Value("group.b.bench")})}})}};
    if (containers::KqmCodeSigningMapping::sharedInstance().processCodeSigningInfo(
            installed, std::string("com.example.bench"),
            Value::Dict{{containers::kKqmCodeSigningOptionDataContainerClass,
                         Value(containers::kKqmContainerClassApplicationData)}}) != containers::kKqmSuccess) {
        std::fprintf(stderr, "%s: could not register the application\n", what);
        return 1;
    }
    auto queue = svx::platform::Queue::createSerial("com.orvale.kestrind.upcall.bench");
    auto service =
        KernelUpcall::checkIn(containers::kKqmUpcallServiceName, *queue, containers::kKqmUpcallRequestSize,
                              [&server](KernelMessage& request) {
                                  KernelMessage reply;
                                  // Fills in the reply in place. The handler then returns it
                                  // whatever the outcome, so a failure reaches the client as a
                                  // reply that the complex bit test rejects.
                                  server.demux_server(request, reply);
                                  return std::optional<KernelMessage>(std::move(reply));
                              });
    // Connects after the check-in, since the name needs a service behind it.
    auto socket = KernelUpcall::connect(containers::kKqmUpcallServiceName);
    if (!service || !socket) {
        return 1;
    }
    const std::vector<std::uint8_t> items = requestItems();
    // Built from the size of these items, so message and items must be sent together. Both are
    // reused unchanged for every call on either side.
    const KernelMessage message =
        containers::KqmUpcallRequestMessage(static_cast<std::uint32_t>(items.size()));
    // The first call makes the containers; the rest find them.
    if (!KernelUpcall::writeFrame(socket->get(), message.bytes, items).ok()) {
        return 1;
    }
    auto first = KernelUpcall::readFrame(socket->get(), 10);
    if (!first || (first->word(0) & containers::kKqmUpcallComplexBit) == 0) {
        std::fprintf(stderr, "%s: the first upcall failed\n", what);
        return 1;
    }
    // Kept for the echo thread, so the reference sends back as many bytes as this real reply. The
    // thread dereferences its outOfLine without a test and relies on the reply carrying such data.
    const KernelMessage reply = *first;

    // The reference: the same frames through a socket pair, answered by a thread with the reply.
    int pair[2];
    // The timed calls use pair[0]; the echo thread answers on pair[1].
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 1;
    }
    std::thread echo([&] {
        for (;;) {
            std::uint8_t header[8];
            std::vector<std::uint8_t> body;
            std::size_t need = sizeof header;
            std::size_t got = 0;
            // A stream socket may hand over fewer bytes than asked for, so this repeats until the
            // 8 header bytes are in. A result of 0 means the other end was shut down and ends the
            // thread.
            while (got < need) {
                const ssize_t n = ::recv(pair[1], header + got, need - got, 0);
                if (n <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            // Decodes a little-endian word: 10 27 00 00 is 0x2710, or 10,000. Widening before the
            // shift keeps a high top byte out of the sign bit of an int.
            auto word = [&header](int at) {
                return static_cast<std::size_t>(header[at]) | static_cast<std::size_t>(header[at + 1]) << 8 |
                       static_cast<std::size_t>(header[at + 2]) << 16 |
                       static_cast<std::size_t>(header[at + 3]) << 24;
            };
            // The header holds the lengths of the frame's two parts. They are read as one run,
            // since the contents are not looked at, just taken off the stream so that the next
            // header lines up.
            const std::size_t length = word(0) + word(4);
            // Bounds the length before the allocation below.
            if (length > 2 * svx::platform::kKernelUpcallMaxOutOfLineSize) {
                return;
            }
            body.resize(length);
            // With a length of zero the loop is skipped. A recv of zero bytes would return 0 and
            // be mistaken for the end of the stream.
            for (got = 0; got < length;) {
                const ssize_t n = ::recv(pair[1], body.data() + got, length - got, 0);
                if (n <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            if (!KernelUpcall::writeFrame(pair[1], reply.bytes, *reply.outOfLine).ok()) {
                return;
            }
        }
    });
    // Both sides run through calls() with the same message and items, so they differ just in who
    // answers.
    svxbench::run({what, reference, [&] { return calls(socket->get(), message, items); },
                   [&] { return calls(pair[0], message, items); }});
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown above makes the thread's recv return 0; without it this join would wait
    // forever. The descriptors are closed after the join, when the thread no longer uses them.
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    (*service)->cancel();
    return 0;
}
