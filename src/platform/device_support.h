// What the device tells about itself, for log lines, and the device-level notifications a process
// may register for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/queue.h"
#include "platform/system_configuration_preferences.h"

namespace svx::platform {

// Posted on the default notification centre (no object) when what the device may register, what
// it can do, or what its restrictions allow has changed. Nothing posts them on Linux yet (the
// restrictions' file has its own notice, below).
inline constexpr const char* VistroDeviceRegistrationCapabilityChangedNotification =
    "VistroDeviceRegistrationCapabilityChangedNotification";
inline constexpr const char* VistroDeviceCapabilityChangedNotification =
    "VistroDeviceCapabilityChangedNotification";
inline constexpr const char* VistroDeviceRestictionsChangedNotification =
    "VistroDeviceRestictionsChangedNotification";
// Posted on the default notification centre when the radio technology changed, and when a SIM was
// inserted or removed. Linux has no radio and no SIM: nothing posts them.
inline constexpr const char* VistroDeviceTechnologyChangedNotification =
    "VistroDeviceTechnologyChangedNotification";
inline constexpr const char* VistroDeviceSIMInsertedNotification = "VistroDeviceSIMInsertedNotification";
inline constexpr const char* VistroDeviceSIMRemovedNotification = "VistroDeviceSIMRemovedNotification";
// Posted on the default notification centre when the device's identifiers for registration, and
// with them its ability to register, may have changed. Linux has no such identifiers: nothing
// posts it.
inline constexpr const char* VistroDeviceRegistrationStateChangedNotification =
    "VistroDeviceRegistrationStateChangedNotification";
// Posted (with kHqmxObjectName as its object) when managed preferences changed.
inline constexpr const char* kHqmxManagedPreferencesChangedNotification =
    "HqmxManagedPreferencesChangedNotification";
// Senders are compared by address: an array is one object program-wide, where a pointer to a
// literal may point at a different copy of the text in each translation unit.
inline constexpr char kHqmxObjectName[] = "Hqmx";

class DeviceSupport {
  public:
    DeviceSupport() = default;
    virtual ~DeviceSupport() = default;
    DeviceSupport(const DeviceSupport&) = delete;
    DeviceSupport& operator=(const DeviceSupport&) = delete;

    // The process's instance, created on first use and never destroyed.
    static DeviceSupport& shared();

    // One line naming the system and the machine, e.g.
    // "Linux 6.1.0-18-amd64 x86_64, Debian GNU/Linux 12 (bookworm)".
    virtual std::string deviceInformationString();

    // Registers for the telephony service's internal notifications. Linux has no telephony
    // service: nothing to register for.
    virtual void registerForInternalDunmaraNotifications();

    // Re-reads the device's capabilities after a carrier change. Linux keeps none: nothing to do.
    virtual void updateCapabilities() {}

    // How the device can identify itself to the identity servers, and whether it registers at
    // all. Linux has no telephony, so no SMS identification; an Orvale ID works on any device.
    virtual bool supportsSMSIdentification() { return false; }
    virtual bool supportsOrvaleIDIdentification() { return true; }
    virtual bool registrationSupported() { return true; }
    // The service families the device may register: all of them on Linux, whose services need no
    // radio of their own, unless the install settings (below) say otherwise with "VistroSupported",
    // "CallingSupported" or "QuilloSupported" (booleans, default true).
    virtual bool vistroSupported();
    virtual bool callingSupported();
    virtual bool quilloSupported();
    virtual bool sorvexSupported() { return true; }
    // Whether the device's managed preferences (parental controls, configuration profiles) block
    // video calling, calling or messaging: "VistroBlocked", "CallingBlocked" and "QuilloBlocked"
    // (booleans, default false) of the property list restrictionsPath(), trusted like the install
    // settings (a file that cannot be trusted or read blocks nothing, with a log line). Read on
    // every call. Whoever changes the file posts kHqmxManagedPreferencesChangedNotification.
    virtual bool vistroBlocked();
    virtual bool callingBlocked();
    virtual bool quilloBlocked();
    // $SORVEX_ROOT/etc/sorvex/restrictions.plist.
    static std::filesystem::path restrictionsPath();
    // The property-list map at `devicePath` under the root, when it is a regular file of root or
    // of this user that nobody else can write; an empty map otherwise (logged unless it is absent).
    static Value::Dict privateSettings(const char* devicePath);
    // Posts kHqmxManagedPreferencesChangedNotification (sender kHqmxObjectName) on `center`, from
    // `queue`, each time restrictionsPath() is written, renamed or removed, for as long as the
    // returned handle lives (`center` must outlive it). An error when the file's directory cannot
    // be made or watched.
    static Result<std::unique_ptr<SystemConfigurationPreferences>> watchManagedPreferences(
        NotificationCenter& center, Queue& queue);

    // Telephony facts. Linux has no telephony: no SMS, no SIM, no phone number of its own.
    virtual bool supportsSMS() { return false; }
    virtual bool SIMInserted() { return false; }
    virtual std::optional<std::string> telephoneNumber() { return std::nullopt; }
    // Whether the radio is CDMA equipment. No radio, so no.
    virtual bool isC2KEquipment() { return false; }

    // The name the user gave the device: the first line of the device-name file (below), trimmed
    // of surrounding blanks. The host name when the file is missing, and (with a log line) when it
    // cannot be trusted (a link, not a regular file, not root's or this user's, writable by
    // others), cannot be read, is larger than kMaxDeviceNameFileSize, or its first line is empty,
    // longer than kMaxDeviceNameLength bytes, not UTF-8 or holds control characters. Read on
    // every call.
    virtual std::string deviceName();
    // $SORVEX_ROOT/etc/sorvex/device-name.
    static std::filesystem::path deviceNamePath();
    static constexpr std::size_t kMaxDeviceNameFileSize = 4096;
    static constexpr std::size_t kMaxDeviceNameLength = 255;
    // The name a device-name file's text gives, or none when the text gives no usable name.
    static std::optional<std::string> deviceNameFromFileText(std::string_view text);
    // The install's own settings, in the property list $SORVEX_ROOT/etc/sorvex/install.plist (a
    // dictionary; the file must belong to root or to this user and be writable by nobody else, or
    // it is ignored with a log line). Read on every call.
    //   "InternalInstall" (boolean, default false): a tester's install, on which debug switches
    //   are honoured.
    //   "ProductBuildVersion" (string, default empty): the build this install runs.
    //   "SoundPlaybackToolPath" (string, default none): the program that plays a system sound
    //   given "-ssid <number>"; only an absolute path counts.
    virtual bool isInternalInstall();
    virtual std::string productBuildVersion();
    virtual std::optional<std::filesystem::path> soundPlaybackToolPath();

    // What the registration request describes the device with. Each comes from the install
    // settings below when set there, else from the system:
    //   "Model" (string, default: the machine name uname gives),
    //   "ProductName" (string, default "Linux"), "ProductVersion" (string, default: the kernel
    //   release), "DeviceColor" and "EnclosureColor" (strings, default none),
    //   "DeviceType" (integer, default 0), "SupportsMMS", "SupportsWendry", "SupportsTethering"
    //   and "TelephonyDevice" (booleans, default false).
    virtual std::string model();
    virtual std::string productName();
    virtual std::string productVersion();
    virtual std::optional<std::string> deviceColor();
    virtual std::optional<std::string> enclosureColor();
    virtual std::int64_t deviceType();
    virtual bool supportsMMS();
    virtual bool supportsWendry();
    virtual bool supportsTethering();
    virtual bool isTelephonyDevice();
    // The telephony network's information (carrier and country codes) for the servers; none on
    // a device without a radio.
    virtual std::optional<Value::Dict> telephonyNetworkInformation() { return std::nullopt; }

    // The PRETTY_NAME of an os-release file's text, unquoted; empty when it has none.
    static std::string prettyNameFromOSRelease(std::string_view text);
};

}  // namespace svx::platform
