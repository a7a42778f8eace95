// The registration center's reading of a registration (or deregistration) reply: counts it,
// applies the overall result code to every sent record or matches the per-user results back to
// the records, stores what a success brings (certificate, dates, versions, URIs) and reports
// every outcome through the center's result notifications.
//
// The reply is outside input: a value of another kind than the layout expects counts as absent,
// and certificates and tokens reach log lines only as present.
//
// Main queue only, like the center.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class DeviceSupport;
class Preferences;
}  // namespace platform

class SVXOrvaleRegistration;
class SVXOrvaleSVXRegistrationCenter;
class SVXRegistrationMessage;

// In the registration settings domain (kSVXRegistrationDebugDomain), read on any install.
inline constexpr const char* kSVXOverrideRegistrationResponseCodeKey = "overrideRegistrationResponseCode";
inline constexpr const char* kSVXRegisterCodeOverrideKey = "registerCodeOverride";
inline constexpr const char* kSVXRestoredFromBackupKey = "restoredFromBackup";

// The keys of a failed registration's alert, as the server sends it and as the failure
// information hands it on: its texts, and the action it offers (a button and the address it opens).
inline constexpr const char* kSVXRegistrationFailedAlertTitleKey = "title";
inline constexpr const char* kSVXRegistrationFailedAlertMessageKey = "body";
inline constexpr const char* kSVXRegistrationFailedAlertButtonKey = "button";
inline constexpr const char* kSVXRegistrationFailedActionInfoKey = "action";
inline constexpr const char* kSVXRegistrationFailedActionButtonKey = "button";
inline constexpr const char* kSVXRegistrationFailedActionURLKey = "url";

// The sample alert a tester's override to code 5092 puts in place of the server's.
inline constexpr const char* kSVXSampleUnsupportedAlertTitle =
    "Your account cannot be used to set up messaging at this time.";
inline constexpr const char* kSVXSampleUnsupportedAlertBody =
    "Please contact support and give them this customer code: 5092-SAMPLE.";
inline constexpr const char* kSVXSampleUnsupportedAlertURL = "https://support.orvale.example/messaging";

// The push environment a record is registered in while the push service names none.
inline constexpr const char* kSVXDefaultPushEnvironmentName = "production";

// The heartbeat interval used while no heartbeat center answers: 30 days.
inline constexpr double kSVXDefaultRegistrationHBI = SVXOrvaleHeartbeatCenter::kDefaultRegistrationHBI;

// What the reply reading calls out to. Each none or empty: the process's own.
struct SVXRegistrationReplyCollaborators {
    // The override settings, "restoredFromBackup" and the debug switches.
    platform::Preferences* preferences = nullptr;
    // Device name, SMS identification, internal install (debug switches).
    platform::DeviceSupport* deviceSupport = nullptr;
    // The key manager's didRegisterIdentity.
    std::function<void()> didRegisterIdentity;
    // The heartbeat center's interval and its recompute; empty: 30 days, and nothing.
    std::function<double()> registrationHBI;
    std::function<void()> updateHeartbeat;
    // The registration controller's registerInfo.
    std::function<void(const std::shared_ptr<SVXOrvaleRegistration>&)> registerInfo;
    // The push environment name; empty: kSVXDefaultPushEnvironmentName.
    std::function<std::optional<std::string>()> pushEnvironmentName;
    // Whether the device is CDMA equipment; empty: false (no telephony here).
    std::function<bool()> isC2KEquipment;
};

// One reply, as the request's completion hands it over.
struct SVXRegistrationReply {
    std::shared_ptr<SVXRegistrationMessage> message;
    // None for the hard deregistration.
    std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>> sentRegistrations;
    std::string descriptionString;  // "registration", "deregistration", "hard deregister"
    std::optional<std::string> actionID;
    std::optional<platform::Error> deliveredWithError;
    std::int32_t resultCode = 0;
    std::optional<platform::Value::Dict> resultDictionary;
};

class SVXRegistrationReplyProcessing {
  public:
    using Collaborators = SVXRegistrationReplyCollaborators;

    explicit SVXRegistrationReplyProcessing(Collaborators collaborators = {})
        : m_collaborators(std::move(collaborators)) {}

    // Handles the reply for `center` and ends by asking it for a dequeue pass.
    void processRegistrationMessage(SVXOrvaleSVXRegistrationCenter& center,
                                    const SVXRegistrationReply& reply);

  private:
    platform::Preferences& preferences() const;
    platform::DeviceSupport& device() const;
    // The result code after the tester's override; may replace the request's alert.
    std::int32_t overriddenResultCode(const SVXRegistrationReply& reply);
    void failAll(SVXOrvaleSVXRegistrationCenter& center, const SVXRegistrationReply& reply,
                 const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& records, std::int32_t resultCode);
    void readServices(SVXOrvaleSVXRegistrationCenter& center, const SVXRegistrationReply& reply,
                      const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& records,
                      std::int32_t resultCode);

    Collaborators m_collaborators;
    // Read on the first reply the center gets; the switch is not meant to flip at run time.
    std::optional<bool> m_overrideResponseCode;
};

}  // namespace svx
