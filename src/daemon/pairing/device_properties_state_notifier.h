// Publishes each paired device's state bits (nearby, connected) as the 64-bit state of a named
// system notification of its own, "<SVXDeviceStateTokenPrefix>-<unique ID>", posted only when the
// state changes, so that other processes read it without asking the daemon. Registered names are
// kept for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/brimmond.h"
#include "platform/device_properties.h"

namespace svx {

using platform::kSVXDeviceStatePropertiesIsConnected;
using platform::kSVXDeviceStatePropertiesIsNearby;
using platform::SVXDeviceStateTokenPrefix;

class SVXDevicePropertiesStateNotifier {
  public:
    struct Collaborators {
        // The active paired device's unique ID (the pairing manager's), or none.
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
        // Whether the local link's peer of the default paired device is connected, and nearby.
        std::function<bool()> defaultPeerIsConnected;
        std::function<bool()> defaultPeerIsNearby;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, pairedDeviceUniqueID),
        SVX_NAMED_FIELD(Collaborators, defaultPeerIsConnected),
        SVX_NAMED_FIELD(Collaborators, defaultPeerIsNearby),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The shared notifier's: the shared pairing manager's unique ID, and the local link's peer
    // state as the program sets it (setSharedPeerState) before the notifier's first use.
    static Collaborators sharedCollaborators();
    static void setSharedPeerState(std::function<bool()> defaultPeerIsConnected,
                                   std::function<bool()> defaultPeerIsNearby);

    SVXDevicePropertiesStateNotifier(platform::Brimmond& brimmond, Collaborators collaborators);
    SVXDevicePropertiesStateNotifier(const SVXDevicePropertiesStateNotifier&) = delete;
    SVXDevicePropertiesStateNotifier& operator=(const SVXDevicePropertiesStateNotifier&) = delete;

    // On the process's brimmond, made on first use.
    static SVXDevicePropertiesStateNotifier& sharedInstance();

    // Sets the bits of `property` to those of `state` for the device and publishes the result
    // when it changed. SVXDeviceDefaultPairedDeviceUniqueID stands for the active paired device.
    // A call without a unique ID is ignored with a warning.
    void setState(std::uint64_t state, std::uint64_t property, const std::string& deviceUniqueID);
    // Recomputes both bits: from the local link for the active paired device, 0 for any other.
    void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID);

  private:
    // The registered token of a name, letter case ignored; registers it when new.
    int tokenForName(const std::string& name);

    platform::Brimmond& m_brimmond;
    const Collaborators m_collaborators;
    std::mutex m_mutex;
    // Parallel: a registered name and its token.
    std::vector<std::string> m_notifyNames;
    std::vector<int> m_notifyTokens;
};
static_assert(std::tuple_size_v<decltype(SVXDevicePropertiesStateNotifier::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDevicePropertiesStateNotifier::Collaborators>);

}  // namespace svx
