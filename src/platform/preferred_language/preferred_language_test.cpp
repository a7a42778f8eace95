#include "platform/preferred_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace svx::platform {
namespace {

TEST(PreferredLanguageTest, TheLocaleEnvironmentGivesALanguageTagOrNone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nothing set", {}, std::nullopt},
        {"LANG with encoding", {{"LANG", "en_GB.UTF-8"}}, "en-GB"},
        {"modifier", {{"LANG", "de_DE@euro"}}, "de-DE"},
        {"LC_ALL before LANG", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "fr-FR"},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}}, "it-IT"},
        {"empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "pt_BR"}}, "pt-BR"},
        {"LANGUAGE's first entry", {{"LANGUAGE", "nl_BE:nl:en"}, {"LANG", "en_US.UTF-8"}}, "nl-BE"},
        {"LANGUAGE alone", {{"LANGUAGE", "sv"}}, "sv"},
        {"a C locale names no language, LANGUAGE or not",
         {{"LANGUAGE", "nl"}, {"LANG", "C.UTF-8"}},
         std::nullopt},
        {"POSIX", {{"LC_ALL", "POSIX"}}, std::nullopt},
        {"script subtag", {{"LANG", "zh_Hant_TW.UTF-8"}}, "zh-Hant-TW"},
        {"a bad LANGUAGE entry falls back to the locale", {{"LANGUAGE", "../x"}, {"LANG", "es_ES"}}, "es-ES"},
        {"a path is not a tag", {{"LANG", "/usr/share/locale/en"}}, std::nullopt},
        {"a header break is not a tag", {{"LANG", "en\r\nx-evil: 1"}}, std::nullopt},
        {"a one-letter language is not a tag", {{"LANG", "e_US"}}, std::nullopt},
        {"an empty subtag is not a tag", {{"LANG", "en__US"}}, std::nullopt},
        {"an over-long subtag is not a tag", {{"LANG", "en_ABCDEFGHI"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto variable = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(YrxPreferredLanguageFromEnvironment(variable), c.expected);
    }
}

TEST(PreferredLanguageTest, ATestReplacementHoldsUntilCleared) {
    setPreferredLanguageForTesting("ja-JP");
    EXPECT_EQ(YrxCurrentPreferredLanguage(), "ja-JP");
    setPreferredLanguageForTesting(std::nullopt);
    EXPECT_EQ(YrxCurrentPreferredLanguage(), std::nullopt);
    clearPreferredLanguageForTesting();
    EXPECT_EQ(YrxCurrentPreferredLanguage(),
              YrxPreferredLanguageFromEnvironment([](const char* name) { return std::getenv(name); }));
}

}  // namespace
}  // namespace svx::platform
