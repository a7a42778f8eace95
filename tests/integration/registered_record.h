// A registered account record, saved through the registration blob manager as a finished
// registration leaves it, for the tests that start the daemon on a registered account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/registration_key_pair.h"
#include "platform/system_monitor.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx::testing {

// `n` tells the records' IDs and certificates apart; the key pair signature is the device's, which
// the daemon reads too.
inline bool saveRegisteredRecord(SVXOrvaleRegistrationVelkorManager& manager, const std::string& serviceType,
                                 const std::string& login, std::uint8_t n,
                                 const platform::Value& applicationVersion,
                                 const std::string& keyPairSignature,
                                 const platform::Value::Data& pushToken = {1, 2, 3}) {
    using platform::Value;
    auto record =
        std::make_shared<SVXOrvaleRegistration>(SVXOrvaleRegistration::Collaborators{.velkor = &manager});
    record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    record->setServiceType(serviceType);
    record->setMainID(login);
    record->setProfileID("P:" + std::to_string(n));
    record->setSvxUserID("D:" + std::to_string(n));
    record->setPushToken(pushToken);
    record->setRegistrationCert(Value::Data{'R', n});
    record->setUris(std::vector<std::string>{"mailto:" + login});
    record->setRegistrationDate(platform::Date{700000000.0});
    record->setApplicationVersion(applicationVersion);
    record->setKeyPairSignature(keyPairSignature);
    record->setSVXVersion(Value(platform::SVXIDProtocolVersionNumber));
    record->setIdentityVersion(Value(platform::SVXIdentityVersionNumber));
    record->setEnvironment("production");
    record->setDeviceName("Test Watch");
    record->setAuthenticationCert(Value::Data{'A', n});
    return record->saveToVelkor();
}

// One registered account: its registration's service type, login and application version.
struct RegisteredAccount {
    std::string serviceType;
    std::string login;
    platform::Value applicationVersion;
    // The token the device registered with; the daemon registers again when its own differs.
    platform::Value::Data pushToken{1, 2, 3};
};

// Saves a registered record of each account in the current root's registration blob, registered
// with the device's own registration key pair (the daemon reads the same one); false when a save
// failed. Numbered from 1 in the order given.
inline bool saveRegisteredRecords(const std::vector<RegisteredAccount>& accounts) {
    platform::ManualDispatcher dispatcher;
    platform::SQLiteCredentialStore store;
    const std::string keyPairSignature =
        platform::RegistrationKeyPairProvider(store, platform::Preferences::shared(), "com.orvale.svx.daemon")
            .copyKeyPair()
            .signature;
    if (keyPairSignature.empty())
        return false;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    SVXOrvaleRegistrationVelkorManager manager(
        {.store = &store, .brimmond = &brimmond, .systemMonitor = &monitor});
    std::uint8_t n = 0;
    for (const auto& account : accounts)
        if (!saveRegisteredRecord(manager, account.serviceType, account.login, ++n,
                                  account.applicationVersion, keyPairSignature, account.pushToken))
            return false;
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
    return true;
}

// Makes the current root's message-protection identity and records its public data as registered,
// as a finished registration leaves them: a daemon started on the root then has no reason to
// register its accounts again. False when no public data could be made.
inline bool saveRegisteredIdentity() {
    platform::ManualDispatcher dispatcher;
    platform::SQLiteCredentialStore store;
    platform::SystemMonitor monitor;
    auto manager = SVXOrvaleRegistrationKeyManager::create(
        {.store = &store, .preferences = &platform::Preferences::shared(), .systemMonitor = &monitor});
    if (!manager->publicObrelleDataToRegister())
        return false;
    manager->didRegisterIdentity();
    dispatcher.runUntilIdle();
    return !manager->needsPublicDataUpdated();
}

}  // namespace svx::testing
