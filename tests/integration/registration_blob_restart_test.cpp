// The built daemon on a root whose registration blob holds registered account records, one stored
// the way earlier builds stored an account's record (its service's identifier as its type) and one
// the way this one does: across a restart each account finds its own record, and the blob holds
// each once.
#include <signal.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/registration_key_pair.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "python_tool.h"
#include "registered_record.h"

namespace svx {
namespace {

using platform::Value;
using testing::hasLineWith;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 30;

// An account of each: the messaging account's record as earlier builds stored it (twice, see
// storeRegisteredRecords), the video-calling account's as this one does.
struct StoredAccount {
    const char* uniqueID;
    const char* service;  // the service's identifier
    const char* serviceType;
    const char* login;
    const char* storedService;  // what the stored record has under "service"
    std::int64_t applicationVersion;
};
constexpr StoredAccount kAccounts[] = {
    {"ACCOUNT-1", "com.orvale.tesmor", "Quillo", "earlier-build@example.com", "com.orvale.tesmor",
     platform::SVXQuilloProtocolVersionNumber},
    {"ACCOUNT-2", "com.orvale.qev", "Vistro", "this-build@example.com", "Vistro",
     platform::SVXInvitationProtocolVersionNumber},
};

const Value::Data kOlderCert{'O', 'L', 'D'};

bool hasPython() {
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

std::string blobService() {
    return SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(SVXVelkorBlobCurrentVersion);
}
std::string blobAccount() {
    return SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(SVXVelkorBlobCurrentVersion);
}

// The blob's record maps, as a restart reads the store.
Value::Array storedRecords() {
    platform::SQLiteCredentialStore store;
    const auto bytes = store.copyItem(blobService(), blobAccount());
    if (!bytes)
        return {};
    const auto blob = platform::plist::decode(*bytes);
    const Value::Array* data = blob ? (*blob)["data"].asArray() : nullptr;
    return data ? *data : Value::Array{};
}

// Stores, through the blob manager, a registered record for each account, then gives each stored
// map its stored service name (for the first, the form earlier builds wrote).
void storeRegisteredRecords() {
    std::vector<testing::RegisteredAccount> accounts;
    for (const StoredAccount& account : kAccounts)
        accounts.push_back({account.service, account.login, Value(account.applicationVersion)});
    ASSERT_TRUE(testing::saveRegisteredRecords(accounts));
    platform::SQLiteCredentialStore store;

    const auto bytes = store.copyItem(blobService(), blobAccount());
    ASSERT_TRUE(bytes);
    Value::Dict root = *platform::plist::decode(*bytes).value().asDict();
    Value::Array data = *root.at("data").asArray();
    ASSERT_EQ(data.size(), std::size(kAccounts));
    for (std::size_t i = 0; i < data.size(); ++i) {
        Value::Dict element = *data[i].asDict();
        ASSERT_EQ(element.at("main-id"), Value(kAccounts[i].login));
        element["service"] = Value(kAccounts[i].storedService);
        data[i] = Value(std::move(element));
    }
    // Earlier builds also wrote back the copy they had loaded (under the type, with the certificate
    // of an older registration) beside the one the account made: that registration is stored twice.
    Value::Dict olderCopy = *data[0].asDict();
    olderCopy["service"] = Value(kAccounts[0].serviceType);
    olderCopy["svx-registration-cert"] = Value(kOlderCert);
    data.insert(data.begin(), Value(std::move(olderCopy)));
    root["data"] = Value(std::move(data));
    ASSERT_TRUE(
        store.setItem(blobService(), blobAccount(), platform::plist::encodeBinary(Value(root)).value()));
}

TEST(RegistrationBlobRestartTest, EachAccountFindsItsStoredRecordAcrossARestartAndTheBlobHoldsItOnce) {
    if (!hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    std::vector<std::string> accounts;
    for (const StoredAccount& account : kAccounts)
        accounts.push_back(std::string(account.service) + "=" + account.login);
    ASSERT_TRUE(testing::writeAccountsWithPython(root.path(), accounts));
    storeRegisteredRecords();
    ASSERT_EQ(storedRecords().size(), 3u);

    // A first start and a restart: each account takes its registered record from the blob.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        for (const StoredAccount& account : kAccounts) {
            const std::string login = account.login;
            EXPECT_TRUE(daemon.waitForOutput(
                std::string("*** Activating registration: ") + account.uniqueID + "   Login: " + login,
                kTimeout))
                << daemon.output();
            EXPECT_TRUE(hasLineWith(daemon.output(), {"Using cached registration info: ", "[Registered: YES]",
                                                      "[Main ID: " + login + "]"}))
                << login << "\n"
                << daemon.output();
            EXPECT_FALSE(hasLineWith(daemon.output(), {"Didn't find a registration in the velkor for " +
                                                       std::string(account.serviceType) + " " + login}))
                << daemon.output();
        }
        // The second copy goes at the first start, and the blob is written without it.
        if (run == 1) {
            EXPECT_TRUE(daemon.waitForOutput("Dropping a second stored copy of registration", kTimeout))
                << daemon.output();
            EXPECT_TRUE(daemon.waitForOutput("** Saving registration data to velkor: Done **", kTimeout))
                << daemon.output();
        }
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    }

    // Each record once, the registered one kept, under its registration service type.
    std::map<std::string, int> stored;
    for (const Value& record : storedRecords()) {
        const std::string mainID = record["main-id"].asString() ? *record["main-id"].asString() : "";
        ++stored[mainID];
        EXPECT_NE(record["svx-registration-cert"], Value(kOlderCert)) << mainID;
        if (mainID == kAccounts[0].login) {
            EXPECT_EQ(record["service"], Value(kAccounts[0].serviceType));
        }
    }
    EXPECT_EQ(stored, (std::map<std::string, int>{{kAccounts[0].login, 1}, {kAccounts[1].login, 1}}));
}

}  // namespace
}  // namespace svx
