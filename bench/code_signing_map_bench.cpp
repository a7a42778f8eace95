// The installer's registration of one changed identifier (command 18 through its handler) in a
// code-signing map of 5,000 identifiers, beside a plain write, fsync and rename of the whole map's
// bytes: what a change cost while the map was rewritten whole. A change now appends one synced
// record of the entries it changes; the map is rewritten whole only once that log outgrows it,
// every few thousand changes of this size (beyond one run's rounds; a rewrite costs about the
// reference once, under a microsecond a change spread over them).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "comparison.h"
#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/command_handlers.h"
#include "containers/container_cache.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/property_lists.h"
#include "containers/group_manager.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/plist.h"
#include "platform/sandbox.h"
#include "platform/scoped_test_root.h"

namespace {

namespace containers = svx::containers;
using svx::platform::Value;
namespace Key = containers::KqmContainerManagerQLMMessage;

constexpr int kIdentifiers = 5000;
// Changes in one round; the default 7 rounds and the warm-up make 8 * 40 = 320, all to the same
// identifier.
constexpr int kChanges = 40;

// Two calls for the same identifier differ just in "Version", which is how ours() makes each
// request carry new information. The signing identity repeats every 17 identifiers: 0 and 17 both
// get "Developer 0".
Value::Dict information(int identifier, int version) {
    Value::Dict entitlements = {
        {containers::kKqmEntitlementApplicationGroups,
         Value(Value::Array{Value("group.com.example.shared"),
                            Value("group.com.example." + std::to_string(identifier))})},
        {"com.example.keychain-access-groups",
         Value(Value::Array{Value("com.example." + std::to_string(identifier))})},
        {"com.example.network", Value(true)},
    };
    return {{containers::kKqmCodeSigningEntitlementsKey, Value(std::move(entitlements))},
            {"Version", Value(version)},
            {"SigningIdentity", Value("Developer " + std::to_string(identifier % 17))}};
}

// The daemon's collaborators below a root of this run, on the process's real queues.
struct Daemon {
    svx::platform::ScopedTestRoot root;
    containers::KqmFileManager fileManager;
    containers::KqmGlobalConfiguration configuration{fileManager};
    containers::KqmContainerCache cache{configuration, fileManager};
    // The map and the groups are handed environment before it is constructed, and it holds their
    // addresses in turn, so their constructors must not use it yet. The lambda puts off the access
    // to own, built last, until it is called. The captured this and the stored addresses tie a
    // Daemon to its place in memory: it must not be copied or moved.
    containers::KqmCodeSigningMapping map{environment,
                                          [this]() -> containers::KqmClientConnection& { return own; }};
    containers::KqmGroupManager groups{environment,
                                       [this]() -> containers::KqmClientConnection& { return own; }};
    svx::platform::Sandbox sandbox;
    containers::KqmContainerEnvironment environment{&configuration,
                                                    &cache,
                                                    &fileManager,
                                                    &containers::KqmLocks::shared(),
                                                    &containers::KqmWhitelist::sharedWhitelist(),
                                                    &map,
                                                    &sandbox,
                                                    svx::platform::Queue::createSerial("deathrow"),
                                                    &groups};
    containers::KqmClientConnection own{environment, std::string("com.orvale.kestrind.internal"), true};
    // Matches the version the installed entries are stored with; ours() increments it before use,
    // so the first change carries 2.
    int version = 1;
};

// Built at the first call and kept for the rest of the process, so the map and the version carry
// over from round to round. Both sides call it before they start the clock, which keeps the
// storing of 5,000 entries out of the figures.
Daemon& daemon() {
    static Daemon* made = [] {
        auto* d = new Daemon;
        // The installed identifiers, stored as the daemon stores them, read at the first command.
        containers::KqmCodeSigningMapping::Mapping installed;
        for (int i = 0; i < kIdentifiers; ++i) {
            installed.emplace("com.example." + std::to_string(i),
                              std::make_shared<containers::KqmCodeSigningEntry>(information(i, 1), 2));
        }
        if (!containers::Kqm_writeToURL(containers::KqmCodeSigningMapping::serializedMapping(installed),
                                        d->map.mappingFileURL())) {
            std::fprintf(stderr, "could not store the map\n");
            std::exit(1);
        }
        return d;
    }();
    return *made;
}

std::optional<double> ours() {
    Daemon& d = daemon();
    containers::KqmClientConnection installer(d.environment, std::string("com.orvale.installer"), 0, true,
                                              std::nullopt);
    const double start = svxbench::now();
    for (int i = 0; i < kChanges; ++i) {
        // The request is built inside the timed loop, so its cost counts. Versions run on across
        // rounds, 2 to 41 in the warm-up and 42 to 81 in the next, so no request repeats an
        // earlier one.
        svx::platform::qlm::Message message(Value::Dict{
            {Key::CodeSigningInfo, Value(information(0, ++d.version))},
            {Key::Identifier, Value("com.example.0")},
            {Key::OptionsDictionary,
             Value(Value::Dict{{containers::kKqmCodeSigningOptionDataContainerClass, Value(2)}})}});
        svx::platform::qlm::Message reply;
        containers::KqmRequest request{message, reply, nullptr};
        // Starts at the value that the check below takes as success, so a handler that leaves it
        // alone passes.
        std::uint64_t result = 1;
        containers::KqmHandleSetCodeSigningInfo(request, installer, &result);
        if (result != 1) {
            std::fprintf(stderr, "command 18 answered %llu\n", static_cast<unsigned long long>(result));
            return std::nullopt;
        }
    }
    return (svxbench::now() - start) / kChanges;
}

std::optional<double> theirs() {
    Daemon& d = daemon();
    // Made once, in the reference's warm-up, which run() starts after ours() has succeeded; later
    // changes to the map do not alter these bytes. Reading and encoding stay outside the clock.
    static const std::vector<std::uint8_t> bytes = [&] {
        auto file = containers::KqmCodeSigningMapping::readCodeSigningMappingAtURL(d.map.mappingFileURL());
        return svx::platform::plist::encodeBinary(
                   Value(containers::KqmCodeSigningMapping::serializedMapping(*file)))
            .value();
    }();
    // A file of its own, so that the daemon's map is not replaced. The temporary file lies in the
    // same directory because rename() cannot cross file systems.
    const std::string target = (d.configuration.libraryDirectory() / "reference.plist").native();
    const std::string temporary = target + ".tmp";
    const double start = svxbench::now();
    for (int i = 0; i < kChanges; ++i) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The order matters: the bytes are synced before the rename gives them the final name. A
        // short write counts as a failure. The rename also frees the temporary name, so the next
        // pass creates a new file.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
            return std::nullopt;
        }
    }
    return (svxbench::now() - start) / kChanges;
}

}  // namespace

int main() {
    // The warm-up calls ours first, so the daemon and its stored map are made there.
    svxbench::run({"command 18 change in a 5,000-identifier code-signing map",
                   "write, fsync, rename of the bytes", ours, theirs});
    return 0;
}
