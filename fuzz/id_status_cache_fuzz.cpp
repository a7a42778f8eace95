// The identity-status cache is read back from a preferences file that anything with the user's
// rights may have written: the bytes as a property list stand for the stored domain. Whatever it
// holds, loading, reading, requesting, clearing and writing it back may not crash, and what could
// not be read stays in the domain.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/identity/id_status_query_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace {

using namespace svx;
using platform::Value;

struct World {
    World() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        platform::Preferences::setSharedForTesting(preferences);
    }
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
};

World& world() {
    static World* instance = new World();
    return *instance;
}

SVXIDStatusQueryController::Collaborators collaborators() {
    SVXIDStatusQueryController::Collaborators c;
    // Each query ends at once with every URI valid, so the answers go through the cache update too.
    c.startQueryForURIs = [](const std::vector<std::string>& uris, const Value::Data&,
                             const std::string& fromURI, const std::string& service, bool, bool,
                             SVXIDStatusQueryController::QueryCompletion completion) {
        if (uris.empty())
            return false;
        SVXIDStatusQueryController::QueryResults results;
        for (const auto& uri : uris)
            results[uri] = true;
        completion(fromURI, results, service, true, std::nullopt, false);
        return true;
    };
    c.addQueryCompletionBlock = [](SVXIDStatusQueryController::QueryCompletion, const std::string&) {};
    c.removeQueryCompletionBlock = [](const std::string&) {};
    c.addPurgeClientDataBlock = [](SVXIDStatusQueryController::PurgeClientDataBlock, const std::string&) {};
    c.removePurgeClientDataBlock = [](const std::string&) {};
    c.timeToCacheURI = [](const std::string&, const std::string&, const std::string&, SVXIDStatus) {
        return 60.0;
    };
    c.timeToCacheResultsForIDStatus = [](SVXIDStatus, const std::string&) { return 60.0; };
    c.noteQueryRequestForService = [](const std::string&, const std::string&) {};
    c.serverBag = world().bag;
    c.makeRemoteCredential = [] { return std::shared_ptr<platform::RemoteCredential>(); };
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    auto decoded = platform::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded || !decoded->asDict())
        return 0;
    const Value::Dict& stored = *decoded->asDict();
    auto& preferences = platform::Preferences::shared();
    (void)preferences.setMultiple({}, preferences.copyKeyList(kSVXIDStatusCacheDomain),
                                  kSVXIDStatusCacheDomain);
    if (!preferences.setMultiple(stored, {}, kSVXIDStatusCacheDomain))
        return 0;

    SVXIDStatusQueryController controller(collaborators());
    std::vector<std::string> services;
    for (const auto& [key, value] : stored) {
        services.push_back(key);
        if (const auto* uris = value.asDict()) {
            std::vector<std::string> ids;
            for (const auto& [uri, entry] : *uris) {
                ids.push_back(uri);
                (void)controller.cachedIDStatusForID(uri, "mailto:me@example.com", key);
                if (ids.size() >= 8)
                    break;
            }
            controller.requestIDStatusForIDs(ids, {1}, "mailto:me@example.com", key, true, true, nullptr);
        }
        (void)controller.currentCacheForService(key);
        if (services.size() >= 8)
            break;
    }
    (void)controller.currentCache();
    controller.flushIfLoaded();
    // A stored value of the wrong shape is never replaced by a write.
    for (const auto& [key, value] : stored) {
        if (key != kSVXIDStatusCacheVersionKey && !value.asDict() &&
            !(preferences.copyValue(key, kSVXIDStatusCacheDomain) == value))
            __builtin_trap();
    }
    controller.clearCache();
    w.dispatcher.runUntilIdle();
    return 0;
}
