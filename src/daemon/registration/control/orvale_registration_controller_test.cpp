#include "daemon/registration/control/orvale_registration_controller.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

namespace svx {
namespace {

class Device final : public platform::DeviceSupport {
  public:
    Device(bool sms, bool orvaleID) : m_sms(sms), m_orvaleID(orvaleID) {}
    bool supportsSMSIdentification() override { return m_sms; }
    bool supportsOrvaleIDIdentification() override { return m_orvaleID; }

  private:
    const bool m_sms;
    const bool m_orvaleID;
};

TEST(SVXOrvaleRegistrationControllerTest, TheRegistrationTypeNeedsItsIdentification) {
    struct Case {
        std::int64_t type;
        bool sms;
        bool orvaleID;
        bool supported;
        const char* line;  // the refusal's log line, none when supported
    };
    const Case cases[] = {
        {0, true, false, true, nullptr},
        {0, false, true, false, "System does not support SMS identification"},
        {1, false, true, true, nullptr},
        {1, true, false, false, "System does not support Orvale ID identification"},
        {2, true, true, false, "We don't support this unknown registration type (2)"},
        {-1, true, true, false, "We don't support this unknown registration type (-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " sms " << c.sms << " id " << c.orvaleID);
        Device device(c.sms, c.orvaleID);
        platform::CapturedLog log;
        EXPECT_EQ(SVXOrvaleRegistrationController::systemSupportsService("svx:quillo", c.type, device),
                  c.supported);
        EXPECT_EQ(log.records().size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST(SVXOrvaleRegistrationControllerTest, ThisDeviceRegistersAnOrvaleIDButNoPhoneNumber) {
    EXPECT_TRUE(SVXOrvaleRegistrationController::systemSupportsService("svx:quillo", 1));
    EXPECT_FALSE(SVXOrvaleRegistrationController::systemSupportsService("svx:quillo", 0));
}

}  // namespace
}  // namespace svx
