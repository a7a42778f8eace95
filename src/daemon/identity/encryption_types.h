// How a payload is protected, and what went wrong when protecting or opening it.
//
// The error values travel between devices (a receiver that cannot open a payload reports the value
// back to the sender), so they are the same numbers everywhere: never renumber them.
#pragma once

#include <cstdint>

#include "platform/message_constants.h"

namespace svx {

// The payload protection type and its name are the platform's: the name travels in peer messages.
using platform::SVXEncryptionType;
using platform::SVXEncryptionTypeNone;
using platform::SVXEncryptionTypeOTR;
using platform::SVXEncryptionTypePublicPrivate;
using platform::SVXEncryptionTypeStringFromEncryptionType;

enum SVXEncryptionErrorType : std::int32_t {
    SVXEncryptionErrorTypeNone = 0,
    SVXEncryptionErrorTypeOTRDecryptionFailed = 100,
    SVXEncryptionErrorTypeOTREncryptionFailed = 101,
    // 110, 300 and 301 are never set here; a peer may still report them.
    SVXEncryptionErrorTypeReserved110 = 110,
    // OTR decryption asked for on the asynchronous peer path, which cannot do it.
    SVXEncryptionErrorTypeOTRDecryptionUnsupported = 120,
    SVXEncryptionErrorTypePublicPrivateDecryptionFailed = 200,
    SVXEncryptionErrorTypePublicPrivateEncryptionFailed = 201,
    // The credential store's invalid-item-reference error during an encryption; also a synchronous
    // request that names no token, no OTR token and no device.
    SVXEncryptionErrorTypeInvalidItemReference = 250,
    SVXEncryptionErrorTypeReserved300 = 300,
    SVXEncryptionErrorTypeReserved301 = 301,
    // An incoming attachment whose fields did not allow its download.
    SVXEncryptionErrorTypeBadAttachmentField = 400,
    SVXEncryptionErrorTypeNothingToDecrypt = 500,
    SVXEncryptionErrorTypeEncryptionQueryFailed = 600,
    SVXEncryptionErrorTypeDecryptionQueryFailed = 601,
};

// The message log's code for an error value; 1, with a warning, for a value it has no code for.
std::int64_t MessageLogErrorTypeFromSVXEncryptionErrorType(std::int64_t errorType);
// The metrics code for an error value; a value without one (0 included) is returned as it is,
// with a warning.
std::int64_t QldErrorTypeFromSVXEncryptionErrorType(std::int64_t errorType);

}  // namespace svx
