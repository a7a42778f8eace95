// Error records of the container manager, the result codes clients see as "ReplyError", and the
// report of an exception that escaped an operation.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/value.h"

namespace svx::containers {

inline constexpr const char* KqmErrorDomain = "KqmErrorDomain";
inline constexpr const char* KqmFunctionNameErrorKey = "FunctionName";
inline constexpr const char* KqmSourceFileLineErrorKey = "SourceFileLine";
// Defined for clients; the daemon never sets it.
inline constexpr const char* KqmPathArgumentErrorKey = "PathArgument";
// Errors made from a failed system call: the errno value is the code.
inline constexpr const char* KqmPOSIXErrorDomain = platform::files::kFileErrorDomain;
// The platform's general error domain, for a property-list file that is not a dictionary (2048).
inline constexpr const char* KqmGeneralErrorDomain = "SVXGeneralErrorDomain";
inline constexpr std::int32_t KqmGeneralErrorPropertyListReadCorrupt = 2048;

// Result codes: 1 is success and never an error's code.
enum KqmErrorCode : std::int32_t {
    kKqmSuccess = 1,
    kKqmErrorMoveAsideFailed = 4,
    kKqmErrorTransientRemovalFailed = 5,
    kKqmErrorSubdirectoryCreationFailed = 6,
    kKqmErrorStagingCreationFailed = 7,
    kKqmErrorStagedMoveFailed = 8,
    kKqmErrorStagingRemovalFailed = 9,
    kKqmErrorInvalidPath = 10,
    kKqmErrorInvalidArguments = 11,
    kKqmErrorMetadataReadFailed = 12,
    kKqmErrorReplaceStagingFailed = 14,
    kKqmErrorReplaceMoveFailed = 15,
    kKqmErrorDeathrowDestroyFailed = 17,
    kKqmErrorCodeSigningWithoutIdentifier = 18,
    kKqmErrorNotFound = 21,
    kKqmErrorReplaceSelf = 22,
    kKqmErrorReplaceAcrossClasses = 23,
    kKqmErrorNoInfoValue = 24,
    kKqmErrorAlreadyExists = 27,
    kKqmErrorDeletionFailed = 28,
    kKqmErrorMetadataInvalid = 29,
    kKqmErrorReplaceJournalInvalidArguments = 33,
    kKqmErrorWriteFailed = 34,
    kKqmErrorReplaceJournalUnreadable = 35,
    kKqmErrorReplaceJournalRemovalFailed = 36,
    kKqmErrorInvalidValue = 38,
    kKqmErrorException = 40,
    kKqmErrorDeathrowMoveFailed = 41,
    kKqmErrorCacheRebuildFailed = 43,
    kKqmErrorCacheInconsistent = 44,
    kKqmErrorCacheAddFailed = 45,
    kKqmErrorCacheRemoveFailed = 46,
    kKqmErrorCacheInvalidArguments = 47,
    kKqmErrorDirectoryUUIDMoveFailed = 48,
    kKqmErrorNotEntitled = 55,
    kKqmErrorReplaceAcrossUsers = 56,
    kKqmErrorCodeSigningMapWriteFailed = 59,
    kKqmErrorCodeSigningMapArrayLengths = 60,
    kKqmErrorDeviceLocked = 61,
    kKqmErrorBundleOwnerChangeFailed = 62,
    kKqmErrorACLFailed = 63,
    kKqmErrorSharedItemMoveFailed = 64,
};

// A new error record: the message (when given) under the description key, the underlying error
// (when given) under the underlying-error key, the function's name and the line. With `log`, the
// message is logged at error level under the function's name: "<line>: <message>", followed by
// " (<underlying>)" when there is an underlying error.
platform::Error CreateAndLogError(const char* functionName, std::int32_t sourceLine, std::string_view domain,
                                  std::int32_t code, const platform::Error* underlying,
                                  const platform::Value::Dict* info, bool log,
                                  std::optional<std::string> message);
// An error of the POSIX domain for `errnum`, not logged.
platform::Error CreatePOSIXError(const char* functionName, std::int32_t sourceLine, int errnum,
                                 std::optional<std::string> message);

// The code a client sees for an outcome: 1 for success, the error's code otherwise.
std::uint64_t KqmResultCode(const platform::Error* error);
template <class T>
std::uint64_t KqmResultCode(const platform::Result<T>& result) {
    return result.ok() ? kKqmSuccess : KqmResultCode(&result.error());
}

// Reports an exception that escaped (its type, message, the thread's name, the calling thread's
// backtrace) to the crash reporter and ends the process. Of two threads reporting at once, the
// first one's text is kept.
[[noreturn]] void KqmCrashOnException(const std::exception& exception);
// The text KqmCrashOnException reports, for tests.
std::string KqmExceptionReportText(const std::exception& exception, const std::string& threadName,
                                   const std::string& stack);
// Error 40 "Got exception: %@ : %@" for an exception caught in an operation, logged; on an internal
// build it then ends the process through KqmCrashOnException.
platform::Error KqmErrorForException(const char* functionName, std::int32_t sourceLine,
                                     const std::exception& exception);

}  // namespace svx::containers

// Errors of KqmErrorDomain made where they are written (function and line), with a checked format.
#define KQM_ERROR(code, fmt, ...)                                                                     \
    ::svx::containers::CreateAndLogError(__func__, __LINE__, ::svx::containers::KqmErrorDomain, code, \
                                         nullptr, nullptr, true,                                      \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define KQM_ERROR_UNLOGGED(code, fmt, ...)                                                            \
    ::svx::containers::CreateAndLogError(__func__, __LINE__, ::svx::containers::KqmErrorDomain, code, \
                                         nullptr, nullptr, false,                                     \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define KQM_ERROR_WITH_UNDERLYING(code, underlying, fmt, ...)                                         \
    ::svx::containers::CreateAndLogError(__func__, __LINE__, ::svx::containers::KqmErrorDomain, code, \
                                         (underlying), nullptr, true,                                 \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define KQM_POSIX_ERROR(errnum, fmt, ...)                           \
    ::svx::containers::CreatePOSIXError(__func__, __LINE__, errnum, \
                                        ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define KQM_EXCEPTION_ERROR(exception) ::svx::containers::KqmErrorForException(__func__, __LINE__, exception)
