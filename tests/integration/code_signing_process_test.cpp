// Bundles' code signing against the built kestrind and the signature validator's answer file, on
// the test's own root: this test program is the installer, named to the entitlement registry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "containers/client/container.h"
#include "containers/client/container_functions.h"
#include "installhelper/bundle_fixtures.h"
#include "installhelper/code_signing_verifier.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "kestrind_harness.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/quendal.h"
#include "platform/tarv.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using installhelper::PqiBundle;
using installhelper::PqiCodeSigningInfo;
using installhelper::PqiExecutableBundle;
using platform::Error;
using platform::Value;

constexpr const char* kBundles = "/var/containers/Bundle/Application/T";

class CodeSigningProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = testing::KestrindHarness::whyUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!installhelper::testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        harness = std::make_unique<testing::KestrindHarness>();
        harness->entitle("installer", fs::read_symlink("/proc/self/exe"), "com.example.installer",
                         {{"com.orvale.private.Kestrin.allowed", Value(true)}});
        ASSERT_TRUE(harness->start()) << harness->output();
        // kestrind's first start after a boot cleans the bundle directory of what it did not make:
        // it runs before the test makes its bundles there.
        std::uint64_t result = 0;
        EXPECT_FALSE(
            containers::container_copy_code_signing_info_for_identifier("com.example.none", &result));
        ASSERT_EQ(result, containers::kKqmClientErrorNotFound) << harness->output();
        const fs::path der = harness->root() / "signer.der";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -days 1 "
            "-subj '/CN=Example Developer (T1)' -outform DER -out " +
            der.native() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(der, std::ios::binary);
        certificate.assign(std::istreambuf_iterator<char>(in), {});
    }

    fs::path host(const std::string& device) const { return harness->root() / device.substr(1); }

    // A bundle at the device path; its validator answer (none: not named).
    std::shared_ptr<PqiExecutableBundle> bundle(const std::string& device, const std::string& identifier) {
        EXPECT_TRUE(installhelper::testing::makeBundle(host(device), identifier));
        Error error;
        auto opened = PqiBundle::bundleForURL<PqiExecutableBundle>(host(device), &error);
        EXPECT_TRUE(opened) << error.description();
        return opened;
    }
    Value::Dict signedAnswer(const std::string& identifier) const {
        return {{platform::kTrvValidationInfoSigningID, Value(identifier)},
                {platform::kTrvValidationInfoSignerCertificate,
                 Value::data(certificate.data(), certificate.size())},
                {platform::kTrvValidationInfoValidatedByProfile, Value(true)},
                {platform::kTrvValidationInfoEntitlements,
                 Value(Value::Dict{{"application-identifier", Value("T.x")}})}};
    }
    void writeAnswers(const Value::Dict& answers, mode_t mode = 0644) {
        const fs::path file = host(platform::kTrvAnswerFilePath);
        fs::create_directories(file.parent_path());
        Value::Dict bound;
        for (const auto& [path, answer] : answers) {
            bound.emplace(path, Value(installhelper::testing::answerBoundToCode(
                                    fs::exists(host(path)) ? host(path) : fs::path(path),
                                    *answer.asDict())));
        }
        std::ofstream(file) << platform::plist::encodeXML(Value(bound)).value();
        ::chmod(file.c_str(), mode);
    }
    void writeDeviceProperties(const Value::Dict& properties) {
        const fs::path file = platform::QnqDevicePropertiesPath();
        fs::create_directories(file.parent_path());
        std::ofstream(file) << platform::plist::encodeXML(Value(properties)).value();
        ::chmod(file.c_str(), 0644);
    }
    std::unique_ptr<testing::KestrindHarness> harness;
    Value::Data certificate;
};

TEST_F(CodeSigningProcessTest, AValidatedSignatureIsFinalAndSaysWhatTheAnswerSays) {
    const std::string path = std::string(kBundles) + "/A.app";
    auto app = bundle(path, "com.example.a");
    writeAnswers({{path, Value(signedAnswer("com.example.a"))}});
    Error error;
    std::optional<PqiCodeSigningInfo> info =
        app->codeSigningInfoByValidatingResources(false, false, true, &error);
    ASSERT_TRUE(info) << error.description();
    EXPECT_EQ(app->codeSignatureVerificationState(), installhelper::PqiCodeSignatureVerified);
    EXPECT_EQ(info->signerIdentity(), "Example Developer (T1)");
    EXPECT_EQ(info->codeInfoIdentifier(), "com.example.a");
    EXPECT_TRUE(info->validatedByProfile());
    EXPECT_FALSE(info->isAdHocSigned());
    EXPECT_EQ(Value(*info->entitlements()), Value(Value::Dict{{"application-identifier", Value("T.x")}}));
    // Final: a changed answer and other flags change nothing.
    writeAnswers({});
    auto again = app->codeSigningInfoByValidatingResources(true, true, true, &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(Value(again->dictionaryRepresentation()), Value(info->dictionaryRepresentation()));
}

// An answer vouches for the executable it was written for: code changed after it, or other code
// put where it was, does not validate.
TEST_F(CodeSigningProcessTest, AnAnswerHoldsOnlyForTheCodeItWasWrittenFor) {
    const std::string path = std::string(kBundles) + "/A.app";
    bundle(path, "com.example.a");
    writeAnswers({{path, Value(signedAnswer("com.example.a"))}});
    struct Case {
        const char* what;
        std::function<void()> change;
        std::uint32_t code;
    } cases[] = {
        {"the executable overwritten", [&] { std::ofstream(host(path) / "exe", std::ios::trunc) << "\x7f random"; },
         static_cast<std::uint32_t>(platform::kTrvErrorCodeMismatch)},
        {"another bundle at the listed place",
         [&] {
             fs::remove_all(host(path));
             installhelper::testing::makeBundle(host(path), "com.example.intruder");
         },
         static_cast<std::uint32_t>(platform::kTrvErrorNoSignature)},
    };
    for (const Case& c : cases) {
        c.change();
        auto fresh = PqiBundle::bundleForURL<PqiExecutableBundle>(host(path), nullptr);
        ASSERT_TRUE(fresh) << c.what;
        Error error;
        EXPECT_FALSE(fresh->codeSigningInfoByValidatingResources(false, false, true, &error)) << c.what;
        EXPECT_EQ(error.code(), 13) << c.what;
        EXPECT_EQ(error.userInfo().at(installhelper::PqiLibtarvErrorNumberKey),
                  Value(static_cast<unsigned long long>(c.code)))
            << c.what;
    }
}

TEST_F(CodeSigningProcessTest, AFailedValidationAndAMismatchAreFinalAndAMismatchCannotRun) {
    const std::string unsignedPath = std::string(kBundles) + "/U.app",
                      mismatched = std::string(kBundles) + "/M.app";
    auto unsignedApp = bundle(unsignedPath, "com.example.u");
    auto mismatch = bundle(mismatched, "com.example.m");
    writeAnswers({{mismatched, Value(signedAnswer("com.example.other"))}});

    Error error;
    EXPECT_FALSE(unsignedApp->codeSigningInfoByValidatingResources(false, false, true, &error));
    EXPECT_EQ(unsignedApp->codeSignatureVerificationState(), installhelper::PqiCodeSignatureInvalid);
    EXPECT_EQ(error.code(), 13);
    EXPECT_EQ(
        error.userInfo().at(installhelper::PqiLibtarvErrorNumberKey),
        Value(static_cast<unsigned long long>(static_cast<std::uint32_t>(platform::kTrvErrorNoSignature))));

    EXPECT_FALSE(mismatch->codeSigningInfoByValidatingResources(false, false, true, &error));
    EXPECT_EQ(mismatch->codeSignatureVerificationState(), installhelper::PqiCodeSignatureIdentifierMismatch);
    EXPECT_EQ(error.code(), 77);
    struct stat st {};
    ASSERT_EQ(::stat(mismatch->executableURL().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Even with an answer that would now pass, each answers its stored error.
    writeAnswers({{unsignedPath, Value(signedAnswer("com.example.u"))},
                  {mismatched, Value(signedAnswer("com.example.m"))}});
    for (auto& [app, code] : {std::pair{unsignedApp, 13}, std::pair{mismatch, 77}}) {
        Error later;
        EXPECT_FALSE(app->codeSigningInfoByValidatingResources(true, true, false, &later));
        EXPECT_EQ(later.code(), code);
    }
}

TEST_F(CodeSigningProcessTest, AdHocSignaturesPassOnlyWhereTheDeviceAllowsThem) {
    const std::string path = std::string(kBundles) + "/H.app";
    Value::Dict adHoc{{platform::kTrvValidationInfoSigningID, Value("com.example.h")}};
    auto refused = bundle(path, "com.example.h");
    writeAnswers({{path, Value(adHoc)}});
    Error error;
    EXPECT_FALSE(refused->codeSigningInfoByValidatingResources(false, false, true, &error));
    EXPECT_EQ(error.code(), 13);
    EXPECT_NE(error.localizedDescription().find("Failed to extract signer identity from"), std::string::npos);

    writeDeviceProperties({{installhelper::kPqiQnqAllowAdHocSignedBinaries, Value(true)}});
    auto allowed = PqiBundle::bundleForURL<PqiExecutableBundle>(host(path), nullptr);
    auto info = allowed->codeSigningInfoByValidatingResources(false, false, true, &error);
    ASSERT_TRUE(info) << error.description();
    EXPECT_TRUE(info->isAdHocSigned());
    EXPECT_FALSE(info->signerIdentity());
}

TEST_F(CodeSigningProcessTest, BuiltInPlacesGetInternalValidationAFrameworkWithoutExecutableIsAskedAgain) {
    installhelper::PqiGlobalConfiguration& configuration =
        installhelper::PqiGlobalConfiguration::sharedInstance();
    const fs::path framework = configuration.systemFrameworksRootDirectory() / "Frameworks/F.framework";
    const fs::path system = configuration.systemAppsDirectory() / "S.app";
    // The validator names what lies under the root by its device path.
    auto named = [&](const fs::path& path) {
        const fs::path relative = path.lexically_relative(harness->root());
        return relative.empty() || *relative.begin() == ".." ? path.string() : "/" + relative.string();
    };
    ASSERT_TRUE(installhelper::testing::makeBundle(framework, "com.example.f"));
    fs::remove(framework / "exe");
    ASSERT_TRUE(installhelper::testing::makeBundle(system, "com.example.s"));
    const Value adHoc(Value::Dict{{platform::kTrvValidationInfoSigningID, Value("com.example.s")}});
    writeAnswers({{named(system), adHoc}});

    auto f = PqiBundle::bundleForURL<PqiExecutableBundle>(framework, nullptr);
    ASSERT_TRUE(f);
    Error error;
    EXPECT_FALSE(f->codeSigningInfoByValidatingResources(false, false, true, &error));
    EXPECT_EQ(error.code(), 71);
    EXPECT_EQ(f->codeSignatureVerificationState(), installhelper::PqiCodeSignatureMissingFrameworkExecutable);
    // Not final: once the executable is there, the next request validates it.
    installhelper::testing::makeBundle(framework, "com.example.f");
    writeAnswers({{named(system), adHoc},
                  {named(framework),
                   Value(Value::Dict{{platform::kTrvValidationInfoSigningID, Value("com.example.f")}})}});
    EXPECT_TRUE(f->codeSigningInfoByValidatingResources(false, false, true, &error)) << error.description();
    EXPECT_EQ(f->codeSignatureVerificationState(), installhelper::PqiCodeSignatureVerified);

    auto s = PqiBundle::bundleForURL<PqiExecutableBundle>(system, nullptr);
    ASSERT_TRUE(s);
    auto info = s->codeSigningInfoByValidatingResources(false, false, true, &error);
    ASSERT_TRUE(info) << error.description();
    EXPECT_TRUE(info->isAdHocSigned());
    fs::remove_all(framework);
    fs::remove_all(system);
}

TEST_F(CodeSigningProcessTest, AnAnswerFileOthersCanWriteIsIgnored) {
    const std::string path = std::string(kBundles) + "/A.app";
    auto app = bundle(path, "com.example.a");
    writeAnswers({{path, Value(signedAnswer("com.example.a"))}}, 0666);
    platform::CapturedLog log;
    Error error;
    EXPECT_FALSE(app->codeSigningInfoByValidatingResources(false, false, true, &error));
    EXPECT_EQ(app->codeSignatureVerificationState(), installhelper::PqiCodeSignatureInvalid);
    EXPECT_EQ(log.count("writable by group or others"), 1u);
}

TEST_F(CodeSigningProcessTest, APlaceholderIsMadeUpNeverValidatedAndPushedAsOne) {
    const std::string path = std::string(kBundles) + "/P.app";
    auto placeholder = bundle(path, "com.example.p");
    ASSERT_TRUE(installhelper::PqiFileManager::defaultManager().markBundleAsPlaceholder(host(path)).ok());
    std::ofstream(host(path) / "PlaceholderEntitlements.plist")
        << platform::plist::encodeXML(Value(Value::Dict{{"com.example.group", Value(true)}})).value();
    Error error;
    auto info = placeholder->codeSigningInfoByValidatingResources(false, false, false, &error);
    ASSERT_TRUE(info) << error.description();
    EXPECT_EQ(placeholder->codeSignatureVerificationState(), installhelper::PqiCodeSignaturePlaceholder);
    EXPECT_EQ(info->signerIdentity(), "Unsigned Placeholder");
    EXPECT_EQ(info->codeInfoIdentifier(), "com.example.p");
    EXPECT_EQ(Value(*info->entitlements()), Value(Value::Dict{{"com.example.group", Value(true)}}));
    EXPECT_TRUE(info->validatedByProfile() && info->validatedByUPP() && info->validatedByFreeProfile());
    EXPECT_FALSE(info->isAdHocSigned());

    ASSERT_TRUE(placeholder->updateKqmWithCodeSigningInfoWithError(&error)) << error.description();
    // A placeholder's made-up information is never handed out, also after a restart.
    for (int start = 0; start < 2; ++start) {
        std::uint64_t result = 0;
        EXPECT_FALSE(containers::container_copy_code_signing_info_for_identifier("com.example.p", &result));
        EXPECT_EQ(result, containers::kKqmClientErrorNotFound) << harness->output();
        harness->kill();
        ASSERT_TRUE(harness->start());
    }
}

TEST_F(CodeSigningProcessTest, PushedInformationIsReadBackFromKestrindAlsoAfterARestart) {
    const std::string path = std::string(kBundles) + "/A.app";
    auto app = bundle(path, "com.example.a");
    // Nothing stored is code 21, and silent.
    {
        platform::CapturedLog log;
        EXPECT_FALSE(app->codeSigningInfoFromKqm());
        EXPECT_FALSE(log.contains("Failed to get code signing info"));
    }
    // Only verified or placeholder information is pushed.
    EXPECT_TRUE(app->updateKqmWithCodeSigningInfoWithError(nullptr));
    writeAnswers({{path, Value(signedAnswer("com.example.a"))}});
    auto info = app->codeSigningInfoByValidatingResources(false, false, true, nullptr);
    ASSERT_TRUE(info);
    Error error;
    ASSERT_TRUE(app->updateKqmWithCodeSigningInfoWithError(&error)) << error.description();
    for (int start = 0; start < 2; ++start) {
        writeAnswers({});
        auto fresh = PqiBundle::bundleForURL<PqiExecutableBundle>(host(path), nullptr);
        auto cached = fresh->codeSigningInfoByValidatingResources(false, false, false, &error);
        ASSERT_TRUE(cached) << error.description() << harness->output();
        EXPECT_EQ(fresh->codeSignatureVerificationState(),
                  installhelper::PqiCodeSignatureFromContainerManager);
        EXPECT_EQ(Value(cached->dictionaryRepresentation()), Value(info->dictionaryRepresentation()));
        harness->kill();
        ASSERT_TRUE(harness->start());
    }
    // A daemon that cannot be reached is not "nothing stored": that is logged.
    harness->kill();
    platform::CapturedLog log;
    EXPECT_FALSE(app->codeSigningInfoFromKqm());
    EXPECT_TRUE(log.contains("Failed to get code signing info for com.example.a: 73"));
}

TEST_F(CodeSigningProcessTest, IdentifiersThatOtherInstalledThingsHoldConflict) {
    Error error;
    ASSERT_TRUE(containers::KqmAppDataContainer::containerWithIdentifier("com.example.app-taken", true,
                                                                         nullptr, &error))
        << error.description();
    ASSERT_TRUE(containers::KqmZandrowPluginDataContainer::containerWithIdentifier("com.example.ext-taken",
                                                                                   true, nullptr, &error))
        << error.description();
    struct Case {
        const char* name;
        const char* identifier;
        std::int64_t code;  // 0: no conflict
        const char* kind;
    } cases[] = {
        {"E1.appex", "com.example.app-taken", 81, "App with identifier com.example.app-taken"},
        {"V1.vpnplugin", "com.example.app-taken", 81, "App with identifier"},
        {"V2.vpnplugin", "com.example.ext-taken", 81, "App Extension with identifier"},
        {"A1.app", "com.example.ext-taken", 81, "App Extension with identifier"},
        {"A2.app", "com.example.app-taken", 0, nullptr},
        {"E2.appex", "com.example.free", 0, nullptr},
        {"F.framework", "com.example.app-taken", 0, nullptr},
        {"C.bundle", "com.example.free", 4, "Don't know how to check bundle"},
    };
    for (const Case& c : cases) {
        auto opened = bundle(std::string(kBundles) + "/" + c.name, c.identifier);
        ASSERT_TRUE(opened);
        Error conflict;
        EXPECT_EQ(opened->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(nullptr, &conflict),
                  c.code == 0)
            << c.name;
        if (c.code) {
            EXPECT_EQ(conflict.code(), c.code) << c.name;
            EXPECT_NE(conflict.localizedDescription().find(c.kind), std::string::npos)
                << conflict.localizedDescription();
        }
    }
    // The signing identifier is checked as well.
    auto app = bundle(std::string(kBundles) + "/A3.app", "com.example.free");
    const PqiCodeSigningInfo signedAs(std::nullopt, std::string("com.example.ext-taken"), std::nullopt, false,
                                      false, false, false);
    EXPECT_FALSE(app->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(&signedAs, &error));
    EXPECT_EQ(error.code(), 81);
    // A question kestrind cannot answer is no answer.
    harness->kill();
    EXPECT_FALSE(app->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(nullptr, &error));
    EXPECT_EQ(error.code(), 4);
}

TEST_F(CodeSigningProcessTest, AStubMustBeThePlatformsOwnWithItsIdentifier) {
    const std::string stub = std::string(kBundles) + "/W.app/_PindrelStub/Pnq";
    fs::create_directories(host(stub).parent_path());
    std::ofstream(host(stub)) << "stub code";
    struct Case {
        Value::Dict answer;
        bool valid;
        const char* message;
    } cases[] = {
        {{{platform::kTrvValidationInfoSigningID, Value("com.orvale.Pnq")}}, true, ""},
        {{{platform::kTrvValidationInfoSigningID, Value("com.orvale.Pnq")},
          {platform::kTrvValidationInfoValidatedByProfile, Value(true)}},
         false,
         "not signed by Orvale."},
        {{{platform::kTrvValidationInfoSigningID, Value("com.example.pnq")}},
         false,
         "had unexpected signing identifier"},
        {{}, false, "had unexpected signing identifier"},
    };
    for (const Case& c : cases) {
        writeAnswers({{stub, Value(c.answer)}});
        Error error;
        EXPECT_EQ(installhelper::PqiCodeSigningVerifier::validateStubSignature(host(stub), "com.orvale.Pnq",
                                                                               &error),
                  c.valid)
            << c.message;
        if (!c.valid) {
            EXPECT_EQ(error.code(), 72);
            EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
                << error.localizedDescription();
        }
    }
}

}  // namespace
}  // namespace svx
