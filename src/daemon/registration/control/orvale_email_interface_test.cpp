#include "daemon/registration/control/orvale_email_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/registration/control/registration_test_support.h"
#include "platform/log.h"
#include "platform/mail_search_fake.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::FakeMailMessage;
using platform::FakeMailSearch;
using platform::KxqCriterion;
using platform::KxqCriterionQualifier;
using platform::KxqCriterionType;
using platform::Value;

constexpr const char* kDefaultSender = "vetting@test.example";
constexpr double kSearch = FakeMailSearch::kDefaultSearchDuration;
constexpr double kRetry = SVXOrvaleEmailInterface::kSearchRetryDelay;

struct Found {
    std::string email;
    std::optional<std::string> token;
    std::shared_ptr<SVXOrvaleRegistration> registration;
};

class RecordingListener : public SVXOrvaleEmailInterfaceListener {
  public:
    void centerFoundEmail(SVXOrvaleEmailInterface&, const std::string& email,
                          const std::optional<std::string>& token,
                          const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        found.push_back({email, token, registration});
    }
    std::vector<Found> found;
};

KxqCriterion fromTo(const std::string& sender, const std::string& recipient) {
    return KxqCriterion(
        {KxqCriterion(KxqCriterionType::Sender, KxqCriterionQualifier::Contains, sender),
         KxqCriterion(KxqCriterionType::AnyRecipient, KxqCriterionQualifier::Contains, recipient)},
        true);
}

class EmailInterfaceTest : public ::testing::Test {
  protected:
    EmailInterfaceTest() {
        interface.addListener(listener);
        record = world.record();
    }

    SVXOrvaleEmailInterface::Collaborators collaborators() {
        return {.serverBag = bag,
                .mailSearch = [this] { return installed ? mail : nullptr; },
                .defaultVettingSender = [] { return std::string(kDefaultSender); }};
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<FakeMailSearch> mail = std::make_shared<FakeMailSearch>();
    bool installed = true;
    SVXOrvaleEmailInterface interface { collaborators() };
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<SVXOrvaleRegistration> record;
};

TEST_F(EmailInterfaceTest, FoundAtTheThirdSearchHandsTheTokenOverAndStops) {
    const std::string email = "Vetted.User@Example.com";
    interface.startMonitoringForEmail(email, record);

    // Two fruitless searches, each followed by the 30 s wait; the mail arrives during the second wait.
    dispatcher.advance(kSearch);
    EXPECT_EQ(interface.searchAttemptForEmail(email), 0);
    dispatcher.advance(kRetry + kSearch);
    EXPECT_EQ(interface.searchAttemptForEmail(email), 1);
    mail->addMessage(FakeMailMessage{
        .sender = kDefaultSender,
        .recipients = {"someone@else.example", "vetted.user@example.com"},
        .subject = "Confirm your address",
        .headers = {{"x-vqd-vetting-token", "stale-token"}, {"x-vqd-vetting-token", "secret-token-3"}}});
    dispatcher.advance(kRetry);
    EXPECT_EQ(interface.searchAttemptForEmail(email), 2);
    EXPECT_TRUE(listener->found.empty());
    dispatcher.advance(kSearch);

    ASSERT_EQ(listener->found.size(), 1u);
    EXPECT_EQ(listener->found[0].email, email);
    EXPECT_EQ(listener->found[0].token, "secret-token-3");
    EXPECT_EQ(listener->found[0].registration, record);
    EXPECT_FALSE(interface.isWatching());

    // Every search asked the same: the default sender to the address in lower case, with the token
    // header, fetched and searched on the server.
    const auto requests = mail->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.criterion,
                  KxqCriterion({fromTo(kDefaultSender, "vetted.user@example.com")}, false));
        EXPECT_THAT(request.resultKeys,
                    ::testing::ElementsAre(platform::KxqResultsKeySender, platform::KxqResultsKeySubject,
                                           "x-vqd-vetting-token"));
        EXPECT_TRUE(request.shouldFetch);
        EXPECT_TRUE(request.onServer);
    }

    // The end of the matched search still arrives: it finds no entry and only logs.
    EXPECT_TRUE(log.contains("Bailing on search for email: (null)   after 10 attempts"));
    dispatcher.advance(10 * (kRetry + kSearch));
    EXPECT_EQ(mail->requests().size(), 3u);
    EXPECT_EQ(mail->runningSearches(), 0u);
    EXPECT_FALSE(log.contains("secret-token-3"));
}

TEST_F(EmailInterfaceTest, ExhaustedAfterElevenSearchesTheAddressStaysUntilCancelled) {
    const std::string email = "nobody@example.com";
    interface.startMonitoringForEmail(email, record);
    dispatcher.advance(kSearch + 20 * (kRetry + kSearch));

    EXPECT_EQ(mail->requests().size(), 11u);
    EXPECT_EQ(interface.searchAttemptForEmail(email), SVXOrvaleEmailInterface::kLastSearchAttempt);
    EXPECT_EQ(log.count("Bailing on search for email: nobody@example.com   after 10 attempts"), 1u);
    EXPECT_TRUE(listener->found.empty());

    // Still in the table: a new start only logs.
    interface.startMonitoringForEmail(email, record);
    EXPECT_TRUE(log.contains("Already have search running for email: nobody@example.com"));
    EXPECT_EQ(mail->requests().size(), 11u);

    interface.cancelMonitoringForEmail(email, nullptr);
    EXPECT_FALSE(interface.isWatching());
    interface.startMonitoringForEmail(email, record);
    EXPECT_EQ(mail->requests().size(), 12u);
    EXPECT_EQ(interface.searchAttemptForEmail(email), 0);
}

TEST_F(EmailInterfaceTest, CancelledBetweenSearchesNothingFollows) {
    struct Case {
        const char* name;
        double cancelAfter;
    };
    // While the first search runs, and while the interface waits to search again.
    for (const Case& c : {Case{"searching", kSearch / 2}, Case{"waiting", kSearch + kRetry / 2}}) {
        SCOPED_TRACE(c.name);
        const std::string email = std::string(c.name) + "@example.com";
        const std::size_t before = mail->requests().size();
        interface.startMonitoringForEmail(email, record);
        dispatcher.advance(c.cancelAfter);
        interface.cancelMonitoringForEmail(email, record);
        EXPECT_EQ(mail->runningSearches(), 0u);
        EXPECT_FALSE(interface.isWatching());

        // The vetting mail arriving now is never reported.
        mail->addMessage(FakeMailMessage{.sender = kDefaultSender, .recipients = {email}});
        dispatcher.advance(3 * (kRetry + kSearch));
        EXPECT_EQ(mail->requests().size(), before + 1);
        EXPECT_TRUE(listener->found.empty());
    }
    EXPECT_TRUE(
        log.contains("Not setting up another search, we look cancelled or done for: waiting@example.com"));
}

TEST_F(EmailInterfaceTest, BagSendersMakeOneSearchThatAcceptsAnyOfThem) {
    bag->setObject(kSVXVettingEmailFromBagKey, Value(Value::Array{Value("first@vetting.example"), Value(7),
                                                                  Value("second@vetting.example")}));
    const std::string email = "User@Example.com";
    interface.startMonitoringForEmail(email, record);
    interface.startMonitoringForEmail(email, world.record());
    ASSERT_EQ(mail->requests().size(), 1u);
    EXPECT_EQ(mail->requests()[0].criterion,
              KxqCriterion({fromTo("first@vetting.example", "user@example.com"),
                            fromTo("second@vetting.example", "user@example.com")},
                           false));
    EXPECT_TRUE(log.contains("Already have search running for email: User@Example.com"));

    // Mail from the second sender without a token header still confirms the address.
    mail->addMessage(FakeMailMessage{.sender = "second@vetting.example", .recipients = {"user@example.com"}});
    dispatcher.advance(kSearch);
    ASSERT_EQ(listener->found.size(), 1u);
    EXPECT_EQ(listener->found[0].token, std::nullopt);
    EXPECT_EQ(listener->found[0].registration, record);
}

TEST_F(EmailInterfaceTest, WithoutASearchNothingIsWatchedAndALaterStartTriesAgain) {
    installed = false;
    interface.startMonitoringForEmail("a@example.com", record);
    EXPECT_FALSE(interface.isWatching());

    installed = true;
    mail->setRefusesSearches(true);
    interface.startMonitoringForEmail("a@example.com", record);
    EXPECT_FALSE(interface.isWatching());
    EXPECT_EQ(mail->requests().size(), 1u);

    mail->setRefusesSearches(false);
    interface.startMonitoringForEmail("a@example.com", record);
    EXPECT_EQ(interface.searchAttemptForEmail("a@example.com"), 0);
}

TEST_F(EmailInterfaceTest, ARemovedListenerIsNotTold) {
    interface.removeListener(listener.get());
    auto other = std::make_shared<RecordingListener>();
    interface.addListener(other);
    interface.addListener(other);
    mail->addMessage(FakeMailMessage{.sender = kDefaultSender, .recipients = {"x@example.com"}});
    interface.startMonitoringForEmail("x@example.com", record);
    dispatcher.advance(kSearch);
    EXPECT_TRUE(listener->found.empty());
    EXPECT_EQ(other->found.size(), 1u);
}

// The process's default sender is the registration setting when it names one, else the built-in one;
// this device has no mail search to look up.
TEST(EmailInterfaceSharedTest, DefaultSenderIsASettingAndLinuxHasNoMailSearch) {
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    platform::Preferences::setSharedForTesting(preferences);
    const SVXOrvaleEmailInterface::Collaborators shared = SVXOrvaleEmailInterface::sharedCollaborators();
    EXPECT_EQ(shared.defaultVettingSender(), kSVXDefaultVettingEmailSender);
    ASSERT_TRUE(
        preferences->setValue(kSVXVettingEmailDefaultSenderKey, Value(""), kSVXVettingEmailSettingsDomain));
    EXPECT_EQ(shared.defaultVettingSender(), kSVXDefaultVettingEmailSender);
    ASSERT_TRUE(preferences->setValue(kSVXVettingEmailDefaultSenderKey, Value("other@vetting.example"),
                                      kSVXVettingEmailSettingsDomain));
    EXPECT_EQ(shared.defaultVettingSender(), "other@vetting.example");
    EXPECT_EQ(shared.mailSearch(), nullptr);
    platform::Preferences::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace svx
