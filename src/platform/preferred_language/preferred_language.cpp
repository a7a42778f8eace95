#include "platform/preferred_language.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace svx::platform {

namespace {

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

// Outer optional: whether a test replaced the answer; inner: the answer.
std::optional<std::optional<std::string>>& replacement() {
    static std::optional<std::optional<std::string>> value;
    return value;
}

bool namesNoLanguage(std::string_view locale) {
    return locale == "C" || locale == "POSIX" || locale.starts_with("C.") || locale.starts_with("C@");
}

// "en_GB.UTF-8@euro" -> "en-GB". Subtags are 1 to 8 letters or digits, the first 2 to 8 letters;
// anything else (a path, a stray character) is not a tag.
std::optional<std::string> tagFromLocaleName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name.size() > 35)
        return std::nullopt;
    std::string tag;
    std::size_t subtagLength = 0;
    bool first = true;
    for (const char c : name) {
        if (c == '_' || c == '-') {
            if (subtagLength == 0 || (first && subtagLength < 2))
                return std::nullopt;
            tag += '-';
            subtagLength = 0;
            first = false;
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalpha(u) || (!first && std::isdigit(u))) || ++subtagLength > 8)
            return std::nullopt;
        tag += c;
    }
    if (subtagLength == 0 || (first && subtagLength < 2))
        return std::nullopt;
    return tag;
}

}  // namespace

std::optional<std::string> YrxPreferredLanguageFromEnvironment(
    const std::function<const char*(const char* name)>& variable) {
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = variable(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (namesNoLanguage(locale))
        return std::nullopt;
    if (const char* list = variable("LANGUAGE"); list && *list) {
        const std::string_view entries = list;
        const std::string_view firstEntry = entries.substr(0, entries.find(':'));
        if (std::optional<std::string> tag = tagFromLocaleName(firstEntry))
            return tag;
    }
    if (locale.empty())
        return std::nullopt;
    return tagFromLocaleName(locale);
}

std::optional<std::string> YrxCurrentPreferredLanguage() {
    {
        std::lock_guard lock(overrideMutex());
        if (replacement())
            return *replacement();
    }
    return YrxPreferredLanguageFromEnvironment([](const char* name) { return std::getenv(name); });
}

void setPreferredLanguageForTesting(std::optional<std::string> language) {
    std::lock_guard lock(overrideMutex());
    replacement().emplace(std::move(language));
}

void clearPreferredLanguageForTesting() {
    std::lock_guard lock(overrideMutex());
    replacement().reset();
}

}  // namespace svx::platform

namespace svx::platform {

std::string YrxCurrentLocaleIdentifier() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "C";
}

}  // namespace svx::platform
