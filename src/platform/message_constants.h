// Constants of the identity-server and push messaging: protocol versions, error domains and codes,
// the push topics of the conference service, and the lookup of optional platform symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx::platform {

// The version of the identity protocol our requests speak (their "x-protocol-version" header).
inline constexpr std::int64_t SVXIDProtocolVersionNumber = 1;
// The account-profile protocol's version (header "x-protocol-version", push key "xp").
inline constexpr std::int64_t VroProfileVersionNumber = 2;
// The version the shared push delivery announces.
inline constexpr std::int64_t SVXQuilloProtocolVersionNumber = 9;
// The client protocol versions a registration records per service family: calling and video
// calling, and the services that are neither calling nor messaging; and the version of the
// message-protection identity the device registers.
inline constexpr std::int64_t SVXInvitationProtocolVersionNumber = 1;
inline constexpr std::int64_t SVXZelkinProtocolVersionNumber = 1;
inline constexpr std::int64_t SVXIdentityVersionNumber = 2;
// The version of the private device data a device sends about itself (to the identity servers and
// to its paired device).
inline constexpr std::int64_t SVXPrivateDeviceDataVersionNumber = 1;

// Errors that carry a server's result code as their code.
inline constexpr const char* kVroErrorDomain = "VroErrorDomain";

// Errors of the URL loading layer: what a transfer that never got a reply fails with. The codes
// are the loading layer's own (negative), as the error classifiers know them.
inline constexpr const char* kVroURLErrorDomain = "VroURLErrorDomain";
enum VroURLErrorCode : std::int64_t {
    kVroURLErrorUnknown = -1,
    kVroURLErrorCancelled = -999,
    kVroURLErrorBadURL = -1000,
    kVroURLErrorTimedOut = -1001,
    kVroURLErrorUnsupportedURL = -1002,
    kVroURLErrorCannotFindHost = -1003,
    kVroURLErrorCannotConnectToHost = -1004,
    kVroURLErrorNetworkConnectionLost = -1005,
    kVroURLErrorDNSLookupFailed = -1006,
    kVroURLErrorHTTPTooManyRedirects = -1007,
    kVroURLErrorResourceUnavailable = -1008,
    kVroURLErrorNotConnectedToInternet = -1009,
    kVroURLErrorBadServerResponse = -1011,
    kVroURLErrorDataLengthExceedsMaximum = -1103,
    kVroURLErrorSecureConnectionFailed = -1200,
    kVroURLErrorServerCertificateUntrusted = -1202,
    kVroURLErrorCannotLoadFromNetwork = -2000,
};
// Errors of the network stack below it (host resolution and sockets), and of the system calls.
inline constexpr const char* kVroNetworkStackErrorDomain = "VroNetworkStackErrorDomain";
inline constexpr const char* kVroPOSIXErrorDomain = "VroPOSIXErrorDomain";
// The remote URL connections of the two messaging foundations.
inline constexpr const char* YrxRemoteURLConnectionErrorDomain = "YrxRemoteURLConnectionErrorDomain";
inline constexpr const char* SVXRemoteURLConnectionErrorDomain = "SVXRemoteURLConnectionErrorDomain";

// Errors of the message deliveries themselves: a request that could not go out, or whose reply
// could not be read.
inline constexpr const char* kMessageDeliveryErrorDomain = "SVXMessageDeliveryErrorDomain";
enum MessageDeliveryErrorCode : std::int64_t {
    kMessageDeliveryErrorNoServer = 1,              // no URL for the request's bag key, or no push connection
    kMessageDeliveryErrorMissingPrerequisites = 2,  // hasRequiredKeys answered NO; info "missing"
    kMessageDeliveryErrorMissingRequiredKeys = 3,   // a required key is in neither body nor headers
    kMessageDeliveryErrorBadReply = 4,              // the reply did not decode to a map
    kMessageDeliveryErrorHTTPStatus = 5,            // the server answered with a status other than 2xx
    kMessageDeliveryErrorCannotEncode = 6,          // the body could not be encoded or signed
    kMessageDeliveryErrorNotSupported = 7,          // this delivery cannot carry the request
    kMessageDeliveryErrorBadStatus = 8,             // the reply's "status" is not a whole number
};
// Info key of kMessageDeliveryErrorMissingPrerequisites and ...RequiredKeys: the list of what is
// missing. Info key of kMessageDeliveryErrorHTTPStatus: the status.
inline constexpr const char* kMessageDeliveryMissingKey = "missing";
inline constexpr const char* kMessageDeliveryHTTPStatusKey = "http-status";

// The result code a request that ended without a reply completes with when its error has code 0.
// A completion with result code 0 always means the server answered with status 0.
inline constexpr std::int64_t kVroResultCodeNoReply = -1;

// The push service's error domain, reached through YrxWeakLinkSymbol.
inline constexpr const char* kZrpFrameworkName = "OrvalePushService";
inline constexpr const char* kZrpErrorDomainSymbol = "ZrpErrorDomain";

// The body key under which a push-carried message carries its expiration, in whole seconds since
// 1 January 1970.
inline constexpr const char* SVXExpirationDateKey = "e";

// How a push-carried message's payload is protected, and the name it travels under (body key "E").
// The receiver takes a message without a name as unprotected.
enum SVXEncryptionType : std::int32_t {
    SVXEncryptionTypeOTR = 0,
    SVXEncryptionTypePublicPrivate = 1,
    SVXEncryptionTypeNone = 2,
};
inline constexpr const char* SVXEncryptionTypeStringFromEncryptionType(std::int32_t type) {
    switch (type) {
        case SVXEncryptionTypeOTR:
            return "otr";
        case SVXEncryptionTypePublicPrivate:
            return "pair";
        case SVXEncryptionTypeNone:
            return "none";
    }
    return "unknown";
}

// Keys of a message dictionary handed to the delivery controller (and of the map a receiving
// device reads from it): the command, the command a large message had before it became an
// attachment, the protected payload and its length, how it is protected, and for a protection
// error the failed message's UUID bytes and the reason.
inline constexpr const char* SVXCommandKey = "c";
inline constexpr const char* SVXOriginalCommandKey = "oc";
inline constexpr const char* SVXDataLengthKey = "dL";
inline constexpr const char* SVXPayloadKey = "P";
inline constexpr const char* SVXEncryptionTypeKey = "E";
inline constexpr const char* SVXFailedUUIDKey = "fU";
inline constexpr const char* SVXFailureReasonKey = "fR";

// Optional platform symbols: the value of a string constant of an optional framework, looked up by
// name; none when the framework or the symbol is missing.
std::optional<std::string> YrxWeakLinkSymbol(std::string_view framework, std::string_view symbol);
// Replaces the table of optional symbols (framework -> symbol -> value); none restores the
// platform's own. Callers that keep what they looked up (the classifiers do) see no change.
void setWeakLinkSymbolsForTesting(
    std::optional<std::map<std::string, std::map<std::string, std::string>>> symbols);

// What the conference settings give the requests that may travel over push: their topics, the last
// of which those requests use.
struct YrxConferenceSettings {
    std::vector<std::string> topics;
};
YrxConferenceSettings YrxGetConferenceSettings();
// The last topic of the conference settings (what the command-numbered requests set in init).
std::string YrxConferenceTopic();

// Keys of a message map that names a resource transfer: the file sent in place of a payload (on
// the receiving side, the file that arrived), and its metadata.
inline constexpr const char* SVXMessageResourceTransferURLKey = "SVXMessageResourceTransferURLKey";
inline constexpr const char* SVXMessageResourceTransferMetadataKey = "SVXMessageResourceTransferMetadataKey";

}  // namespace svx::platform
