#include "daemon/identity/encryption_types.h"

#include <optional>

#include "daemon/identity/encryption_warning.h"
#include "platform/format.h"

namespace svx {

namespace {

struct ErrorCodes {
    std::int32_t errorType;
    std::optional<std::int64_t> messageLog;
    std::optional<std::int64_t> metrics;
};

// One row per error value: its message-log code and its metrics code, where it has them.
constexpr ErrorCodes kErrorCodes[] = {
    {SVXEncryptionErrorTypeNone, 0, std::nullopt},
    {SVXEncryptionErrorTypeOTRDecryptionFailed, 29, 1},
    {SVXEncryptionErrorTypeOTREncryptionFailed, 28, 2},
    {SVXEncryptionErrorTypeReserved110, 39, 3},
    {SVXEncryptionErrorTypeOTRDecryptionUnsupported, std::nullopt, 4},
    {SVXEncryptionErrorTypePublicPrivateDecryptionFailed, 40, 5},
    {SVXEncryptionErrorTypePublicPrivateEncryptionFailed, 41, 6},
    {SVXEncryptionErrorTypeInvalidItemReference, std::nullopt, 7},
    {SVXEncryptionErrorTypeReserved300, 42, 8},
    {SVXEncryptionErrorTypeReserved301, 43, 9},
    {SVXEncryptionErrorTypeBadAttachmentField, std::nullopt, 10},
    {SVXEncryptionErrorTypeNothingToDecrypt, 47, 11},
    {SVXEncryptionErrorTypeEncryptionQueryFailed, 48, 12},
    {SVXEncryptionErrorTypeDecryptionQueryFailed, 49, 13},
};

const ErrorCodes* codesFor(std::int64_t errorType) {
    for (const ErrorCodes& row : kErrorCodes) {
        if (row.errorType == errorType) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

std::int64_t MessageLogErrorTypeFromSVXEncryptionErrorType(std::int64_t errorType) {
    if (const ErrorCodes* row = codesFor(errorType); row && row->messageLog) {
        return *row->messageLog;
    }
    SVXEncryptionWarn(
        platform::format("MessageLogErrorTypeFromSVXEncryptionErrorType unknown/unhandled error type: %ld",
                         static_cast<long>(errorType)));
    return 1;
}

std::int64_t QldErrorTypeFromSVXEncryptionErrorType(std::int64_t errorType) {
    if (const ErrorCodes* row = codesFor(errorType); row && row->metrics) {
        return *row->metrics;
    }
    SVXEncryptionWarn(platform::format("SVXEncryptionErrorType unknown/unhandled error type: %d",
                                       static_cast<int>(errorType)));
    return errorType;
}

}  // namespace svx
