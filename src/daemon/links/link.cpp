#include "daemon/links/link.h"

#include "platform/format.h"

namespace svx {

const char* SVXLinkStateLabel(std::uint32_t state) {
    static constexpr const char* kLabels[] = {"Not Ready", "Cant Conn", "Connectin", "Suspended",
                                              "Connected", "Discnting", " Discnted"};
    return state < std::size(kLabels) ? kLabels[state] : "UnexpectedState";
}

const char* SVXLinkSendResultLabel(std::uint32_t result) {
    static constexpr const char* kLabels[] = {
        "Success",          "BufferFull",   "RemoteDown",   "HostDown",          "MessageTooBig",
        "AlreadyConnected", "NotConnected", "NoSocket",     "SourceUnsupported", "InvalidParameter",
        "WrongDevice",      "UnknownError", "NotSupported", "SuccessWait",       "TryAgain"};
    return result < std::size(kLabels) ? kLabels[result] : "UnexpectedSendResult";
}

const char* SVXLinkTypeText(std::uint32_t type) {
    static constexpr const char* kTexts[] = {"None", "Tarrow", "InfraWifi", "Unknown"};
    return type < std::size(kTexts) ? kTexts[type] : "UnexpectedType";
}

std::string SVXLink::description() const {
    return platform::format("%s %p state %s", linkTypeString().c_str(), static_cast<const void*>(this),
                            SVXLinkStateLabel(state()));
}

}  // namespace svx
