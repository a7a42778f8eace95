// The platform's message-protection and OTR calls by name, and the classes of optional frameworks
// (a class is bound as the accessor of its shared instance). Callers look a call up once and keep
// it; a name the table does not bind gives an empty function, which callers take as a missing
// library. The table is ours, built in: nothing is loaded at run time. Tests can leave a name
// unbound or bind it to a wrapper.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/obrelle.h"
#include "platform/otr_session.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kObrelleLibraryName = "Obrelle";
inline constexpr const char* kSecurityLibraryName = "Security";

inline constexpr const char* kObrPublicIdentityCreateFromDataSymbol = "ObrPublicIdentityCreateFromData";
inline constexpr const char* kObrSignAndProtectMessageSymbol = "ObrSignAndProtectMessage";
inline constexpr const char* kObrVerifyAndExposeMessageSymbol = "ObrVerifyAndExposeMessage";
inline constexpr const char* kObrCopyProtectedMsgHashSymbol = "ObrCopyProtectedMsgHash";
inline constexpr const char* kObrFullIdentityCreateOTRSessionWithWithFlagsSymbol =
    "ObrFullIdentityCreateOTRSessionWithWithFlags";
inline constexpr const char* kOTRSessionSignAndProtectMessageSymbol = "OTRSessionSignAndProtectMessage";
inline constexpr const char* kOTRSessionVerifyAndExposeMessageSymbol = "OTRSessionVerifyAndExposeMessage";

// The device-pairing registry, which says what pairing protocol this device speaks. Linux has no
// such framework: the table never binds it.
inline constexpr const char* kTuvoRegistryLibraryName = "TuvoRegistry";
inline constexpr const char* kTqrPairedDeviceRegistryClassName = "TqrPairedDeviceRegistry";

// The types the names are bound with; a lookup with another type finds nothing.
namespace weak_link {
using ObrPublicIdentityCreateFromData = Result<obrelle::PublicIdentityRef>(std::span<const std::uint8_t>);
using ObrSignAndProtectMessage = Result<Value::Data>(std::span<const std::uint8_t>,
                                                     const obrelle::FullIdentity&,
                                                     const obrelle::PublicIdentity&);
using ObrVerifyAndExposeMessage = Result<Value::Data>(std::span<const std::uint8_t>,
                                                      const obrelle::PublicIdentity&,
                                                      const obrelle::FullIdentity&);
using ObrCopyProtectedMsgHash = Result<Value::Data>(std::span<const std::uint8_t>,
                                                    const obrelle::FullIdentity&);
using ObrFullIdentityCreateOTRSessionWithWithFlags = Result<otr::SessionRef>(obrelle::FullIdentityRef,
                                                                             obrelle::PublicIdentityRef,
                                                                             std::uint32_t);
using OTRSessionSignAndProtectMessage = otr::OTRStatus(otr::Session&, std::span<const std::uint8_t>,
                                                       Value::Data&);
using OTRSessionVerifyAndExposeMessage = otr::OTRStatus(otr::Session&, std::span<const std::uint8_t>,
                                                        Value::Data&);
// What the registry's shared instance reports.
struct PairingCompatibilityVersions {
    std::uint32_t pairingCompatibilityVersion = 0;
    std::uint32_t minPairingCompatibilityVersion = 0;
    std::uint32_t maxPairingCompatibilityVersion = 0;
};
using TqrPairedDeviceRegistry = PairingCompatibilityVersions();
}  // namespace weak_link

// The entry of `symbol` in `library` as a std::function (held in the std::any), or an empty any.
std::any weakLinkFunction(std::string_view library, std::string_view symbol);

// The call named `symbol` in `library`, or an empty function when the table does not bind it with
// that type. (The string-constant lookup of the same name lives in platform/message_constants.h.)
template <class Signature>
std::function<Signature> YrxWeakLinkSymbol(std::string_view library, std::string_view symbol) {
    std::any entry = weakLinkFunction(library, symbol);
    if (auto* function = std::any_cast<std::function<Signature>>(&entry))
        return *function;
    return {};
}

// For tests: leaves one name unbound, or binds it to `function` (a std::function of the name's
// type); reset restores the built-in table. Callers that already looked a name up keep what they got.
void unbindWeakLinkFunctionForTesting(std::string_view library, std::string_view symbol);
void bindWeakLinkFunctionForTesting(std::string_view library, std::string_view symbol, std::any function);
void resetWeakLinkFunctionsForTesting();

}  // namespace svx::platform
