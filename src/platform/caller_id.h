// Which of a user's IDs a message goes out from, and whether two IDs name the same person.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx::platform {

// The sender ID among the account's IDs (all without their scheme prefix): the preferred ID when
// it is equivalent to one of the aliases, or when there are no aliases to hold it to; else the
// handle when the service registers by handle; else the first phone-number alias when phone
// numbers are preferred; else the first alias; else the handle; else none. Empty strings count as
// absent.
std::optional<std::string> SVXCopyCallerID(const std::optional<std::string>& preferredID,
                                           const std::vector<std::string>& aliases,
                                           const std::optional<std::string>& handle, bool registersByHandle,
                                           bool prefersPhoneNumbers);

// Whether the service prefers phone numbers as its sender ID. This platform keeps no per-service
// preference: never.
bool SVXPrefersPhoneNumbersForServiceIdentifier(std::string_view serviceIdentifier);

// Whether two IDs name the same person: equal URI forms (an e-mail address as "mailto:", a phone
// number as "tel:") once phone formatting and letter case are set aside. An empty ID is no one's.
bool VroAreIDsEquivalent(std::string_view first, std::string_view second);

}  // namespace svx::platform
