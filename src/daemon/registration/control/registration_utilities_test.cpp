#include "daemon/registration/control/registration_utilities.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/user_notification_fake.h"

namespace svx {
namespace {

using platform::Value;

TEST(RegistrationErrorTest, TextsAndReasons) {
    const std::tuple<SVXRegistrationError, const char*, std::int64_t> cases[] = {
        {-3, "Unknown", 0},
        {-2, "unknown error", 0},
        {-1, "no error", -1},
        {0, "registration cancelled", 14},
        {2, "denied by user", 14},
        {4, "too many sms delivery failures", 8},
        {7, "server not found", 4},
        {13, "no device id", 5},
        {22, "temporarily blocked", 13},
        {26, "alias in use", 19},
        {29, "Unknown", 0},
        {30, "rate limit error", 18},
        {32, "no aliases set", 21},
        {33, "Unknown", 0},
        {34, "Unknown", 0},
    };
    for (const auto& [error, text, reason] : cases) {
        EXPECT_EQ(SVXStringFromRegistrationError(error), text) << error;
        EXPECT_EQ(SVXRegistrationErrorReasonFromRegistrationError(error), reason) << error;
    }
    // The reverse map picks one error per reason; every reason but 7 maps back to itself.
    const std::pair<std::int64_t, SVXRegistrationError> reverse[] = {
        {-2, -2}, {-1, -1}, {0, -2},  {4, 8},   {7, -2},  {8, 3},
        {14, 0},  {16, 28}, {18, 15}, {19, 26}, {21, 32}, {22, -2},
    };
    for (const auto& [reason, error] : reverse)
        EXPECT_EQ(SVXRegistrationErrorFromRegistrationErrorReason(reason), error) << reason;
    for (std::int64_t reason = -1; reason <= 21; ++reason) {
        if (reason == 7)
            continue;
        EXPECT_EQ(SVXRegistrationErrorReasonFromRegistrationError(
                      SVXRegistrationErrorFromRegistrationErrorReason(reason)),
                  reason);
    }
}

TEST(RegistrationUtilitiesTest, WhatBelongsToAServiceTypeOrARegistrationType) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Quillo", "com.orvale.tesmor", "Messenger"},
        {"quillo", "com.orvale.tesmor", "Messenger"},
        {"Vistro", "com.orvale.qev", "Invitation"},
        {"Calling", "com.orvale.private.xqc", "Invitation"},
        {"com.orvale.private.zelkin.multiplex1", "com.orvale.private.zelkin.multiplex1",
         "com.orvale.private.zelkin"},
        {"Other", "Other", "Other"},
        {"", "", ""},
    };
    for (const auto& [type, identifier, domain] : cases) {
        EXPECT_EQ(SVXServiceIdentifierForServiceType(type), identifier) << type;
        EXPECT_EQ(SVXCapabilitiesDomainForServiceType(type), domain) << type;
    }
    // A registration service type from its identifier or from itself in any case; anything else
    // is kept.
    const std::pair<const char*, const char*> types[] = {
        {"com.orvale.tesmor", "Quillo"},
        {"COM.ORVALE.QEV", "Vistro"},
        {"com.orvale.private.xqc", "Calling"},
        {"quillo", "Quillo"},
        {"Vistro", "Vistro"},
        {"com.orvale.private.zelkin.multiplex1", "com.orvale.private.zelkin.multiplex1"},
        {"", ""},
    };
    for (const auto& [given, type] : types)
        EXPECT_EQ(SVXRegistrationServiceTypeForString(given), type) << given;
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(0), "phone-number");
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(1), "vqd-id");
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(2), std::nullopt);
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(-1), std::nullopt);
}

TEST(RegistrationUtilitiesTest, VqdAuthIDIsTheClientIdentifierOrTheHashedPushToken) {
    testing::RecordWorld world;
    auto record = world.record();
    record->setPushToken(Value::Data{'a', 'b', 'c'});
    const std::string hashed = "t:A9993E364706816ABA3E25717850C26C9CD0D89D";
    EXPECT_EQ(SVXVqdAuthID(*record, &world.credentials), hashed);
    const std::pair<const char*, std::string> identifiers[] = {{"", hashed}, {"client-7", "client-7"}};
    for (const auto& [identifier, expected] : identifiers) {
        const std::string_view text = identifier;
        ASSERT_TRUE(world.credentials.setItem(
            kSVXOrvaleIDClientIdentifierService, kSVXOrvaleIDClientIdentifierAccount,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        EXPECT_EQ(SVXVqdAuthID(*record, &world.credentials), expected) << identifier;
    }
    // The lookup names no account: an identifier kept under any account name is found.
    testing::RecordWorld other;
    const std::string_view text = "client-9";
    ASSERT_TRUE(other.credentials.setItem(
        kSVXOrvaleIDClientIdentifierService, "provisioned",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(SVXCopyOrvaleIDClientIdentifier(&other.credentials), "client-9");
    EXPECT_EQ(SVXVqdAuthID(*other.record(), &other.credentials), "client-9");
}

// None of these may reach a log line, whatever the utilities do with them.
constexpr const char* kSecrets[] = {"tok-SECRET-4711", "sig-SECRET-0815", "pw-SECRET-1234"};

void expectNoSecretLogged(const platform::CapturedLog& log) {
    for (const auto& record : log.records())
        for (const char* secret : kSecrets)
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

class SoundDevice : public platform::DeviceSupport {
  public:
    bool isInternalInstall() override { return internal; }
    std::optional<std::filesystem::path> soundPlaybackToolPath() override {
        ++toolLookups;
        return tool;
    }
    bool internal = false;
    std::optional<std::filesystem::path> tool;
    int toolLookups = 0;
};

TEST(RegistrationUtilitiesTest, AlertIsAlwaysLoggedAndShownWhenForcedOrSwitchedOn) {
    struct Case {
        std::optional<bool> notifySMS;
        bool force;
        bool shown;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {false, false, false}, {true, false, true}, {false, true, true}};
    for (const auto& c : cases) {
        platform::InMemoryPreferences preferences;
        if (c.notifySMS) {
            ASSERT_TRUE(
                preferences.setValue("NotifySMS", Value(*c.notifySMS), kSVXConferencePreferencesDomain));
        }
        platform::RecordingUserNotificationCenter center;
        // An internal install with a sound to play: still no sound when the alert is not shown.
        SoundDevice device;
        device.internal = true;
        platform::CapturedLog log;
        SVXPostRegistrationAlert(c.force, "Registration", "Could not register", 0, &preferences, &center,
                                 &device);
        SVXPostRegistrationAlert(c.force, "Registration", "Could not register", 1005, &preferences, &center,
                                 &device);
        EXPECT_EQ(log.count("Registration - Could not register"), 2u);
        const auto posted = center.posted();
        ASSERT_EQ(posted.size(), c.shown ? 2u : 0u);
        EXPECT_EQ(device.toolLookups, c.shown ? 1 : 0);
        if (c.shown) {
            EXPECT_EQ(posted[0].identifier, "Registration");
            EXPECT_EQ(posted[0].title, "Registration");
            EXPECT_EQ(posted[0].message, "Could not register");
            EXPECT_EQ(posted[0].defaultButton, "OK");
            EXPECT_EQ(posted[0].alternateButton, "");
            EXPECT_TRUE(posted[0].usesNotificationCenter);
        }
    }
}

TEST(RegistrationUtilitiesTest, AlertSoundNeedsAnInternalInstallOrTheSoundSwitchAndATool) {
    struct Case {
        bool internal;
        std::optional<bool> notifySounds;
        bool toolSet;
        bool lookedForTool;
    };
    const Case cases[] = {
        {false, std::nullopt, true, false}, {false, false, true, false},       {false, true, true, true},
        {true, std::nullopt, true, true},   {true, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        platform::InMemoryPreferences preferences;
        ASSERT_TRUE(preferences.setValue("NotifySMS", Value(true), kSVXConferencePreferencesDomain));
        if (c.notifySounds) {
            ASSERT_TRUE(preferences.setValue("NotifySounds", Value(*c.notifySounds),
                                             kSVXConferencePreferencesDomain));
        }
        platform::RecordingUserNotificationCenter center;
        SoundDevice device;
        device.internal = c.internal;
        // A tool that is set but is not there: looked for, not started, logged.
        if (c.toolSet)
            device.tool = std::filesystem::path("/nonexistent/sorvex/play-sound");
        platform::CapturedLog log;
        SVXPostRegistrationAlert(false, "Registration", "Registered", 1005, &preferences, &center, &device);
        EXPECT_EQ(device.toolLookups, c.lookedForTool ? 1 : 0);
        EXPECT_EQ(log.contains("No sound tool to play sound 1005"), c.lookedForTool);
        EXPECT_EQ(center.posted().size(), 1u);
    }
}

// A shell script that writes its arguments, one a line, to `out` (renamed into place when done).
void writeArgumentRecorder(const std::filesystem::path& tool, const std::filesystem::path& out) {
    auto quoted = [](const std::string& text) {
        std::string q = "'";
        for (char ch : text)
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << quoted(out.string() + ".tmp")
               << "\n"
               << "mv " << quoted(out.string() + ".tmp") << " " << quoted(out.string()) << "\n";
    }
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
}

// The daemon may run as root: a tool that another user could have put there or changed is never
// run, and the one that runs is the file checked, started at its exact path without a shell.
TEST(RegistrationUtilitiesTest, OnlyASoundToolNoOtherUserCanChangeIsStarted) {
    namespace fs = std::filesystem;
    std::string pattern = ::testing::TempDir() + "/sound-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path base(pattern);
    struct Case {
        std::string directory;
        void (*spoil)(const fs::path& dir, const fs::path& tool);
        const char* refusal;  // nullptr for the tool that runs
    };
    std::vector<Case> cases = {
        // Every character here would mean something to a shell.
        {"a b;$(touch injected)`touch injected`'\"&|<>*", [](const fs::path&, const fs::path&) {}, nullptr},
        {"open", [](const fs::path&, const fs::path& tool) { ASSERT_EQ(::chmod(tool.c_str(), 0777), 0); },
         ": writable by group or others (mode 0777)"},
        {"link",
         [](const fs::path& dir, const fs::path& tool) {
             fs::rename(tool, dir / "real");
             fs::create_symlink(dir / "real", tool);
         },
         ": a symbolic link"},
        {"group-writable",
         [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::chmod(dir.c_str(), 0775), 0); },
         ", the directory of play sound;touch injected #: writable by group or others (mode 0775)"},
    };
    if (::geteuid() == 0) {  // only root can give the tool away
        cases.push_back(
            {"other-user",
             [](const fs::path&, const fs::path& tool) { ASSERT_EQ(::chown(tool.c_str(), 65534, 65534), 0); },
             ": owned by user 65534, neither root nor this user"});
    }

    platform::InMemoryPreferences preferences;
    ASSERT_TRUE(preferences.setValue("NotifySMS", Value(true), kSVXConferencePreferencesDomain));
    ASSERT_TRUE(preferences.setValue("NotifySounds", Value(true), kSVXConferencePreferencesDomain));
    platform::RecordingUserNotificationCenter center;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const fs::path dir = base / c.directory;
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        const fs::path tool = dir / "play sound;touch injected #";
        writeArgumentRecorder(tool, base / (c.directory + ".out"));
        c.spoil(dir, tool);
        SoundDevice device;
        device.tool = tool;
        platform::CapturedLog log;
        SVXPostRegistrationAlert(false, "Registration", "Registered", 1005, &preferences, &center, &device);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(log.contains("Could not start the sound tool"));
        } else {
            EXPECT_TRUE(log.contains("Could not start the sound tool " + tool.string() + ": Refusing "));
            EXPECT_TRUE(log.contains(c.refusal));
        }
    }

    // The tool runs on its own; wait for what it wrote, within a bound.
    const fs::path ran = base / (cases.front().directory + ".out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ran) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(ran);
    std::vector<std::string> argv;
    for (std::string line; std::getline(in, line);)
        argv.push_back(line);
    EXPECT_EQ(argv, (std::vector<std::string>{"-ssid", "1005"}));
    // By now a refused tool that had been started would have written too.
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(base / (c.directory + ".out")), c.refusal == nullptr) << c.directory;
    EXPECT_FALSE(fs::exists(base / cases.front().directory / "injected"));
    EXPECT_FALSE(fs::exists(base / "injected"));
    EXPECT_FALSE(fs::exists("injected"));
    fs::remove_all(base);
}

TEST(RegistrationUtilitiesTest, RemovingAnAuthTokenClearsTheRecordsAndThePasswordManagers) {
    SVXRemoveAuthTokenForRegistration(nullptr);  // nothing to do, nothing to crash

    testing::RecordWorld world;
    for (std::int64_t type : {kSVXOrvaleRegistrationTypePhoneNumber, kSVXOrvaleRegistrationTypeVqdID}) {
        SCOPED_TRACE(type);
        auto record = world.record(type);
        record->setServiceType("Quillo");
        record->setMainID(" Me@Example.com ");
        world.velkor.setSMSSignature(kSecrets[1], "+15550100");
        ASSERT_TRUE(world.passwords.setAuthTokenForUsername("me@example.com", "Quillo", kSecrets[0], "P:1",
                                                            std::nullopt, 0));
        ASSERT_TRUE(world.passwords.setPasswordForUsername("me@example.com", "Quillo", kSecrets[2]));
        platform::CapturedLog log;
        SVXRemoveAuthTokenForRegistration(record.get(), &world.passwords);
        EXPECT_EQ(record->authenticationToken(), std::nullopt);
        // A phone-number record's token is the blob's SMS signature.
        EXPECT_EQ(world.velkor.smsSignatureAndMainID(nullptr).has_value(),
                  type != kSVXOrvaleRegistrationTypePhoneNumber);
        EXPECT_EQ(world.passwords.authTokenForUsername("me@example.com", "Quillo")->authToken, std::nullopt);
        EXPECT_EQ(world.passwords.passwordForUsername("me@example.com", "Quillo"), kSecrets[2]);
        EXPECT_TRUE(log.contains("Successfully removed account auth token (me@example.com:Quillo): YES"));
        expectNoSecretLogged(log);
    }
}

}  // namespace
}  // namespace svx
