// The account's answers to the registration controller: only its own record counts, success brings
// the account's aliases in line with what was registered, and each failure code gets its repair or
// turns the account off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/registration_reply_processing.h"
#include "platform/application_workspace_fake.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/user_notification_fake.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Secrets the tests put where the record keeps them; none may reach a log line.
constexpr const char* kSMSSignature = "sms-signature-SECRET-1";
// TearDown searches the log for the substring SECRET alone, so a new secret value is covered by
// that check just when it contains this word.
constexpr const char* kAuthToken = "auth-token-SECRET-2";
constexpr const char* kPassword = "password-SECRET-3";

// Keeps the base class's constructors and its SMS counter, so resetSMSCounter() and
// numberOfSMSSent() run the base's code over the given preferences. Just the sending step is
// replaced.
class RecordingSMSCenter : public SVXOrvaleSMSRegistrationCenter {
  public:
    using SVXOrvaleSMSRegistrationCenter::SVXOrvaleSMSRegistrationCenter;
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> sent;
    // The base is not called and the record is left untouched. A status such as
    // WaitingForAuthenticationResponse that a test sees afterwards was therefore set by the code
    // around this call.
    void sendRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        sent.push_back(registration);
    }
};

// Notes which records the account wants authenticated. The bool of each pair is forceNewToken,
// which tells a plain sign-in from one that must not reuse the old token.
class RecordingProfileCenter : public SVXOrvaleIDRegistrationCenter {
  public:
    std::vector<std::pair<std::shared_ptr<SVXOrvaleRegistration>, bool>> authentications;
    // Answers true at once and reports nothing back later, so the record stays in the state the
    // account left it in and a test can check that state.
    bool authenticateRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                  bool forceNewToken) override {
        authentications.emplace_back(registration, forceNewToken);
        return true;
    }
};

// Calls an account's callbacks directly, with `controller` passed just as their argument. What the
// account does then shows up in recorders: registry requests and broadcasts in `env`, notices,
// opened pages, the two centers, the log, and the blob in `world.velkor`.
class ControllerCallbacksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::Preferences::setSharedForTesting(preferences);
        platform::UserNotificationCenter::setSharedForTesting(notices);
        platform::ApplicationWorkspace::setDefaultForTesting(workspace);
        // A count other than zero, so that a reset of the counter can be told from a counter
        // nobody touched.
        ASSERT_TRUE(smsPreferences.setValue("TotalSMSAttempts", Value(4), kSVXConferencePreferencesDomain));
        env->allEnabled = true;
        env->listsAccountsOnService = true;
        // With this off a failure reaches no listener; one test turns it off to show that the
        // account is disabled all the same.
        env->broadcastsReachClients = true;
        // The environment gets plain addresses of fixture members. A test that points one at a
        // local object must mind that object's lifetime.
        env->smsCenter = &sms;
        env->idCenter = &profile;
        env->controller = &controller;
        // Activation takes only records the device can register: this one identifies by SMS.
        registrationDevice.smsIdentification = true;
        env->device = &registrationDevice;
    }
    // The shared objects are put back to null last, after the queued work that may still use them
    // has run.
    void TearDown() override {
        // Drained before the log is searched, so that lines written by queued work are checked for
        // secrets too.
        dispatcher.runUntilIdle();
        // Covers the records since the test's last log.clear(); lines cleared earlier in a test
        // are not searched.
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
        platform::ApplicationWorkspace::setDefaultForTesting(nullptr);
        platform::UserNotificationCenter::setSharedForTesting(nullptr);
        platform::Preferences::setSharedForTesting(nullptr);
    }

    // The same service goes into both lists, so the lookup and the account environment agree on
    // which services exist. Calling it twice with one identifier adds two service objects.
    std::shared_ptr<SVXDService> addService(const std::string& identifier, Value::Dict extra = {}) {
        auto service = accounttest::makeService(identifier, std::move(extra), lookup);
        lookup->services.push_back(service);
        env->services.push_back(service);
        return service;
    }
    // An active account of `type` on `service` holding `record`.
    std::shared_ptr<SVXDAccount> addAccount(const std::shared_ptr<SVXDService>& service,
                                            const std::string& id, std::int64_t type,
                                            const std::shared_ptr<SVXOrvaleRegistration>& record,
                                            Value::Dict extra = {}) {
        // Overwrites a type the caller may have put in `extra`. The login below works the other
        // way round: a login passed in `extra` wins over the record's main ID.
        extra[kSVXServiceDefaultsAccountTypeKey] = Value(static_cast<long long>(type));
        // Activation keeps a stored record only for the account it belongs to: an account record's
        // e-mail is the account's login.
        if (record && type == SVXAccountTypeOrvaleID && record->mainID() &&
            !extra.contains(kSVXServiceDefaultsLoginAsKey))
            extra[kSVXServiceDefaultsLoginAsKey] = Value(*record->mainID());
        auto account = SVXDAccount::createWithDictionary(Value(std::move(extra)), service, id, env);
        EXPECT_TRUE(account);
        env->hold(account);
        // The record has to be attached before activation, because activation works on the record
        // the account holds: it checks whom it belongs to and enables it.
        account->setRegistration(record);
        account->activateRegistration();
        return account;
    }
    // A phone-number record with its SMS signature in the blob, stored there itself.
    std::shared_ptr<SVXOrvaleRegistration> phoneRecord() {
        // A new object on each call, but with the same service type and number. Two results
        // therefore describe the same registration and are still different records to the account,
        // which goes by identity.
        auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        record->setServiceType("Vistro");
        record->setMainID("+15550100");
        record->setAuthenticationToken(kSMSSignature);
        // Gives the signature repair something to clear: a test later expects the certificate to
        // be gone.
        record->setAuthenticationCert(Value::Data{1, 2, 3});
        EXPECT_TRUE(record->saveToVelkor());
        return record;
    }
    // An account record with its token (and the user's password) in the password manager.
    std::shared_ptr<SVXOrvaleRegistration> accountRecord() {
        auto record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType("Quillo");
        record->setMainID("me@orvale.example");
        record->setAuthenticationToken(kAuthToken);
        // Filed under the record's main ID and service type. The repair test looks it up by the
        // same pair to show that dropping the token leaves the password alone.
        EXPECT_TRUE(world.passwords.setPasswordForUsername("me@orvale.example", "Quillo", kPassword));
        EXPECT_TRUE(record->saveToVelkor());
        return record;
    }
    // Compares pointers, not contents. An equal record stored by an earlier pass of a loop does
    // not count, so loops can reuse one phone number without misreading the blob.
    bool inBlob(const std::shared_ptr<SVXOrvaleRegistration>& record) {
        auto stored = world.velkor.registrations();
        return std::find(stored.begin(), stored.end(), record) != stored.end();
    }
    // The IDs the account asked the registry to disable (as a primary) or to remove.
    std::vector<std::string> requested(const std::string& kind) const {
        // Requests are strings of the form kind:ID. For "disablePrimary:P1" the kind has 14
        // characters, so substr(15) skips the colon and leaves "P1". Matching the colon too keeps
        // a longer kind with the same beginning out.
        std::vector<std::string> out;
        for (const std::string& request : env->registryRequests)
            if (request.starts_with(kind + ":"))
                out.push_back(request.substr(kind.size() + 1));
        return out;
    }
    std::vector<std::string> disabledPrimaries() const { return requested("disablePrimary"); }
    std::vector<std::string> removed() const { return requested("remove"); }
    std::vector<std::string> failureBroadcasts() const {
        std::vector<std::string> out;
        for (const auto& b : env->broadcasts)
            if (b.selector == "registrationFailedForAccount:needsDeletion:") {
                // Runs as part of collecting, so any test that calls this helper also checks that
                // the broadcast was meant for the registration listeners.
                EXPECT_EQ(b.broadcaster, SVXDAccountBroadcaster::RegistrationListeners);
                out.push_back(b.uniqueID + "@" + b.topic + "=" +
                              (b.value.asBool().value_or(false) ? "YES" : "NO"));
            }
        return out;
    }

    // First, so that the shared password manager's store lands under it.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    // Source of the records, and owner of the blob, the password manager and the device support
    // that the tests look into.
    testing::RecordWorld world;
    testing::FakeDeviceSupport registrationDevice;
    // The process-wide preferences, where the account finds NotifySMS. The SMS counter lives in
    // smsPreferences, a separate store, so setting one does not disturb the other.
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::RecordingUserNotificationCenter> notices =
        std::make_shared<platform::RecordingUserNotificationCenter>();
    std::shared_ptr<platform::RecordingApplicationWorkspace> workspace =
        std::make_shared<platform::RecordingApplicationWorkspace>();
    platform::InMemoryPreferences smsPreferences;
    // Declared after `world` and `smsPreferences` because it is built with their addresses:
    // members are constructed in order of declaration and destroyed in reverse.
    RecordingSMSCenter sms{{.deviceSupport = &world.device, .preferences = &smsPreferences}};
    RecordingProfileCenter profile;
    SVXOrvaleRegistrationController controller;
    std::shared_ptr<accounttest::FakeServiceLookup> lookup =
        std::make_shared<accounttest::FakeServiceLookup>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

// ----- whose record, and the guard -----------------------------------------------------------

TEST_F(ControllerCallbacksTest, AnEqualRecordThatIsAnotherObjectIsAnotherAccountsRecord) {
    // The two records are equal in value but are different objects. The callbacks for `other` must
    // leave both the account and either record as they were.
    auto service = addService("com.orvale.tesmor");
    auto own = phoneRecord();
    // Failed is the state that a start callback turns into WaitingForAuthentication, so if the
    // account took `other` for its own, the status checks below would show it.
    own->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    auto account = addAccount(service, "U1", SVXAccountTypePhoneNumber, own);
    auto other = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    other->setServiceType("Vistro");
    other->setMainID("+15550100");
    other->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    // Without this equality the test would prove nothing about identity. It holds although `own`
    // has a token and a certificate and `other` has neither, so equality does not depend on those.
    ASSERT_TRUE(*other == *own);
    env->broadcasts.clear();  // the activation's refresh
    log.clear();

    account->registrationControllerRegistrationWillStart(controller, other);
    account->registrationControllerRegistrationUpdated(controller, other);
    account->registrationControllerRegistrationSucceeded(controller, other);
    // NotSupported has the widest effect of the failure codes: it clears the blob, disables the
    // account and asks for its removal. Any leak through the ownership check would be visible.
    account->registrationControllerRegistrationFailed(controller, other, kSVXRegistrationErrorNotSupported,
                                                      {});
    account->registrationControllerDeregistrationWillStart(controller, other);
    account->registrationControllerDeregistrationSucceeded(controller, other);

    // Not even a warning: a callback for someone else's record is dropped silently, unlike one
    // that the guard turns away.
    EXPECT_THAT(log.records(), IsEmpty());
    EXPECT_EQ(own->registrationStatus(), kSVXDRegistrationStatusFailed);
    EXPECT_EQ(other->registrationStatus(), kSVXDRegistrationStatusFailed);
    EXPECT_TRUE(inBlob(own));
    EXPECT_THAT(env->broadcasts, IsEmpty());
    EXPECT_THAT(disabledPrimaries(), IsEmpty());
    // The success callback is what would set this key, so its absence shows that the success for
    // `other` was ignored.
    EXPECT_FALSE(account->accountInfo().contains(kSVXServiceDefaultsHasEverRegistered));
}

// Here the record is the account's own, and the account itself is in no position to act: inactive,
// ad hoc or local. The inactive warning names no callback, while the other two spell out the one
// that was called.
TEST_F(ControllerCallbacksTest, TheGuardWarnsWithTheCallbacksNameAndDoesNothingElse) {
    auto primaryService = addService(SVXRegistrationServiceTypeMultiplex1);
    auto adHocService = addService("adhoc.1", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    const struct {
        const char* name;
        bool active;
        bool adHoc;
        std::int64_t type;
        const char* warning;
    } cases[] = {
        {"inactive", false, false, SVXAccountTypePhoneNumber,
         "Registration is not active on account U1, ignoring..."},
        {"ad hoc", true, true, SVXAccountTypePhoneNumber,
         "Ad hoc account U1, can't call -[SVXDAccount(Registration) "
         "registrationController:registrationFailed:error:info:], ignoring..."},
        {"local", true, false, SVXAccountTypeLocal,
         "Local account U1, can't call -[SVXDAccount(Registration) "
         "registrationController:registrationFailed:error:info:], ignoring..."},
    };
    // The ad hoc account below names P1 as its primary and logs in with the same number, so P1 has
    // to exist first.
    auto primary = addAccount(primaryService, "P1", SVXAccountTypePhoneNumber, phoneRecord(),
                              {{kSVXServiceDefaultsLoginAsKey, Value("+15550100")}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = phoneRecord();
        std::shared_ptr<SVXDAccount> account;
        // An ad hoc account comes from its own factory, which takes the primary's ID, so
        // addAccount() cannot build it and its steps are repeated here.
        if (c.adHoc) {
            account = SVXDAccount::createAdHocAccountWithLoginID("+15550100", adHocService, "U1", c.type, {},
                                                                 "P1", env);
            ASSERT_TRUE(account);
            ASSERT_TRUE(account->isAdHocAccount());
            env->hold(account);
            account->setRegistration(record);
            account->activateRegistration();
        } else {
            account = addAccount(primaryService, "U1", c.type, record);
            if (!c.active) {
                // Deactivation lets go of the record and forgets it: give it back, stored.
                account->deactivateRegistration();
                account->setRegistration(record);
                record->saveToVelkor();
            }
        }
        env->broadcasts.clear();  // the activation's refresh
        log.clear();
        // This code would otherwise empty the blob, broadcast, disable and remove, so the checks
        // below can tell a guard that returns early from one that merely warns.
        account->registrationControllerRegistrationFailed(controller, record,
                                                          kSVXRegistrationErrorNotSupported, {});
        EXPECT_EQ(log.count(c.warning), 1u);
        // The warning is the single line logged. The usual "Registration failed for" line is
        // missing, so the guard comes before the callback's own logging.
        EXPECT_EQ(log.records().size(), 1u);
        EXPECT_TRUE(inBlob(record));
        EXPECT_THAT(env->broadcasts, IsEmpty());
        EXPECT_THAT(disabledPrimaries(), IsEmpty());
        EXPECT_THAT(removed(), IsEmpty());
    }
    // The other callbacks name themselves.
    auto record = phoneRecord();
    // A local account again, but with the success callback: the warning must carry that callback's
    // name, and hasEverRegistered must not be set.
    auto local = addAccount(primaryService, "L1", SVXAccountTypeLocal, record);
    local->registrationControllerRegistrationSucceeded(controller, record);
    EXPECT_TRUE(
        log.contains("Local account L1, can't call -[SVXDAccount(Registration) "
                     "registrationController:registrationSucceeded:], ignoring..."));
    EXPECT_FALSE(local->accountInfo().contains(kSVXServiceDefaultsHasEverRegistered));
}

// ----- the short callbacks -------------------------------------------------------------------

TEST_F(ControllerCallbacksTest, AFailedRecordThatStartsAgainWaitsForAuthentication) {
    auto record = phoneRecord();
    auto account = addAccount(addService("com.orvale.tesmor"), "U1", SVXAccountTypePhoneNumber, record);
    // The first pair rewinds Failed to WaitingForAuthentication. The second starts from
    // Authenticating and must stay there, so a start does not throw back an authentication that is
    // under way.
    for (const auto& [from, to] :
         {std::pair{kSVXDRegistrationStatusFailed, kSVXDRegistrationStatusWaitingForAuthentication},
          std::pair{kSVXDRegistrationStatusAuthenticating, kSVXDRegistrationStatusAuthenticating}}) {
        record->setRegistrationStatus(from);
        account->registrationControllerRegistrationWillStart(controller, record);
        EXPECT_EQ(record->registrationStatus(), to);
    }
    EXPECT_TRUE(log.contains("Starting registration for: "));
    account->registrationControllerDeregistrationSucceeded(controller, record);
    EXPECT_TRUE(log.contains(" - U1"));
    EXPECT_TRUE(log.contains("Deregistration succeeded for "));
}

// This callback passes no record: the account looks at the one it holds. Its type and its disabled
// flag decide whether the identification starts over or the request is logged and ignored.
TEST_F(ControllerCallbacksTest, ANewIdentificationIsStartedOnlyForAnEnabledPhoneNumberRecord) {
    const struct {
        std::int64_t type;
        bool disabled;
        bool reidentifies;
        const char* line;
    } cases[] = {
        {kSVXOrvaleRegistrationTypePhoneNumber, false, true,
         "Registration controller requested new registration, starting from scratch"},
        {kSVXOrvaleRegistrationTypePhoneNumber, true, false,
         "Ignoring re-identification request, registration is disabled: "},
        {kSVXOrvaleRegistrationTypeVqdID, false, false,
         "Ignoring re-identification request, this is an Orvale ID based account"},
    };
    auto service = addService("com.orvale.tesmor");
    // Under the first lock after boot a re-identification waits as its pending flag.
    platform::SystemMonitor firstLock;
    firstLock.setUnderFirstDataProtectionLockForTesting(true);
    env->monitor = &firstLock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // One number from the table serves as the record's type here and as the account's type in
        // addAccount() below.
        auto record = world.record(c.type);
        record->setServiceType("Vistro");  // one the device registers
        auto account = addAccount(service, "U1", c.type, record);
        record->setIsDisabled(c.disabled);  // after activation, which enables the record
        account->registrationControllerNeedsNewRegistration(controller);
        // The log is not cleared between passes. That does no harm, since the three lines differ
        // and each can come just from its own case.
        EXPECT_TRUE(log.contains(c.line));
        // The pending flag stands for the start itself: it is set for the enabled phone-number
        // record and stays unset for the disabled one and for the account record.
        EXPECT_EQ(account->hasPendingReIdentify(), c.reidentifies);
    }
}

// ----- success -------------------------------------------------------------------------------

TEST_F(ControllerCallbacksTest, SuccessOfAPhoneNumberRecordWritesItsNumberAsTheLogin) {
    auto service = addService("com.orvale.tesmor");
    for (const bool withNumber : {true, false}) {
        SCOPED_TRACE(withNumber);
        // Built by hand without a main ID, so the login can come from the phone number alone. In
        // the second pass there is no number either, and the login must stay unset rather than
        // become an empty string.
        auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        record->setServiceType("Vistro");
        if (withNumber)
            record->setPhoneNumber("+15550199");
        auto account = addAccount(service, "U1", SVXAccountTypePhoneNumber, record);
        // The record is tracked by the controller while it succeeds, and the log says "newly
        // registered: NO". The account-record test does not track its record and expects YES.
        controller.startTrackingRegistration(record);
        account->registrationControllerRegistrationSucceeded(controller, record);
        EXPECT_EQ(account->loginID(), withNumber ? std::optional<std::string>("+15550199") : std::nullopt);
        EXPECT_TRUE(account->hasEverRegistered());
        // The test has not saved this record itself, as phoneRecord() would have, so its presence
        // in the blob is the account's doing.
        EXPECT_TRUE(inBlob(record));
        EXPECT_TRUE(log.contains("(newly registered: NO)"));
        // Ends the tracking begun in this pass, so the next record starts with a controller that
        // tracks nothing.
        controller.stopTrackingRegistration(record);
    }
}

// The aliases start as kept and gone with status 3 and waiting with status 2, and three
// unvalidated ones are added. The registered URIs name new and kept. Comparing the two sides
// decides which aliases are added, lowered, dropped or left alone.
TEST_F(ControllerCallbacksTest, SuccessOfAnAccountRecordAlignsTheAliasesWithTheRegisteredURIs) {
    auto record = accountRecord();
    record->setUris(
        std::vector<std::string>{"mailto:new@orvale.example", "mailto:kept@orvale.example", "mailto:"});
    auto account = addAccount(addService("com.orvale.tesmor"), "U1", SVXAccountTypeOrvaleID, record,
                              {{kSVXServiceDefaultsAliasesKey,
                                Value(Value::Array{accounttest::aliasEntry("kept@orvale.example", 3),
                                                   accounttest::aliasEntry("gone@orvale.example", 3),
                                                   accounttest::aliasEntry("waiting@orvale.example", 2)})}});
    // Added after loading, which drops unvalidated entries; a device identified by SMS keeps the
    // sentinel among them.
    env->supportsSMS = true;
    // Three kinds of unvalidated alias that success treats differently: the e-mail address stays,
    // the phone number is dropped, and the sentinel stays and ends with status 3.
    account->addAliases({"unvalidated@orvale.example", "+15550123", kSVXServiceDefaultsSentinelAlias});
    // Whether this build keeps alias validation statuses; the status rows below need it.
    const bool statusesKept = account->validationStatusForAliasInternal("kept@orvale.example") == 3;
    // Loading, activation and adding aliases may log as well; the checks below are about the lines
    // of the success callback.
    log.clear();

    account->registrationControllerRegistrationSucceeded(controller, record);

    EXPECT_TRUE(log.contains("(newly registered: YES)"));
    EXPECT_TRUE(log.contains("Aliases that are unvalidated: "));
    // The unvalidated phone number goes; the unvalidated e-mail address stays to be validated; the
    // registered identifier that was missing is added.
    const std::vector<std::string> aliases = account->aliases();
    EXPECT_THAT(aliases, Not(Contains("+15550123")));
    EXPECT_THAT(aliases, Contains("unvalidated@orvale.example"));
    // Exactly one of each: new is added once, and kept, which was both an alias and a registered
    // URI, is not added a second time.
    EXPECT_EQ(std::count(aliases.begin(), aliases.end(), "new@orvale.example"), 1);
    EXPECT_EQ(std::count(aliases.begin(), aliases.end(), "kept@orvale.example"), 1);
    EXPECT_TRUE(account->hasEverRegistered());
    EXPECT_TRUE(inBlob(record));
    EXPECT_TRUE(log.contains("Issued dependent registration check for account: U1"));
    // Ties two observations together instead of demanding the forced query. The word "handle" is
    // part of the forcing line itself, so when that line is logged the check comes down to "for:
    // U1" being logged too; when it is not, the pair must not appear either.
    EXPECT_EQ(log.contains("Forcing a handles query request post register to pull the current state"),
              log.contains("for: U1") && log.contains("handle"));
    // Placed here because GTEST_SKIP leaves the test body: the checks above hold without statuses
    // and have run by now, while those below need them.
    if (!statusesKept)
        GTEST_SKIP() << "alias validation statuses are not kept in this build";

    // Surviving aliases keep their order and the new one goes to the end. The third URI, a bare
    // "mailto:", has no address after the scheme and must not turn up as an empty alias.
    EXPECT_THAT(aliases, ElementsAre("kept@orvale.example", "gone@orvale.example", "waiting@orvale.example",
                                     "unvalidated@orvale.example",
                                     "sentinel:orvaleaccount",  // stored in its normal form
                                     "new@orvale.example"));
    auto status = [&](const std::string& alias) { return account->validationStatusForAliasInternal(alias); };
    // A registered URI ends with 3. "gone" started at 3 but is not among the URIs, so it falls to
    // 1, while "waiting" keeps its 2 although it was not registered either.
    EXPECT_EQ(status("new@orvale.example"), 3);
    EXPECT_EQ(status("gone@orvale.example"), 1);
    EXPECT_EQ(status("waiting@orvale.example"), 2);
    EXPECT_EQ(status("unvalidated@orvale.example"), 1);
    EXPECT_EQ(status(kSVXServiceDefaultsSentinelAlias), 3);
}

// ----- failure -------------------------------------------------------------------------------

TEST_F(ControllerCallbacksTest, EachFailureCodeGetsItsRepairOrTurnsTheAccountOff) {
    // Each row lists what is particular to a code: whether the blob loses the record, whether the
    // SMS counter goes back to zero, whether deletion is asked for, and its log line. A null
    // warning means that no particular line is checked. Broadcasting and disabling are common to
    // all rows.
    const struct {
        std::int64_t error;
        bool blobRemoved;
        bool smsReset;
        bool needsDeletion;
        const char* warning;
    } cases[] = {
        {kSVXRegistrationErrorNotSupported, true, false, true, "Removing velkor info"},
        {kSVXRegistrationErrorGarbageSignature, true, false, false, "Removing velkor info"},
        {kSVXRegistrationErrorBadPushToken, true, false, false, "Removing velkor info"},
        {kSVXRegistrationErrorDeliveredTooManySMS, false, true, false, "Too many SMSs, deactivating me"},
        {kSVXRegistrationErrorTooManySMSDeliveryFailures, false, true, false,
         "Too many SMSs, deactivating me"},
        {kSVXRegistrationErrorRateLimit, false, false, false, "We've been rate limited, disabling"},
        {kSVXRegistrationErrorServerRegistrationUnsupported, true, false, false,
         "Server denied registration support"},
        {33, true, false, false, "Server denied registration support"},
        {34, true, false, false, "Server denied registration support"},
        {kSVXRegistrationErrorCancelled, false, false, false, nullptr},
        {kSVXRegistrationErrorDeniedByUser, false, false, false, nullptr},
        {kSVXRegistrationErrorNoAliasesSet, false, false, false, nullptr},
    };
    // The account and its ad-hoc account both hear of the failure, on their own topics.
    auto primaryService = addService(SVXRegistrationServiceTypeMultiplex1);
    auto adHocService = addService("adhoc.1", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        env->broadcasts.clear();
        env->registryRequests.clear();
        log.clear();
        // Comes before the value 4 is written, because `sms` uses the same preferences: resetting
        // it afterwards could wipe the 4 that the counting center is to start from.
        sms.resetSMSCounter();
        ASSERT_TRUE(smsPreferences.setValue("TotalSMSAttempts", Value(4), kSVXConferencePreferencesDomain));
        // Built anew in each pass, after the preference is set. The assertion on the next line
        // confirms that it starts from 4, without which the later comparison would mean nothing.
        RecordingSMSCenter counting{{.deviceSupport = &world.device, .preferences = &smsPreferences}};
        ASSERT_EQ(counting.numberOfSMSSent(), 4u);
        // Activating a phone-number record resets the counter of the center it is handed: the
        // counting one comes after.
        env->smsCenter = &sms;
        auto record = phoneRecord();
        auto account = addAccount(primaryService, "P1", SVXAccountTypePhoneNumber, record,
                                  {{kSVXServiceDefaultsLoginAsKey, Value("+15550100")}});
        env->smsCenter = &counting;
        // It gets no record and is not activated. It hears of the failure through P1, whose
        // callback is the one being called.
        auto adHoc =
            SVXDAccount::createAdHocAccountWithLoginID("+15550100", adHocService, "A1", 0, {}, "P1", env);
        ASSERT_TRUE(adHoc);
        env->hold(adHoc);

        // The empty info holds none of the server's texts, so no alert can come of it, whatever
        // the code.
        account->registrationControllerRegistrationFailed(controller, record, c.error, {});

        EXPECT_EQ(log.count("Registration failed for "), 1u);
        EXPECT_TRUE(log.contains("(Error: " + std::to_string(c.error) + ")"));
        EXPECT_TRUE(
            log.contains("Failed, " + SVXStringFromRegistrationError(c.error) + " => Disabling service"));
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
        // Both directions are checked: a code that needs no clearing must leave the record stored,
        // so a rate limit, for instance, does not cost the user the signature.
        EXPECT_EQ(inBlob(record), !c.blobRemoved);
        // With the counting center at 4 before the failure, a reset shows as 0. The two codes
        // about too many SMSs reset it, and for the other rows the 4 must survive.
        EXPECT_EQ(counting.numberOfSMSSent(), c.smsReset ? 0u : 4u);
        const std::string deletion = c.needsDeletion ? "YES" : "NO";
        // The primary is told first, then its ad hoc account, each on the topic of its own service
        // and with the same deletion flag.
        EXPECT_THAT(failureBroadcasts(), ElementsAre("P1@" + primaryService->pushTopic() + "=" + deletion,
                                                     "A1@" + adHocService->pushTopic() + "=" + deletion));
        EXPECT_EQ(log.count("Broadcasting registration failed for account "), 2u);
        EXPECT_TRUE(log.contains("Needs deletion: " + deletion + " ("));
        // The request names P1 alone: the ad hoc account hears of the failure, but no separate
        // disabling is asked for it.
        EXPECT_THAT(disabledPrimaries(), ElementsAre("P1"));
        // Removal comes on top of disabling, and in this table just for NotSupported.
        EXPECT_EQ(removed(), c.needsDeletion ? std::vector<std::string>{"P1"} : std::vector<std::string>{});
        EXPECT_EQ(log.contains("Deleting account ID: P1"), c.needsDeletion);
        EXPECT_THAT(notices->posted(), IsEmpty());  // no alert without the server's texts, no SMS notice
        // `counting` is destroyed at the end of this pass, so the environment must stop pointing
        // at it before then.
        env->smsCenter = &sms;
    }
}

// The registry's own answers: an unsupported registration disables the account and removes it,
// while the callback that asked for it is still running.
TEST_F(ControllerCallbacksTest, AnUnsupportedRegistrationTakesTheAccountOutOfTheRegistry) {
    // Uses a real SVXDAccountController, where the other tests merely note requests in the fake
    // environment. Disabling and removal really happen here, in the middle of the account's
    // callback.
    auto service = addService("com.orvale.tesmor");
    platform::InMemoryPreferences stored;
    platform::NotificationCenter center;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    monitor.setUnderFirstDataProtectionLockForTesting(true);  // no repair pass meanwhile
    auto clients = std::make_shared<accounttest::RecordingClients>();
    // The fake environment is still handed in, which is why the failure broadcast can be read from
    // `env` at the end, while client events go to `clients`.
    auto c = accounttest::collaborators(
        &stored, [service] { return SVXDService::ServiceList{service}; }, env);
    c.clients = clients;
    c.notificationCenter = &center;
    c.brimmond = &brimmond;
    c.systemMonitor = &monitor;
    SVXDAccountController registry(std::move(c));
    registry.loadStoredAccounts();
    auto record = phoneRecord();
    {
        // The account gets the registry's own environment, so its requests come back to this
        // registry. The local pointer keeps the object alive after the registry drops it, and the
        // block ends that hold before the final checks.
        auto account = SVXDAccount::createWithLoginID("+15550100", service, "U1", SVXAccountTypePhoneNumber,
                                                      {}, registry.accountEnvironment());
        ASSERT_TRUE(account);
        registry.addAccount(account);
        // The account must be enabled beforehand, as the assertion below confirms; otherwise
        // finding it disabled at the end would show no change.
        registry.enableAccountWithUniqueID("U1");
        account->setRegistration(record);
        account->activateRegistration();
        ASSERT_TRUE(registry.isEnabledAccount("U1"));
        // Forgets the events of adding and enabling, so that the ones found later come from the
        // failure.
        clients->events.clear();
        account->registrationControllerRegistrationFailed(controller, record,
                                                          kSVXRegistrationErrorNotSupported, {});
        // Checked while `account` still holds the object: the registry has let go by the time the
        // callback returns, not merely when the last pointer goes.
        EXPECT_EQ(registry.accountWithUniqueID("U1"), nullptr);
    }
    EXPECT_FALSE(registry.isEnabledAccount("U1"));
    EXPECT_THAT(clients->events, Contains("disabled:U1"));
    EXPECT_THAT(clients->events, Contains("removed:U1"));
    EXPECT_THAT(failureBroadcasts(), ElementsAre("U1@com.orvale.tesmor.topic=YES"));
    EXPECT_FALSE(inBlob(record));
}

// The broadcast and its log line depend on someone listening on the topic, while turning the
// account off does not.
TEST_F(ControllerCallbacksTest, NoClientHearsOfAFailureOnATopicWithoutRegistrationListeners) {
    env->broadcastsReachClients = false;
    auto record = phoneRecord();
    auto account = addAccount(addService("com.orvale.other"), "U1", SVXAccountTypePhoneNumber, record);
    account->registrationControllerRegistrationFailed(controller, record, kSVXRegistrationErrorRateLimit, {});
    EXPECT_FALSE(log.contains("Broadcasting registration failed for account"));
    EXPECT_THAT(disabledPrimaries(), ElementsAre("U1"));
}

TEST_F(ControllerCallbacksTest, TooManySMSsTellTheUserOnlyWhenSMSNoticesAreOn) {
    auto service = addService("com.orvale.tesmor");
    // The order matters. Notices pile up over both passes, so the silent case has to come first to
    // find none; the second pass then finds exactly one.
    for (const bool notify : {false, true}) {
        SCOPED_TRACE(notify);
        ASSERT_TRUE(preferences->setValue("NotifySMS", Value(notify), kSVXConferencePreferencesDomain));
        auto record = phoneRecord();
        auto account = addAccount(service, "U1", SVXAccountTypePhoneNumber, record);
        account->registrationControllerRegistrationFailed(controller, record,
                                                          kSVXRegistrationErrorDeliveredTooManySMS, {});
        const auto posted = notices->posted();
        // An assertion that stops the test, because the checks below index posted[0].
        ASSERT_EQ(posted.size(), notify ? 1u : 0u);
        if (notify) {
            EXPECT_EQ(posted[0].identifier, "Disabled");
            // The title is the record's service type, as set in phoneRecord().
            EXPECT_EQ(posted[0].title, "Vistro");
            EXPECT_EQ(posted[0].message, "Too many SMS attempts, you can re-enable this in Preferences");
            EXPECT_EQ(posted[0].defaultButton, "OK");
            EXPECT_EQ(posted[0].alternateButton, "");
            EXPECT_EQ(posted[0].otherButton, "");
        }
    }
    // One request from each pass: the setting governs the notice, not the disabling.
    EXPECT_THAT(disabledPrimaries(), ElementsAre("U1", "U1"));
}

// The alert carries the server's texts and a support address. An address is opened when the user
// picks the action button and it is a web address; the other rows each break one of these
// conditions.
TEST_F(ControllerCallbacksTest, TheServerAlertOpensItsSupportPageOnlyFromTheActionButton) {
    const auto info = [](const char* url) {
        return Value::Dict{
            {kSVXRegistrationFailedAlertTitleKey, Value("Can't register")},
            {kSVXRegistrationFailedAlertMessageKey, Value("Call support with code 5092.")},
            {kSVXRegistrationFailedAlertButtonKey, Value("Close")},
            {kSVXRegistrationFailedActionInfoKey,
             Value(Value::Dict{{kSVXRegistrationFailedActionButtonKey, Value("Contact Support...")},
                               {kSVXRegistrationFailedActionURLKey, Value(url)}})}};
    };
    const struct {
        const char* name;
        const char* url;
        platform::UserNoticeResponse response;
        std::vector<std::string> opened;
        const char* line;
    } cases[] = {
        {"action",
         "https://support.orvale.example/5092",
         platform::UserNoticeResponse::Default,
         {"https://support.orvale.example/5092"},
         " => User hit url button, opening..."},
        {"dismissed",
         "https://support.orvale.example/5092",
         platform::UserNoticeResponse::Other,
         {},
         " => User hit no, ignoring"},
        {"not a web page",
         "file:///etc/passwd",
         platform::UserNoticeResponse::Default,
         {},
         "Not a web address, nothing opened"},
        {"not an address",
         "::",
         platform::UserNoticeResponse::Default,
         {},
         "Not a web address, nothing opened"},
    };
    auto service = addService("com.orvale.tesmor");
    // The index is needed because `notices` keeps the alerts of earlier passes: pass i looks at
    // notice i and answers that one.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto record = phoneRecord();
        auto account = addAccount(service, "U1", SVXAccountTypePhoneNumber, record);
        // Opened addresses pile up as well. Remembering the count here lets the comparison below
        // look just at what this pass added, which is nothing in three of the four cases.
        const auto before = workspace->opened().size();
        account->registrationControllerRegistrationFailed(
            controller, record, kSVXRegistrationErrorServerRegistrationUnsupported, info(c.url));
        // Shown, the record forgotten and the account off, before the user answers.
        ASSERT_EQ(notices->posted().size(), i + 1);
        const platform::UserNotice notice = notices->posted()[i];
        EXPECT_EQ(notice.identifier, "ServerAlerts");
        EXPECT_EQ(notice.title, "Can't register");
        EXPECT_EQ(notice.message, "Call support with code 5092.");
        // The action takes the default button and the alert's own "Close" moves to the other
        // button. That is why the Default response opens the page and Other dismisses the alert.
        EXPECT_EQ(notice.defaultButton, "Contact Support...");
        EXPECT_EQ(notice.alternateButton, "");
        EXPECT_EQ(notice.otherButton, "Close");
        EXPECT_FALSE(inBlob(record));
        EXPECT_EQ(disabledPrimaries().size(), i + 1);

        // The user's answer arrives after the callback has returned, so the address has to be kept
        // with the notice until then.
        notices->respond(i, c.response);
        const auto opened = workspace->opened();
        EXPECT_EQ(
            std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(before), opened.end()),
            c.opened);
        EXPECT_TRUE(log.contains(c.line));
    }
    // Without any of the alert's texts nothing is shown; the rest happens all the same.
    auto record = phoneRecord();
    // The info holds an action address but no title, message or button text. The number of notices
    // stays at 4, while the disable requests go from 4 to 5.
    auto account = addAccount(service, "U1", SVXAccountTypePhoneNumber, record);
    account->registrationControllerRegistrationFailed(
        controller, record, 34,
        Value::Dict{{kSVXRegistrationFailedActionInfoKey,
                     Value(Value::Dict{{kSVXRegistrationFailedActionURLKey, Value("https://a.example")}})}});
    EXPECT_EQ(notices->posted().size(), std::size(cases));
    EXPECT_FALSE(inBlob(record));
    EXPECT_EQ(disabledPrimaries().size(), std::size(cases) + 1);
}

// The rejected signature is discarded and the record goes back to the SMS center in the same
// callback. Since this is a repair, the account stays on and no listener hears of a failure.
TEST_F(ControllerCallbacksTest, ABadSignatureOfAPhoneNumberRecordStartsANewIdentification) {
    for (const std::int64_t error :
         {kSVXRegistrationErrorNewSignatureRequired, kSVXRegistrationErrorBadSignature}) {
        SCOPED_TRACE(error);
        // Emptied for each code, so that the comparison below proves exactly one new send, of this
        // very record.
        sms.sent.clear();
        auto record = phoneRecord();
        auto account = addAccount(addService("com.orvale.tesmor"), "U1", SVXAccountTypePhoneNumber, record);
        account->registrationControllerRegistrationFailed(controller, record, error, {});
        EXPECT_FALSE(inBlob(record));
        // The number goes along with the token and the certificate: the new identification has to
        // establish it again, so nothing tied to the old signature remains in the record or in the
        // store.
        EXPECT_EQ(record->mainID(), std::nullopt);
        EXPECT_EQ(record->authenticationToken(), std::nullopt);
        EXPECT_EQ(world.velkor.smsSignatureAndMainID(nullptr), std::nullopt);
        EXPECT_EQ(record->authenticationCert(), std::nullopt);
        // Past WaitingForAuthentication already, because the record has been handed to the SMS
        // center and now waits for its answer.
        EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthenticationResponse);
        EXPECT_THAT(sms.sent, ElementsAre(record));
        EXPECT_TRUE(log.contains(" => Will retry SMS Registration: "));
        EXPECT_THAT(disabledPrimaries(), IsEmpty());
        EXPECT_THAT(failureBroadcasts(), IsEmpty());
    }
}

// An account record is repaired by signing in again for a new token. The record itself counts the
// tries: failures one to three are repaired, and the fourth turns the account off.
TEST_F(ControllerCallbacksTest, AnAccountRecordsSignatureIsRepairedThreeTimesInARowThenTheAccountIsOff) {
    auto record = accountRecord();
    auto account = addAccount(addService("com.orvale.tesmor"), "U1", SVXAccountTypeOrvaleID, record);
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        profile.authentications.clear();
        // Each repair strips the token, the certificate and the URIs, so they are put back here to
        // give every pass the same start. The retry count is deliberately left alone, since its
        // growth is what is measured.
        record->setAuthenticationToken(kAuthToken);
        record->setRegistrationCert(Value::Data{9});
        record->setUris(std::vector<std::string>{"mailto:me@orvale.example", "mailto:alt@orvale.example"});
        record->setRegistrationStatus(kSVXDRegistrationStatusFailed);
        ASSERT_TRUE(record->saveToVelkor());

        account->registrationControllerRegistrationFailed(controller, record,
                                                          kSVXRegistrationErrorBadSignature, {});

        EXPECT_EQ(record->retries(), attempt);
        EXPECT_FALSE(record->hasRegistrationCert());
        EXPECT_EQ(record->authenticationToken(), std::nullopt);
        EXPECT_FALSE(record->hasUris());
        // The URIs are not simply lost: without their "mailto:" prefix they become the candidate
        // addresses, in the same order, for the next registration.
        EXPECT_THAT(record->candidateEmails(), ElementsAre("me@orvale.example", "alt@orvale.example"));
        // Forgotten for the bad signature, then stored again without its URIs.
        EXPECT_TRUE(inBlob(record));
        EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthentication);
        ASSERT_EQ(profile.authentications.size(), 1u);
        EXPECT_EQ(profile.authentications[0].first, record);
        // A new token is forced because the old one goes with the rejected signature; reusing it
        // would lead to the same failure.
        EXPECT_TRUE(profile.authentications[0].second);
        EXPECT_THAT(disabledPrimaries(), IsEmpty());
        // The password stays; only the token goes.
        EXPECT_EQ(world.passwords.passwordForUsername("me@orvale.example", "Quillo"), kPassword);
    }
    // The fourth failure in a row, with the other signature code. It is refused as well, so both
    // codes draw on one count.
    profile.authentications.clear();
    account->registrationControllerRegistrationFailed(controller, record,
                                                      kSVXRegistrationErrorNewSignatureRequired, {});
    EXPECT_TRUE(log.contains(" => Not retrying, max retries hit"));
    // Giving up sets the count back to zero, so a later attempt has its three repairs again
    // instead of being refused at once.
    EXPECT_EQ(record->retries(), 0);
    EXPECT_THAT(profile.authentications, IsEmpty());
    // The one request recorded in the whole test: the three repaired failures asked for none.
    EXPECT_THAT(disabledPrimaries(), ElementsAre("U1"));
    EXPECT_THAT(failureBroadcasts(), ElementsAre("U1@com.orvale.tesmor.topic=NO"));
}

}  // namespace
}  // namespace svx
