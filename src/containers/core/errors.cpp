#include "containers/core/errors.h"

#include <cstdlib>
#include <cstring>

#include "containers/core/logging.h"
#include "platform/crash_report.h"
#include "platform/device_support.h"
#include "platform/log.h"

namespace svx::containers {

using platform::Error;
using platform::Value;

Error CreateAndLogError(const char* functionName, std::int32_t sourceLine, std::string_view domain,
                        std::int32_t code, const Error* underlying, const Value::Dict* info, bool log,
                        std::optional<std::string> message) {
    Value::Dict userInfo = info ? *info : Value::Dict{};
    const char* function = functionName ? functionName : "";
    if (message) {
        userInfo[platform::kErrorDescriptionKey] = Value(*message);
        if (log) {
            const std::string line = underlying
                                         ? platform::format("%d: %@ (%@)", sourceLine, *message, *underlying)
                                         : platform::format("%d: %@", sourceLine, *message);
            platform::Log::write(platform::LogLevel::Error, function, line);
        }
    }
    if (underlying) {
        userInfo[platform::kErrorUnderlyingErrorKey] = underlying->toValue();
    }
    userInfo[KqmFunctionNameErrorKey] = Value(function);
    userInfo[KqmSourceFileLineErrorKey] = Value(static_cast<long long>(sourceLine));
    return Error(std::string(domain), code, std::move(userInfo));
}

Error CreatePOSIXError(const char* functionName, std::int32_t sourceLine, int errnum,
                       std::optional<std::string> message) {
    return CreateAndLogError(functionName, sourceLine, KqmPOSIXErrorDomain, errnum, nullptr, nullptr, false,
                             std::move(message));
}

std::uint64_t KqmResultCode(const Error* error) {
    if (!error) {
        return kKqmSuccess;
    }
    return static_cast<std::uint64_t>(error->code());
}

std::string KqmExceptionReportText(const std::exception& exception, const std::string& threadName,
                                   const std::string& stack) {
    return platform::CrashReport::exceptionReportText(exception, threadName, stack);
}

[[noreturn]] void KqmCrashOnException(const std::exception& exception) {
    platform::CrashReport::crashOnException("kestrind", exception);
}

Error KqmErrorForException(const char* functionName, std::int32_t sourceLine,
                           const std::exception& exception) {
    Error error = CreateAndLogError(functionName, sourceLine, KqmErrorDomain, kKqmErrorException, nullptr,
                                    nullptr, true,
                                    platform::format("Got exception: %@ : %@", std::string(exception.what()),
                                                     platform::CrashReport::currentBacktrace()));
    if (platform::DeviceSupport::shared().isInternalInstall()) {
        KqmCrashOnException(exception);
    }
    return error;
}

}  // namespace svx::containers
