// The address forms a user types: phone numbers with their formatting characters, e-mail
// addresses and other handles.
#pragma once

#include <string>
#include <string_view>

namespace svx::platform {

// Whether the address is a phone number: digits with an optional leading "+" and any of the usual
// formatting characters (space, "-", "(", ")", "."), optionally after a "tel:" prefix (any case),
// with at least one digit.
bool isPhoneNumberAddress(std::string_view address);

// A phone number without its formatting characters (a "tel:" prefix stays as written); any other
// address, an e-mail address or a URI of another kind, comes back unchanged.
std::string stripFormattingFromAddress(std::string_view address);

// A login ID as accounts keep it: without the white space around it, and a phone number without
// its formatting characters.
std::string YrxStripLoginID(std::string_view loginID);

// The kinds of identifier the identity servers tell apart. Only "none" and the Vqd ID have a
// fixed meaning for callers; the others only differ from both.
inline constexpr int kJqzIDTypeNone = 0;
inline constexpr int kJqzIDTypeEmail = 1;
inline constexpr int kJqzIDTypeVqdID = 2;
inline constexpr int kJqzIDTypePhoneNumber = 3;

// Whether the identifier is the account directory's own ID of a user: "D:" and more.
bool appearsToBeVqdID(std::string_view identifier);
// The kind of an identifier as written, with or without its URI prefix ("mailto:", "tel:"): a Vqd
// ID, an e-mail address (an "@" inside), a phone number (isPhoneNumberAddress), else none.
int JqzIDType(std::string_view identifier);
// The kind a login a user typed most likely is: the same rules on the login without the white
// space around it.
int JqzBestGuessJqzIDType(std::string_view login);

// Whether the string is an e-mail address: something on both sides of one "@", no white space,
// optionally after a "mailto:" prefix (any case).
bool YrxStringIsEmail(std::string_view string);
// Whether two e-mail addresses name the same mailbox: equal once the white space around them and a
// "mailto:" prefix are gone, letter case ignored. Anything that is not an e-mail address is the
// same as nothing.
bool YrxAreEmailsLogicallyTheSame(std::string_view first, std::string_view second);

// The canonical phone form that aliases are kept in: a "tel:" prefix and the formatting characters
// dropped, a leading "+" kept.
inline constexpr int kYrxPhoneFormatCanonical = 3;
// A phone number in the given form; any other string, or a form without rules of its own, comes
// back unchanged.
std::string YrxCanonicalizeFormattedString(std::string_view string, int format);
// The one form an e-mail login is compared and keyed by: without the white space around it and
// a "mailto:" prefix (any case), in lower case.
std::string YrxCanonicalFormForEmail(std::string_view email);

// The kinds of URI the identity directory is asked about, by scheme: "tel:" a phone number,
// "mailto:" an e-mail address, "urn:" a handle of another kind; any other URI is of no kind the
// directory knows (kYrxURIKindUnknown). Schemes are compared ignoring case.
inline constexpr int kYrxURIKindPhoneNumber = 0;
inline constexpr int kYrxURIKindEmail = 1;
inline constexpr int kYrxURIKindOther = 2;
inline constexpr int kYrxURIKindUnknown = -1;
int YrxURIKindForURI(std::string_view uri);
// The URI without its scheme ("tel:+15550100" gives "+15550100"); a string without a scheme of
// those kinds as given.
std::string YrxURIWithoutPrefix(std::string_view uri);
// Whether a phone number (formatting characters and a leading "+" allowed) is one of the short
// emergency numbers that must never be looked up.
bool YrxIsEmergencyNumber(std::string_view phoneNumber);

}  // namespace svx::platform
