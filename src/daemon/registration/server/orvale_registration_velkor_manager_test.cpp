#include "daemon/registration/server/orvale_registration_velkor_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

class VelkorManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXOrvaleRegistration> record(std::int64_t type, std::string service,
                                                  std::string mainID) {
        auto r =
            std::make_shared<SVXOrvaleRegistration>(SVXOrvaleRegistration::Collaborators{.velkor = &manager});
        r->setRegistrationType(type);
        r->setServiceType(std::move(service));
        r->setMainID(std::move(mainID));
        return r;
    }

    SVXOrvaleRegistrationVelkorManager manager;
};

TEST_F(VelkorManagerTest, OneEntryPerServiceTypeAndIdentity) {
    auto phone = record(0, "Quillo", "+15550100");
    auto phoneAgain = record(0, "Quillo", "+15550199");  // the one phone-number registration
    auto account = record(1, "Quillo", "a@x");
    auto otherAccount = record(1, "Quillo", "b@x");
    auto video = record(0, "Vistro", "+15550100");
    for (const auto& r : {phone, account, otherAccount, video})
        EXPECT_TRUE(manager.addRegistration(r));
    EXPECT_TRUE(manager.addRegistration(phoneAgain));
    EXPECT_THAT(manager.registrations(), ElementsAre(account, otherAccount, video, phoneAgain));
    EXPECT_FALSE(manager.addRegistration(nullptr));

    // Another type matches only by equality.
    auto other = record(5, "Quillo", "x");
    EXPECT_TRUE(manager.addRegistration(other));
    EXPECT_FALSE(manager.removeRegistration(*record(5, "Quillo", "y")));
    EXPECT_TRUE(manager.removeRegistration(*record(5, "Quillo", "x")));

    platform::CapturedLog log;
    EXPECT_TRUE(manager.removeRegistration(*record(1, "Quillo", "a@x")));
    EXPECT_FALSE(manager.removeRegistration(*record(1, "Quillo", "a@x")));
    EXPECT_TRUE(log.contains("  => No matching registration found to remove"));
}

TEST_F(VelkorManagerTest, OverTheMaximumTheOldestGoesFirst) {
    for (std::size_t i = 0; i <= SVXOrvaleRegistrationVelkorManager::kMaxEntries; ++i)
        manager.addRegistration(record(1, "Quillo", std::to_string(i) + "@x"));
    EXPECT_EQ(manager.registrations().size(), 41u);
    manager.addRegistration(record(1, "Quillo", "new@x"));
    const auto kept = manager.registrations();
    ASSERT_EQ(kept.size(), 41u);
    EXPECT_EQ(kept.front()->mainID(), "1@x");
    EXPECT_EQ(kept.back()->mainID(), "new@x");
}

TEST_F(VelkorManagerTest, SecretsAreKeptByIDAndNeverLogged) {
    platform::CapturedLog log;
    manager.setAuthenticationCert(Value::Data{'C'}, "");
    EXPECT_EQ(manager.authenticationCertForID(""), std::nullopt);
    manager.setAuthenticationCert(Value::Data{'C'}, "U:1");
    EXPECT_EQ(manager.authenticationCertForID("U:1"), (Value::Data{'C'}));
    manager.setAuthenticationCert(std::nullopt, "U:1");
    EXPECT_EQ(manager.authenticationCertForID("U:1"), std::nullopt);

    std::optional<std::string> mainID = "untouched";
    manager.setSMSSignature("SIGNATURE-SECRET", "+1");
    EXPECT_EQ(manager.smsSignatureAndMainID(&mainID), "SIGNATURE-SECRET");
    EXPECT_EQ(mainID, "+1");
    // An empty main ID removes both.
    manager.setSMSSignature("SIGNATURE-SECRET", "");
    mainID = "untouched";
    EXPECT_EQ(manager.smsSignatureAndMainID(&mainID), std::nullopt);
    EXPECT_EQ(mainID, "untouched");
    EXPECT_FALSE(log.contains("SIGNATURE-SECRET"));
}

}  // namespace
}  // namespace svx
