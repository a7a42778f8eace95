#include "daemon/registration/server/authentication_parameters.h"

#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

std::optional<std::string> SVXIDFromJqzIDType(const std::optional<std::string>& id, int kind) {
    if (!id || id->empty())
        return std::nullopt;
    const char* prefix = kind == kSVXTypedIDKindPhoneNumber ? "tel:"
                         : kind == kSVXTypedIDKindEmail     ? "mailto:"
                         : kind == kSVXTypedIDKindProfile   ? "P:"
                                                            : nullptr;
    if (!prefix)
        return std::nullopt;
    std::string plain = *id;
    for (const char* scheme : {"tel:", "mailto:", "P:"})
        if (plain.starts_with(scheme)) {
            plain.erase(0, std::char_traits<char>::length(scheme));
            break;
        }
    return prefix + plain;
}

Value::Dict SVXAuthenticationDictionaryFromParameters(bool isAccount,
                                                      const std::optional<std::string>& authenticationToken,
                                                      const std::optional<Value::Data>& pushToken) {
    Value::Dict info;
    if (authenticationToken) {
        if (isAccount) {
            info["auth-token"] = Value(*authenticationToken);
        } else if (auto bytes = platform::VroDataFromBase64String(*authenticationToken)) {
            info["signature"] = Value(std::move(*bytes));
        } else {
            info["signature"] = Value(Value::Data(authenticationToken->begin(), authenticationToken->end()));
        }
    }
    if (pushToken)
        info["push-token"] = Value(*pushToken);
    return info;
}

std::string SVXIDProtocolVersionString() {
    return std::to_string(platform::SVXIDProtocolVersionNumber);
}

bool SVXShouldUseSystemAuthentication() {
    return false;
}

}  // namespace svx
