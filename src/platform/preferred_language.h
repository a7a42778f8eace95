// The language the user prefers, as the identity servers want it in a registration ("en-US"):
// the language their replies and alerts are written in.
//
// Linux keeps it in the locale environment, read at each call so that a change is seen by the
// next request: the first entry of LANGUAGE, unless the locale (LC_ALL, LC_MESSAGES, LANG, the
// first one set) is "C" or "POSIX", which name no language; otherwise the locale itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace svx::platform {

// Posted on the default notification centre when the current locale changes. A Linux process
// takes its locale from its environment at start, so nothing posts it in production.
inline constexpr const char* kYrxCurrentLocaleDidChangeNotification = "SVXCurrentLocaleDidChangeNotification";

// The current locale's name: LC_ALL, LC_MESSAGES or LANG (the first one set), else "C".
std::string YrxCurrentLocaleIdentifier();

// The preferred language as a language tag ("en", "en-GB", "zh-Hant-TW"); none when the
// environment names no language, or names it in a form that is not a tag.
std::optional<std::string> YrxCurrentPreferredLanguage();

// The same reading over any environment (`variable` answers a variable's value, or null).
std::optional<std::string> YrxPreferredLanguageFromEnvironment(
    const std::function<const char*(const char* name)>& variable);

// Replaces what YrxCurrentPreferredLanguage() answers (none: no language) until
// clearPreferredLanguageForTesting().
void setPreferredLanguageForTesting(std::optional<std::string> language);
void clearPreferredLanguageForTesting();

}  // namespace svx::platform
