// The peer records come from identity query replies, which the identity servers (or whoever sits
// between) control: the bytes as a binary property list, stored as the reply of each URI it names,
// then read back through every lookup. Nothing may crash, hang or read out of bounds, and the
// arrays of a record stay parallel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "daemon/identity/peer_id_manager.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/server_bag.h"

namespace {

using namespace svx;
using platform::Value;

// The one local URI for every store and lookup below; a lookup under another would not ask for
// what was stored.
constexpr const char* kFrom = "mailto:me@example.com";

// Holds the manager together with the in-memory objects it works on. The manager keeps pointers
// into this object and a lambda that captures this, so a World must stay at one address.
struct World {
    // The body runs after the members are built, so the level holds from the first input on.
    World() { platform::Log::setMinimumLevel(platform::LogLevel::Fault); }
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter notifications;
    platform::SystemMonitor monitor;
    // Declared last, so the members it refers to are constructed before it and destroyed after it.
    SVXPeerIDManager manager{SVXPeerIDManager::Collaborators{
        .preferences = [this]() -> platform::Preferences& { return preferences; },
        .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken = [] { return std::optional<Value::Data>(Value::Data{0x01}); },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
        .notificationCenter = &notifications,
        .systemMonitor = &monitor,
    }};
};

// The push tokens set the expected length: two tokens with one expiry date abort. The record must
// hold an array under all five keys, as the pointers are used directly.
void checkParallel(const Value::Dict& record) {
    const std::size_t count = record.at(kSVXPeerRecordPushTokensKey).asArray()->size();
    for (const char* key : {kSVXPeerRecordSessionTokensKey, kSVXPeerRecordDatesExpireKey,
                            kSVXPeerRecordDatesRefreshKey, kSVXPeerRecordClientDataKey})
        if (record.at(key).asArray()->size() != count)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the whole process, so its state outlives each run.
    static World* world = new World();
    const auto decoded = platform::plist::decodeBinary({data, size});
    // The top level must be a dictionary, since its keys serve as the URIs.
    if (!decoded || decoded->asDict() == nullptr)
        return 0;
    SVXPeerIDManager& manager = world->manager;
    // Otherwise records from an earlier input could answer the lookups, and a failure would not
    // depend on the current bytes alone.
    manager.clearCache();
    std::vector<std::string> uris;
    for (const auto& [uri, entry] : *decoded->asDict()) {
        uris.push_back(uri);
        // The manager gets the whole reply and the URI, not the entry.
        const bool stored = manager.setIdentityInfo(*decoded, uri, kFrom, "com.orvale.tesmor");
        const auto record = manager.copyPeerRecord(uri, kFrom, "com.orvale.tesmor");
        // Fails both ways: a store reported as done with no record to copy, or a refused one that
        // left a record.
        if (stored != record.has_value())
            std::abort();
        if (record)
            checkParallel(*record);
    }
    (void)manager.sessionTokensForURIs(uris, kFrom, "com.orvale.tesmor", std::nullopt, true);
    // A second pass, so these lookups run with the records of all the URIs in place.
    for (const auto& uri : uris) {
        for (const auto& token : manager.peerTokensForURI(uri, kFrom, "com.orvale.tesmor")) {
            (void)manager.shouldShowPeerErrorsFor(uri, token, kFrom, "com.orvale.tesmor");
            (void)manager.sessionTokenForURI(uri, token, kFrom, "com.orvale.tesmor", nullptr, nullptr,
                                             std::nullopt, false);
        }
        (void)manager.hasPeerTokensForURI(uri, kFrom, "com.orvale.tesmor");
        // Noted after this URI's lookups, so those of later URIs run on a manager that has already
        // taken this token.
        manager.notePeerToken({0x02}, uri, kFrom, "com.orvale.tesmor");
    }
    (void)manager.activeURIsFromURI(kFrom, "com.orvale.tesmor");
    return 0;
}
