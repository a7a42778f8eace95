// The relay self-test of relay-test mode ("SVXRelayTestEnabled"), run by the daemon: once the
// device has a registered video-calling account, its relay link invites the remote party through
// an invitation session of the session controller (calling side), or the device just waits for
// the remote party's invitation (called side, see "SVXInvitationRole"). Main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/links/udp_relay_link.h"
#include "platform/aggregate_fields.h"

namespace svx {

namespace platform {
class Brimmond;
}
class SVXDSessionController;

class SVXRelayTestRunner {
  public:
    struct Collaborators {
        // The controller that keeps the test's invitation session; none: the shared one.
        SVXDSessionController* controller = nullptr;
        // The unique ID of the first registered account of the video-calling service.
        std::function<std::optional<std::string>()> firstRegisteredVideoAccount;
        // The link the test's session is carried by (the one invitation sessions get).
        std::function<std::shared_ptr<SVXUDPRelayLink>(const std::string& conferenceID)> makeRelayLink;
        // Where the availability of video calling is posted; none: the test is tried only once.
        platform::Brimmond* brimmond = nullptr;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, firstRegisteredVideoAccount),
        SVX_NAMED_FIELD(Collaborators, makeRelayLink),
        SVX_NAMED_FIELD(Collaborators, brimmond),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The daemon's: the account registry, the invitation sessions' relay links, the process's
    // notifications.
    static Collaborators sharedCollaborators();
    static SVXRelayTestRunner& sharedInstance();

    explicit SVXRelayTestRunner(Collaborators collaborators);
    ~SVXRelayTestRunner();
    SVXRelayTestRunner(const SVXRelayTestRunner&) = delete;
    SVXRelayTestRunner& operator=(const SVXRelayTestRunner&) = delete;

    // Only when the controller is in relay-test mode: tries the test now and again each time video
    // calling becomes available, until it has started.
    void start();
    // Ends the test's session, if it started.
    void stop();

    // What the link reaches of the controller.
    SVXUDPRelayLink::RelayTestHooks hooks() const;
    const std::shared_ptr<SVXUDPRelayLink>& link() const { return m_link; }

  private:
    SVXDSessionController& controller() const;
    void tryToStart();
    void stopObserving();

    Collaborators m_collaborators;
    std::shared_ptr<SVXUDPRelayLink> m_link;
    std::optional<int> m_availabilityToken;
    // Expires with the runner: an availability post queued before then finds it gone.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

}  // namespace svx
