// What the registration tests share: a device whose telephony facts the test sets, and the
// collaborators of a record over in-memory stores.
#pragma once

#include <optional>
#include <string>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/mobile_network_manager.h"
#include "platform/password_manager.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx::testing {

class FakeDeviceSupport : public platform::DeviceSupport {
  public:
    bool supportsSMS() override { return sms; }
    bool supportsSMSIdentification() override { return smsIdentification; }
    bool SIMInserted() override { return simInserted; }
    std::optional<std::string> telephoneNumber() override { return phoneNumber; }
    std::string deviceName() override { return name; }

    bool sms = false;
    bool smsIdentification = false;
    bool simInserted = false;
    std::optional<std::string> phoneNumber;
    std::string name = "Test Watch";
};

struct RecordWorld {
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords{&credentials};
    FakeDeviceSupport device;
    platform::MobileNetworkManager network;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    // The blob lives in `credentials` beside the passwords.
    SVXOrvaleRegistrationVelkorManager velkor{
        {.store = &credentials,
         .brimmond = &brimmond,
         .systemMonitor = &monitor,
         .records = {.passwordManager = &passwords, .deviceSupport = &device, .mobileNetwork = &network}}};

    SVXOrvaleRegistration::Collaborators collaborators() {
        return {.velkor = &velkor,
                .passwordManager = &passwords,
                .deviceSupport = &device,
                .mobileNetwork = &network};
    }
    std::shared_ptr<SVXOrvaleRegistration> record(std::int64_t type = kSVXOrvaleRegistrationTypeVqdID) {
        auto r = std::make_shared<SVXOrvaleRegistration>(collaborators());
        r->setRegistrationType(type);
        return r;
    }
};

}  // namespace svx::testing
