// The replay of stored incoming messages: at start-up, at the first unlock and from the push
// intake's storage timer. Local messages go through the local road, remote ones (ordered by their
// "e" value) through the remote road; what is not processed stays stored. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/value.h"

namespace svx {

class SVXDIncomingMessage;
class SVXDService;
class SVXDaemonIncomingLocalMessages;

struct SVXDStoredIncomingReplayCollaborators {
    // The stored incoming messages of a transport (1 the local link, 2 push). Waits.
    std::function<std::vector<std::shared_ptr<SVXDIncomingMessage>>(std::uint32_t limit,
                                                                    std::uint8_t transport)>
        incomingMessagesUpToLimit;
    std::function<std::shared_ptr<SVXDService>(std::string_view pushTopic)> serviceWithPushTopic;
    std::function<bool()> isUnderFirstDataProtectionLock;
    // One stored push message through the remote road, with its storage GUID.
    std::function<void(const platform::Value::Dict& message, const std::optional<std::string>& topic,
                       const std::string& fromID, const std::optional<std::string>& storedGUID)>
        processIncomingRemoteMessage;
    std::function<void()> processStoredIncomingLocalMessages;

    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(SVXDStoredIncomingReplayCollaborators, incomingMessagesUpToLimit),
        SVX_NAMED_FIELD(SVXDStoredIncomingReplayCollaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(SVXDStoredIncomingReplayCollaborators, isUnderFirstDataProtectionLock),
        SVX_NAMED_FIELD(SVXDStoredIncomingReplayCollaborators, processIncomingRemoteMessage),
        SVX_NAMED_FIELD(SVXDStoredIncomingReplayCollaborators, processStoredIncomingLocalMessages),
    };
    template <class Visitor>
    static void forEachHook(const SVXDStoredIncomingReplayCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
};
static_assert(std::tuple_size_v<decltype(SVXDStoredIncomingReplayCollaborators::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDStoredIncomingReplayCollaborators>);

class SVXDaemonStoredIncomingReplay {
  public:
    explicit SVXDaemonStoredIncomingReplay(SVXDStoredIncomingReplayCollaborators collaborators)
        : m_collaborators(std::move(collaborators)) {}
    SVXDaemonStoredIncomingReplay(const SVXDaemonStoredIncomingReplay&) = delete;
    SVXDaemonStoredIncomingReplay& operator=(const SVXDaemonStoredIncomingReplay&) = delete;

    // Over `localRoad` and the stores its collaborators reach.
    static SVXDStoredIncomingReplayCollaborators collaboratorsFor(SVXDaemonIncomingLocalMessages& localRoad);
    // The shared message handler's replay.
    static SVXDaemonStoredIncomingReplay& sharedInstance();

    // The local ones, then every remote one.
    void processStoredIncomingMessages();
    // With `guids`, only the stored remote messages named there.
    void processStoredIncomingRemoteMessagesWithGUIDs(const std::optional<std::set<std::string>>& guids);

    // Ascending by "e"; messages with an "e" before those without, which keep their order.
    static void sortByEnqueueValue(std::vector<std::shared_ptr<SVXDIncomingMessage>>& messages);
    // What the remote road kept with a stored row of its first decryption (none when nothing was
    // kept); trusted because rows come from the store, which writes that entry only for the road.
    static std::optional<platform::Value::Dict> openedResultOf(const platform::Value::Dict& storedMessage);

  private:
    const SVXDStoredIncomingReplayCollaborators m_collaborators;
};

}  // namespace svx
