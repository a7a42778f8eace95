// The account plug-ins as their hosts load them: built modules, loaded by the production loader,
// calling the daemon through the production client connection. The daemon's side is a listener
// that records what the client library sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/authentication_dictionary.h"
#include "client/daemon_connection.h"
#include "platform/account_store.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/velkor.h"
#include "plugins/accounts/host/account_host.h"
#include "plugins/accounts/host/account_plugin_loader.h"
#include "protocol/daemon_protocol.h"

namespace svx {
namespace {

using platform::StoredAccount;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSecretToken = "TOKEN-5e1c7e7";
constexpr const char* kSecretPassword = "PASSWORD-9ab3";

// The daemon's grant service as far as the plug-ins reach it: answers the grant, records every
// request, and answers the round trip the client library waits on.
class RecordingDaemon {
  public:
    explicit RecordingDaemon(platform::Queue& queue) {
        auto listener = platform::qlm::Listener::create(
            kSVXDaemonAuthGrantPortName, queue,
            [this](std::shared_ptr<platform::qlm::Connection> connection) {
                connection->setEventHandler([this, connection](const platform::qlm::Event& event) {
                    const auto* message = std::get_if<platform::qlm::Message>(&event);
                    if (!message)
                        return;
                    if ((*message)[kSVXGrantSetupRequestKey].asBool()) {
                        if (refuseGrants) {
                            connection->cancel();
                            return;
                        }
                        ++grants;
                        if (auto reply = message->createReply())
                            (void)connection->send(std::move(*reply));
                        return;
                    }
                    auto invocation = platform::qlm::decodeInvocation(*message, SVXDaemonProtocol());
                    if (!invocation)
                        return;
                    if (invocation->selector() == "getDeliveryStats") {
                        auto callback = platform::qlm::encodeInvocation(
                            SVXDaemonListenerProtocol(), "deliveryStats:", {Value(Value::Dict{})});
                        if (callback)
                            (void)connection->send(std::move(*callback));
                        return;
                    }
                    requests.push_back({invocation->selector(), invocation->arguments()});
                });
                connection->resume();
                m_connections.push_back(connection);
            });
        EXPECT_TRUE(listener) << (listener ? "" : listener.error().description());
        if (listener)
            m_listener = std::move(listener.value());
    }
    ~RecordingDaemon() {
        if (m_listener)
            m_listener->cancel();
        for (auto& connection : m_connections)
            connection->cancel();
    }

    struct Request {
        std::string selector;
        std::vector<Value> arguments;
    };
    int grants = 0;
    bool refuseGrants = false;  // as the daemon does for a client it does not know
    std::vector<Request> requests;

  private:
    std::shared_ptr<platform::qlm::Listener> m_listener;
    std::vector<std::shared_ptr<platform::qlm::Connection>> m_connections;
};

class AccountPluginsTest : public ::testing::Test {
  protected:
    AccountPluginsTest() {
        platform::CredentialStore::setSharedForTesting(m_credentials);
        SVXDaemonConnection::setSharedInstanceForTesting(&m_connection);
    }
    ~AccountPluginsTest() override {
        SVXDaemonConnection::setSharedInstanceForTesting(nullptr);
        platform::CredentialStore::setSharedForTesting(nullptr);
    }

    std::unique_ptr<SVXAccountPluginLoader::Loaded> load(const char* module) {
        auto loaded = SVXAccountPluginLoader::load(module, ::geteuid());
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().description());
        return loaded ? std::move(loaded.value()) : nullptr;
    }

    // Runs one host call to its end, on the manual clock.
    std::vector<std::string> runHostCall(SVXAccountPluginLoader::Loaded& plugin, const Value::Dict& call,
                                         int expectedStatus = 0) {
        std::vector<std::string> output;
        SVXAccountHost host(plugin, m_store, [&](const std::string& line) { output.push_back(line); });
        bool finished = false;
        host.run(call, [&](int status) {
            EXPECT_EQ(status, expectedStatus);
            finished = true;
        });
        for (int i = 0; i < 150 && !finished; ++i)
            m_dispatcher.advance(0.1);
        EXPECT_TRUE(finished);
        return output;
    }

    std::filesystem::path storeFile() const { return m_root.path() / "store" / "Accounts.plist"; }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    std::shared_ptr<platform::InMemoryCredentialStore> m_credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    RecordingDaemon m_daemon{platform::Queue::main()};
    SVXDaemonConnection m_connection{
        {.serviceName = kSVXDaemonAuthGrantPortName, .listenerID = "account-plugins-test", .setupInfo = {}}};
    platform::AccountStore m_store{storeFile()};
    platform::CapturedLog m_log;
};

Value::Dict authenticationResponse(const std::string& orvaleID) {
    return {
        {SVXAuthenticationServerResponseKeyOrvaleID, Value(orvaleID)},
        {SVXAuthenticationServerResponseKeyAuthToken, Value(kSecretToken)},
        {SVXAuthenticationServerResponseKeyProfileID, Value("P:42")},
        {SVXAuthenticationServerResponseKeyStatus, Value(5000)},
        {SVXAuthenticationServerResponseKeySelfHandle,
         Value(Value::Dict{{"uri", Value("mailto:a@example.org")}})},
        {SVXAuthenticationServerResponseKeyHandles,
         Value(
             Value::Array{Value(Value::Dict{{"uri", Value("mailto:a@example.org")}, {"status", Value(5051)}}),
                          Value(Value::Dict{{"uri", Value("tel:+15550100")}, {"status", Value(5050)}}),
                          Value(Value::Dict{{"uri", Value("mailto:b@example.org")}})})},
    };
}

void expectNoSecretLogged(const platform::CapturedLog& log) {
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(kSecretToken), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kSecretPassword), std::string::npos) << record.message;
    }
}

// ----- Quenteral -----------------------------------------------------------------------------

TEST_F(AccountPluginsTest, QuenteralCreatesTheAccountAndUpdatesTheDaemonWithVettedHandlesOnly) {
    auto plugin = load(QUENTERAL_MODULE);
    ASSERT_TRUE(plugin && plugin->principal.authenticationDelegate);
    Value::Dict parameters{
        {SVXAuthenticationDictionaryKeySVXDelegate, Value(authenticationResponse("A@example.org"))},
        {SVXAuthenticationDictionaryKeyPassword, Value(kSecretPassword)}};
    auto output = runHostCall(
        *plugin, {{"call", Value("didReceiveAuthenticationResponseParameters:accountStore:completion:")},
                  {"parameters", Value(parameters)}});
    EXPECT_THAT(output, ElementsAre("completion"));

    // A new instance reads what was saved, as a restart would.
    platform::AccountStore reread(storeFile());
    auto accounts = reread.accountsWithAccountType(platform::XqcAccountTypeIdentifierSorvex);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].username, "A@example.org");
    EXPECT_TRUE((*accounts)[0].authenticated);
    EXPECT_EQ(reread.credentialForAccount((*accounts)[0])->token, kSecretToken);
    // The credential is not in the file.
    auto bytes = platform::files::readFile(storeFile(), 1 << 20);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()).find(kSecretToken), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(storeFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(m_daemon.requests.size(), 1u);
    EXPECT_EQ(m_daemon.requests[0].selector, "nubraUpdateForUserName:accountInfo:");
    EXPECT_EQ(*m_daemon.requests[0].arguments[0].asString(), "A@example.org");
    const Value& info = m_daemon.requests[0].arguments[1];
    EXPECT_EQ(info[kSVXServiceDefaultsAuthorizationIDKey], Value("P:42"));
    EXPECT_EQ(info[kSVXServiceDefaultsSelfHandleKey], Value("mailto:a@example.org"));
    EXPECT_EQ(info[kSVXServiceDefaultsVettedAliasesKey], Value(Value::Array{Value("a@example.org")}));
    EXPECT_TRUE(m_log.contains("  => password : REDACTED"));
    expectNoSecretLogged(m_log);
}

TEST_F(AccountPluginsTest, QuenteralUpdatesTheAccountWhoseOriginalUsernameMatchesInAnotherCase) {
    StoredAccount existing{.identifier = "acct-1", .username = "someone-else"};
    existing.properties["originalUsername"] = Value("a@EXAMPLE.org");
    StoredAccount other{.identifier = "acct-2", .username = "nobody@example.org"};
    m_store.setAccounts(platform::XqcAccountTypeIdentifierSorvex, {existing, other});
    auto plugin = load(QUENTERAL_MODULE);
    ASSERT_TRUE(plugin);
    Value::Dict response = authenticationResponse("A@example.org");
    response.erase(SVXAuthenticationServerResponseKeyHandles);
    runHostCall(
        *plugin,
        {{"call", Value("didReceiveAuthenticationResponseParameters:accountStore:completion:")},
         {"parameters", Value(Value::Dict{{SVXAuthenticationDictionaryKeySVXDelegate, Value(response)}})}});

    auto accounts =
        platform::AccountStore(storeFile()).accountsWithAccountType(platform::XqcAccountTypeIdentifierSorvex);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 2u);  // updated in place, none created
    EXPECT_EQ((*accounts)[0].identifier, "acct-1");
    EXPECT_TRUE((*accounts)[0].authenticated);
    EXPECT_EQ((*accounts)[0].properties.at(SVXAuthenticationDictionaryKeyProfileID), Value("P:42"));
    EXPECT_FALSE((*accounts)[1].authenticated);
    // No 5051 handle: no vetted aliases.
    ASSERT_EQ(m_daemon.requests.size(), 1u);
    EXPECT_FALSE(m_daemon.requests[0].arguments[1].contains(kSVXServiceDefaultsVettedAliasesKey));
}

TEST_F(AccountPluginsTest, QuenteralWithoutItsParametersOrAnythingToSendSendsNothing) {
    auto plugin = load(QUENTERAL_MODULE);
    ASSERT_TRUE(plugin);
    struct Case {
        Value::Dict parameters;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{{"other", Value(1)}}, "Missing necessary setup parameters for service type"},
        {{{SVXAuthenticationDictionaryKeySVXDelegate, Value(Value::Dict{{"unrelated", Value("x")}})}},
         "   Nothing to update, moving along"},
    };
    for (const auto& c : cases) {
        m_log.clear();
        auto output = runHostCall(
            *plugin, {{"call", Value("didReceiveAuthenticationResponseParameters:accountStore:completion:")},
                      {"parameters", Value(c.parameters)}});
        EXPECT_THAT(output, ElementsAre("completion"));
        EXPECT_TRUE(m_log.contains(c.line)) << c.line;
    }
    EXPECT_THAT(m_daemon.requests, IsEmpty());
}

// The update the plug-in sends is its call's purpose: when the daemon does not take it (here it
// refuses the host's grant), the call fails with the reason.
TEST_F(AccountPluginsTest, QuenteralFailsWhenTheDaemonDoesNotTakeTheUpdate) {
    auto plugin = load(QUENTERAL_MODULE);
    ASSERT_TRUE(plugin);
    m_daemon.refuseGrants = true;
    auto output = runHostCall(
        *plugin,
        {{"call", Value("didReceiveAuthenticationResponseParameters:accountStore:completion:")},
         {"parameters",
          Value(Value::Dict{{SVXAuthenticationDictionaryKeySVXDelegate, Value(authenticationResponse("a@x.org"))}})}},
        1);
    EXPECT_THAT(output, ElementsAre("completion", "failure: The daemon did not confirm the account update"));
    EXPECT_THAT(m_daemon.requests, IsEmpty());
}

// ----- Hosperane -----------------------------------------------------------------------------

Value::Dict accountChange(std::int64_t type, const char* accountType, const std::string& username,
                          bool primary) {
    Value::Dict account{{"Identifier", Value("cloud-1")},
                        {"AccountType", Value(accountType)},
                        {"Username", Value(username)},
                        {"Properties", Value(Value::Dict{{"primaryAccount", Value(primary)}})}};
    return {{"call", Value("account:didChangeWithType:inStore:oldAccount:")},
            {"changeType", Value(static_cast<long long>(type))},
            {"account", Value(account)},
            {"oldAccount", Value(account)}};
}

TEST_F(AccountPluginsTest, HosperaneSignsInOnceTheCloudAccountAndItsSorvexAccountBothExist) {
    auto plugin = load(HOSPERANE_MODULE);
    ASSERT_TRUE(plugin && plugin->principal.accountNotificationPlugin);
    // The cloud account first: the set-up waits for the Sorvex account.
    runHostCall(*plugin,
                accountChange(platform::kXqcAccountChangeTypeAdded,
                              platform::XqcAccountTypeIdentifierOrvaleAccount, "a@example.org", true));
    EXPECT_TRUE(m_log.contains("No existing XqcAccount for a@example.org, waiting..."));
    EXPECT_THAT(m_daemon.requests, IsEmpty());

    StoredAccount sorvex{.identifier = "svx-1", .username = "A@Example.org"};
    sorvex.properties["status"] = Value(5000);
    sorvex.properties[SVXAuthenticationDictionaryKeyAccountInfo] = Value(Value::Dict{{"k", Value("v")}});
    sorvex.credential = platform::XqcAccountCredential{.token = kSecretToken, .password = std::nullopt};
    ASSERT_TRUE(m_store.saveAccount(platform::XqcAccountTypeIdentifierSorvex, sorvex));
    Value::Dict added = accountChange(platform::kXqcAccountChangeTypeAdded,
                                      platform::XqcAccountTypeIdentifierSorvex, "A@Example.org", false);
    Value::Dict account = *added["account"].asDict();
    account["Identifier"] = Value("svx-1");
    account["Properties"] = Value(sorvex.properties);
    added["account"] = Value(account);
    runHostCall(*plugin, added);
    ASSERT_EQ(m_daemon.requests.size(), 1u);
    EXPECT_EQ(m_daemon.requests[0].selector,
              "nubraSignInWithUserName:authToken:password:accountInfo:accountStatus:");
    EXPECT_EQ(m_daemon.requests[0].arguments[1], Value(kSecretToken));
    EXPECT_TRUE(m_daemon.requests[0].arguments[2].isNull());
    EXPECT_EQ(m_daemon.requests[0].arguments[3], Value(Value::Dict{{"k", Value("v")}}));
    EXPECT_EQ(m_daemon.requests[0].arguments[4], Value(5000));

    // The set-up ran: a second change of that account does nothing.
    runHostCall(*plugin, added);
    EXPECT_EQ(m_daemon.requests.size(), 1u);
    expectNoSecretLogged(m_log);
}

TEST_F(AccountPluginsTest, HosperaneSignsOutOnADeletionAndSkipsWhatIsNotPrimaryOrOnlyModified) {
    auto plugin = load(HOSPERANE_MODULE);
    ASSERT_TRUE(plugin);
    runHostCall(*plugin,
                accountChange(platform::kXqcAccountChangeTypeAdded,
                              platform::XqcAccountTypeIdentifierOrvaleAccount, "a@example.org", false));
    EXPECT_TRUE(m_log.contains("  => Not a primary account, skipping"));
    runHostCall(*plugin,
                accountChange(platform::kXqcAccountChangeTypeModified,
                              platform::XqcAccountTypeIdentifierOrvaleAccount, "a@example.org", true));
    EXPECT_THAT(m_daemon.requests, IsEmpty());
    runHostCall(*plugin,
                accountChange(platform::kXqcAccountChangeTypeDeleted,
                              platform::XqcAccountTypeIdentifierOrvaleAccount, "a@example.org", true));
    ASSERT_EQ(m_daemon.requests.size(), 1u);
    EXPECT_EQ(m_daemon.requests[0].selector, "nubraSignOut");
}

// ----- Ulvanderis ----------------------------------------------------------------------------

TEST_F(AccountPluginsTest, UlvanderisAsksForVersionFourAndPicksTheAuthorizationID) {
    auto plugin = load(ULVANDERIS_MODULE);
    ASSERT_TRUE(plugin && plugin->principal.setupAssistantDelegateService);
    auto& service = *plugin->principal.setupAssistantDelegateService;
    EXPECT_EQ(service.accountSetupRequestParameters(), (Value::Dict{{"protocol-version", Value("4")}}));
    EXPECT_EQ(service.delegateServiceIdentifier(), SVXAuthenticationDictionaryKeySVXDelegate);

    struct Case {
        const char* realmUserID;  // null: absent
        const char* expected;     // null: no sign-in
    };
    for (const Case& c : {Case{"", "P:42"}, Case{"R:7", "R:7"}}) {
        Value::Dict response = authenticationResponse("a@example.org");
        response[SVXAuthenticationServerResponseKeyRealmUserID] = Value(c.realmUserID);
        m_daemon.requests.clear();
        auto output = runHostCall(*plugin, {{"call", Value("completeSetupWithResponseParameters:handler:")},
                                            {"parameters", Value(response)}});
        EXPECT_THAT(output, ElementsAre("completion: success"));
        ASSERT_EQ(m_daemon.requests.size(), 1u);
        EXPECT_EQ(m_daemon.requests[0].arguments[3][kSVXServiceDefaultsAuthorizationIDKey],
                  Value(c.expected));
        EXPECT_EQ(m_daemon.requests[0].arguments[1], Value(kSecretToken));
    }
    expectNoSecretLogged(m_log);
}

TEST_F(AccountPluginsTest, UlvanderisCompletesAfterOneSecondUnlessTheSetupFailedMeanwhile) {
    auto plugin = load(ULVANDERIS_MODULE);
    ASSERT_TRUE(plugin);
    auto& service = *plugin->principal.setupAssistantDelegateService;
    Value::Dict response = authenticationResponse("a@example.org");
    response.erase(SVXAuthenticationServerResponseKeyProfileID);

    int completions = 0;
    service.completeSetupWithResponseParameters(response, [&](bool success, const auto& error) {
        EXPECT_TRUE(success);
        EXPECT_FALSE(error);
        ++completions;
    });
    m_dispatcher.advance(0.9);
    EXPECT_EQ(completions, 0);
    m_dispatcher.advance(0.1);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(m_log.contains("Missing either the orvaleID"));

    service.completeSetupWithResponseParameters(authenticationResponse("a@example.org"),
                                                [&](bool, const auto&) { ++completions; });
    m_dispatcher.advance(0.5);
    service.setupOperationFailed();
    m_dispatcher.advance(5);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(m_log.contains("... not dispatching completion, cancelled"));
    // The sign-in went out before the failure; the one without a profile ID never did.
    ASSERT_EQ(m_daemon.requests.size(), 1u);
    EXPECT_EQ(*m_daemon.requests[0].arguments[0].asString(), "a@example.org");
}

// ----- the loader and the store ---------------------------------------------------------------

TEST_F(AccountPluginsTest, TheLoaderRefusesAModuleOthersCanChange) {
    const std::filesystem::path dir = m_root.path() / "modules";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const std::filesystem::path copy = dir / "Quenteral.so";
    std::filesystem::copy_file(QUENTERAL_MODULE, copy);
    ::chmod(copy.c_str(), 0644);
    EXPECT_TRUE(SVXAccountPluginLoader::load(copy, ::geteuid()));
    ::chmod(copy.c_str(), 0666);
    auto writable = SVXAccountPluginLoader::load(copy, ::geteuid());
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().code(), kSVXAccountPluginErrorNotTrusted);
    ::chmod(copy.c_str(), 0644);
    auto foreign = SVXAccountPluginLoader::load(copy, ::geteuid() + 1);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code(), kSVXAccountPluginErrorNotTrusted);
}

TEST_F(AccountPluginsTest, AStoreWrittenByPlistlibIsReadAndADamagedOneIsMovedAsideBeforeAWrite) {
    std::filesystem::create_directories(storeFile().parent_path());
    const std::string script =
        "import plistlib,sys\n"
        "d={'AccountTypes':[{'Identifier':'com.orvale.account.OrvaleAccount','Accounts':["
        "{'Identifier':'c1','Username':'a@example.org','Properties':{'primaryAccount':True}},"
        "{'Identifier':7},'junk']}]}\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps(d,fmt=plistlib.FMT_BINARY))\n";
    std::filesystem::path scriptFile = m_root.path() / "write.py";
    {
        FILE* f = std::fopen(scriptFile.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    ASSERT_EQ(std::system(("python3 " + scriptFile.string() + " " + storeFile().string()).c_str()), 0);
    auto accounts = m_store.accountsWithAccountType(platform::XqcAccountTypeIdentifierOrvaleAccount);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].username, "a@example.org");
    EXPECT_TRUE((*accounts)[0].boolProperty(platform::kXqcAccountPropertyPrimaryAccount));

    const std::string damaged = "bplist00 not really";
    ASSERT_TRUE(platform::files::writeAtomically(
        storeFile(), {reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()}, 0600));
    EXPECT_THAT(*m_store.accountsWithAccountType(platform::XqcAccountTypeIdentifierOrvaleAccount), IsEmpty());
    ASSERT_TRUE(
        m_store.saveAccount(platform::XqcAccountTypeIdentifierSorvex, StoredAccount{.username = "x"}));
    std::filesystem::path aside = storeFile();
    aside += ".damaged";
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(platform::AccountStore(storeFile())
                  .accountsWithAccountType(platform::XqcAccountTypeIdentifierSorvex)
                  ->size(),
              1u);
}

}  // namespace
}  // namespace svx
