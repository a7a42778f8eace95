// The message stores of the data-protection classes, made on first request when the device's
// features and lock state allow: only class D on a device without cross-device hand-over; class A
// not while the device is locked; classes A and C not before the first unlock after boot. A store
// once made is kept for the process, whatever the lock state does later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"

namespace svx::platform {
class SystemMonitor;
}

namespace svx {

class SVXDMessageStore;

class SVXDMessageStoreMap {
  public:
    struct Collaborators {
        // Whether the device has the cross-device hand-over feature; asked on every request.
        std::function<bool()> supportsWendry;
        // The lock state.
        platform::SystemMonitor* systemMonitor = nullptr;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, supportsWendry),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The device's own answer, from install.plist read once and again when it changed, and the
    // process's system monitor.
    static Collaborators sharedCollaborators();
    // `read`'s answer, asked again only when the entry at `file()` is another than at the last
    // read (platform::fileStamp; the path is asked on every call). Callable from any thread.
    static std::function<bool()> readAgainWhenChanged(std::function<std::filesystem::path()> file,
                                                      std::function<bool()> read);

    // Asks for the stores of class A, C and D, in that order: those the lock state allows exist
    // from then on.
    explicit SVXDMessageStoreMap(Collaborators collaborators);
    SVXDMessageStoreMap(const SVXDMessageStoreMap&) = delete;
    SVXDMessageStoreMap& operator=(const SVXDMessageStoreMap&) = delete;

    // The process's map, made on first use with sharedCollaborators() and never destroyed.
    static SVXDMessageStoreMap& sharedInstance();

    // The class's store, made on the first request that is allowed; none when refused. Two threads
    // asking for the same class get the same store.
    std::shared_ptr<SVXDMessageStore> getOrCreateMessageStoreForDataProtectionClass(
        std::uint32_t dataProtectionClass);
    // The stores made so far (a copy), ordered by their class string.
    std::vector<std::shared_ptr<SVXDMessageStore>> messageStores() const;

  private:
    const Collaborators m_collaborators;
    mutable std::mutex m_mutex;
    // By the class's text form; entries are added, never removed.
    std::map<std::string, std::shared_ptr<SVXDMessageStore>> m_messageStores;
};
static_assert(std::tuple_size_v<decltype(SVXDMessageStoreMap::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDMessageStoreMap::Collaborators>);

}  // namespace svx
