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

// The one form an e-mail login is compared and keyed by: without the white space around it and
// a "mailto:" prefix (any case), in lower case.
std::string YrxCanonicalFormForEmail(std::string_view email);

}  // namespace svx::platform
