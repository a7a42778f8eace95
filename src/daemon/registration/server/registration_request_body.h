// The body of the registration request: one entry per service, with its capabilities, its
// sub-services and one user entry per account or phone number, plus the device's description and
// private device data. The builder is pure over the values it is given, so a test can fix them;
// `SVXMakeRegistrationRequestBuilder` reads the process's values and plugs it into the center.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/client_data_keys.h"
#include "platform/device_properties.h"
#include "platform/message_constants.h"
#include "platform/power_log.h"
#include "platform/push_identity.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXRegistrationMessage;

// Keys of the private device data map (platform/device_properties.h).
using platform::SVXPrivateDeviceDataColor;
using platform::SVXPrivateDeviceDataEnclosureColor;
using platform::SVXPrivateDeviceDataProductBuildVersion;
using platform::SVXPrivateDeviceDataProductName;
using platform::SVXPrivateDeviceDataProductVersion;
using platform::SVXPrivateDeviceDataRegistrationDate;
using platform::SVXPrivateDeviceDataSupportsMMSRelay;
using platform::SVXPrivateDeviceDataSupportsPhoneCalls;
using platform::SVXPrivateDeviceDataSupportsSMSRelay;
using platform::SVXPrivateDeviceDataSupportsTethering;
using platform::SVXPrivateDeviceDataSupportsWendry;
using platform::SVXPrivateDeviceDataUniqueID;
using platform::SVXPrivateDeviceDataVersion;

// Keys of a user's client data (platform/client_data_keys.h).
using platform::SVXIdentityClientInfoName;
using platform::SVXIdentityClientInfoVersion;
using platform::SVXRegistrationPropertyOptionallyReceiveTypingIndicator;
using platform::SVXRegistrationPropertyShowPeerErrors;
using platform::SVXRegistrationPropertySupportsInlineAttachments;
using platform::SVXRegistrationPropertySupportsKeepReceipts;
using platform::SVXRegistrationPropertySupportsLocationSharing;
using platform::SVXRegistrationPropertySupportsMediaV2;

// Version numbers the body announces: the platform's, so that what a reply stores in a record is
// what the next body compares it with.
inline constexpr std::int64_t kSVXIDProtocolVersion = platform::SVXIDProtocolVersionNumber;
inline constexpr std::int64_t kSVXPrivateDeviceDataVersion = platform::SVXPrivateDeviceDataVersionNumber;
inline constexpr std::int64_t kSVXInvitationProtocolVersion = platform::SVXInvitationProtocolVersionNumber;
inline constexpr std::int64_t kSVXQuilloProtocolVersion = platform::SVXQuilloProtocolVersionNumber;
inline constexpr std::int64_t kSVXZelkinProtocolVersion = platform::SVXZelkinProtocolVersionNumber;
inline constexpr std::int64_t kSVXIdentityVersion = platform::SVXIdentityVersionNumber;
inline constexpr std::uint64_t kSVXRegistrationFlags = 1;

// What the device says about itself, read once per request.
struct SVXRegistrationDeviceValues {
    std::string model;
    std::string productName;
    std::string productVersion;
    std::string productBuildVersion;
    std::string deviceName;
    std::optional<std::string> deviceColor;
    std::optional<std::string> enclosureColor;
    std::optional<std::string> deviceIdentifier;
    bool supportsSMS = false;
    bool supportsMMS = false;
    bool supportsWendry = false;
    bool supportsTethering = false;
    bool isTelephonyDevice = false;
    bool SIMInserted = false;
    bool requiresSIMInserted = false;
    std::int64_t deviceType = 0;
    // Seconds since the reference date.
    double now = 0;
};

// The key manager's share of the body.
struct SVXRegistrationKeyValues {
    std::optional<platform::Value::Data> publicData;
    std::optional<std::string> keyPairSignature;
    platform::Value::Data identityPrivateKey;
    platform::Value::Data identityPublicKey;
};

// The process's values: the device support, the mobile network, the current device and the key
// manager.
SVXRegistrationDeviceValues SVXRegistrationDefaultDeviceValues();
SVXRegistrationKeyValues SVXRegistrationDefaultKeyValues();

// "tel:" for a phone number, "mailto:" for an e-mail address; an ID that has a scheme stays.
std::string SVXURIFromID(std::string_view id);
// 0 for a phone-based ID, 1 for an e-mail (account) one, -1 for anything else.
int SVXIDTypeOfID(std::string_view id);

class SVXRegistrationRequestBody {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;
    using RegistrationList = std::vector<Registration>;

    struct Failure {
        Registration record;
        SVXRegistrationError error;
    };

    // A record is in exactly one of `sent`, `dropped` (no credentials or SIM: left out silently)
    // and `failed` (reported to the listeners).
    struct Result {
        platform::Value::Array services;
        RegistrationList sent;
        RegistrationList dropped;
        std::vector<Failure> failed;
        bool authenticated = false;
    };

    static platform::Value::Dict privateDeviceData(const SVXRegistrationDeviceValues& device);
    // Walks `records` in order; the records put into the body get the device name, and the one that
    // opens a service entry the current key pair signature.
    static Result build(const RegistrationList& records, const SVXRegistrationDeviceValues& device,
                        const SVXRegistrationKeyValues& keys);
    // Sets the body fields, the signing users and the push identity on `message`.
    static void fill(SVXRegistrationMessage& message, const Result& result,
                     const SVXRegistrationDeviceValues& device, const SVXRegistrationKeyValues& keys,
                     const std::optional<platform::PushIdentity>& pushIdentity,
                     const std::optional<platform::Value::Data>& pushToken,
                     std::string_view action = "register");
};

// Where the builder the center calls reads its values. Each none: the process's.
struct SVXRegistrationRequestSources {
    // The records the registration controller wants registered now; one request carries them all.
    std::function<std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>>()>
        registrationsToRegister;
    // The controller's active records; those that can no longer send leave the center's lists
    // before a request is built.
    std::function<std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>>()> activeRegistrations;
    std::function<SVXRegistrationDeviceValues()> deviceValues;
    std::function<SVXRegistrationKeyValues()> keys;
    std::function<std::optional<platform::PushIdentity>()> pushIdentity;
    // Takes the power event of each request that goes out; none: the power log's entry point,
    // looked up once per process (absent on most devices, and then nothing is reported).
    platform::PowerLog::LogRegisteredEvent powerEvent;
};

// The power event of a request that goes out: agent 13, this name, {"action": action}.
inline constexpr std::int32_t kSVXRegistrationPowerLogAgent = 13;
inline constexpr const char* kSVXRegistrationPowerLogEvent = "SorvexRegistration";

// The request builder of the registration center: the center's records, then those the
// controller wants registered that equal none of them. Fails or drops the records that cannot go
// (they leave the center's lists), leaves the sent ones in the center's list, and gives no request
// when nothing is left to register and this is not a deregistration.
SVXOrvaleSVXRegistrationCenterRequestBuilder SVXMakeRegistrationRequestBuilder(
    SVXRegistrationRequestSources sources);

}  // namespace svx
