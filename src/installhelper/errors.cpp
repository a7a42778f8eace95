#include "installhelper/errors.h"

#include "installhelper/logging.h"

namespace svx::installhelper {

using platform::Error;
using platform::Value;

platform::AqmLogHandle gLogHandle = nullptr;

Error PqiCreateError(const char* functionName, std::int32_t sourceLine, std::string_view domain,
                     std::int64_t code, std::string message) {
    Value::Dict userInfo;
    userInfo[platform::kErrorDescriptionKey] = Value(std::move(message));
    userInfo[PqiFunctionNameErrorKey] = Value(functionName ? functionName : "");
    userInfo[PqiSourceFileLineErrorKey] = Value(static_cast<long long>(sourceLine));
    return Error(std::string(domain), code, std::move(userInfo));
}

Error PqiCreateAndLogError(const char* functionName, std::int32_t sourceLine, std::string_view domain,
                           std::int64_t code, const Error* underlying, const Value::Dict* userInfo,
                           std::optional<std::string> message) {
    Value::Dict info = userInfo ? *userInfo : Value::Dict{};
    const char* function = functionName ? functionName : "";
    if (message) {
        if (underlying) {
            PQI_LOG_ERROR_IN(function, "%d: %@ (%@)", sourceLine, *message, *underlying);
        } else {
            PQI_LOG_ERROR_IN(function, "%d: %@", sourceLine, *message);
        }
        info[platform::kErrorDescriptionKey] = Value(std::move(*message));
    }
    if (underlying) {
        info[platform::kErrorUnderlyingErrorKey] = underlying->toValue();
    }
    info[PqiFunctionNameErrorKey] = Value(function);
    info[PqiSourceFileLineErrorKey] = Value(static_cast<long long>(sourceLine));
    return Error(std::string(domain), code, std::move(info));
}

}  // namespace svx::installhelper
