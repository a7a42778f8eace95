#include "installhelper/code_signing_verifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "installhelper/bundle_fixtures.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/signature_agnostic_hasher.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/tarv.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

TEST(PqiCodeSigningInfoTest, TheDictionaryFormHasAllSevenKeysAndReadsBackLoosely) {
    const PqiCodeSigningInfo bare(std::nullopt, std::nullopt, std::nullopt, true, false, true, false);
    const Value::Dict form = bare.dictionaryRepresentation();
    EXPECT_EQ(Value(form), Value(Value::Dict{{"com.orvale.Kestrin.Entitlements", Value(Value::Dict{})},
                                             {"SignerIdentity", Value("")},
                                             {"CodeInfoIdentifier", Value("")},
                                             {"ValidatedByProfile", Value(true)},
                                             {"ValidatedByUPP", Value(false)},
                                             {"AdHocSigned", Value(true)},
                                             {"ValidatedByFreeProfile", Value(false)}}));
    auto back = PqiCodeSigningInfo::initWithDictionaryRepresentation(Value(form));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->signerIdentity(), "");
    EXPECT_EQ(Value(*back->entitlements()), Value(Value::Dict{}));
    EXPECT_EQ(Value(back->dictionaryRepresentation()), Value(form));

    // Wrong kinds are none or false, numbers count as booleans.
    auto loose = PqiCodeSigningInfo::initWithDictionaryRepresentation(
        Value(Value::Dict{{"SignerIdentity", Value(5)},
                          {"com.orvale.Kestrin.Entitlements", Value("x")},
                          {"ValidatedByProfile", Value(1)},
                          {"AdHocSigned", Value("YES")}}));
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->signerIdentity());
    EXPECT_FALSE(loose->entitlements());
    EXPECT_TRUE(loose->validatedByProfile());
    EXPECT_FALSE(loose->isAdHocSigned());
    EXPECT_FALSE(PqiCodeSigningInfo::initWithDictionaryRepresentation(Value("not a map")));
}

TEST(PqiCodeSigningVerifierTest, ErrorTextsByTheCodesSpace) {
    EXPECT_EQ(PqiCodeSigningVerifier::errorStringForTrvError(kPqiTrvNoInfoError),
              platform::TrvCopyErrorStringForErrorCode(kPqiTrvNoInfoError));
    EXPECT_EQ(PqiCodeSigningVerifier::errorStringForTrvError((3 << 14) | 2),
              std::string("POSIX error 2 (") + std::strerror(2) + ")");
    EXPECT_EQ(PqiCodeSigningVerifier::errorStringForTrvError(0x12345), "Unknown error: 0x12345");
    EXPECT_EQ(PqiCodeSigningVerifier::errorStringForTrvError(static_cast<std::int32_t>(0xE8010001u)),
              "Unknown error: 0xe8010001");
}

// Watch executables against trusted hashes, and against a stub that is present.
class PqiStubValidationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !testing::hasPython()) {
            GTEST_SKIP() << "needs root (the answer file is root's) and python3";
        }
        scratch = platform::Roots::root() / ("stubs-" + std::to_string(::getpid()));
        fs::create_directories(scratch / "images");
        ASSERT_EQ(std::system(
                      ("python3 " SVX_TESTDATA_DIR "/make_images.py '" + (scratch / "images").string() + "'")
                          .c_str()),
                  0);
    }
    void TearDown() override {
        if (!scratch.empty()) {
            fs::remove_all(scratch);
            fs::remove(platform::Roots::root() / "etc/sorvex/code-signatures.plist");
        }
    }
    // A watch application whose executable is the fixture `image`, with the fixture `stub` as its stub.
    std::shared_ptr<PqiExecutableBundle> watchApp(const std::string& image, const std::string& stub = "") {
        const fs::path app = scratch / (image + "-" + stub + ".app");
        EXPECT_TRUE(testing::makeBundle(app, "com.example.watch"));
        fs::copy_file(scratch / "images" / image, app / "exe", fs::copy_options::overwrite_existing);
        if (!stub.empty()) {
            fs::create_directories(app / "_PindrelStub");
            fs::copy_file(scratch / "images" / stub, app / "_PindrelStub/Pnq");
            const fs::path answers = platform::Roots::root() / "etc/sorvex/code-signatures.plist";
            fs::create_directories(answers.parent_path());
            const std::string device =
                "/" + (app / "_PindrelStub/Pnq").lexically_relative(platform::Roots::root()).string();
            std::ofstream(answers)
                << platform::plist::encodeXML(
                       Value(Value::Dict{
                           {device,
                            Value(Value::Dict{
                                {platform::kTrvValidationInfoSigningID, Value("com.orvale.Pnq")},
                                {platform::kTrvAnswerCodeDigestKey,
                                 Value(platform::TrvCodeDigestForPath((app / "_PindrelStub/Pnq").native())
                                           .value())}})}}))
                       .value();
            ::chmod(answers.c_str(), 0644);
        }
        return PqiBundle::bundleForURL<PqiExecutableBundle>(app, nullptr);
    }
    PqiTrustedHashes hashesOf(const std::string& image) {
        PqiSignatureAgnosticHasher hasher(scratch / "images" / image, std::nullopt);
        EXPECT_TRUE(hasher.performHash().ok());
        return hasher.hashes();
    }

    fs::path scratch;
};

TEST_F(PqiStubValidationTest, EverySliceMustMatchATrustedHash) {
    const std::uint64_t arm32 = PqiSignatureAgnosticHasher::packedNumberForCPUType(12, 12);
    PqiTrustedHashes thin = hashesOf("thin32");
    PqiTrustedHashes withExtra = thin;
    withExtra.emplace(PqiSignatureAgnosticHasher::packedNumberForCPUType(7, 3), Value::Data(20, 1));
    PqiTrustedHashes wrong{{arm32, Value::Data(20, 0)}};
    PqiTrustedHashes fatArm32{{arm32, hashesOf("fat").at(arm32)}};
    struct Case {
        const char* image;
        const PqiTrustedHashes* trusted;
        const char* message;  // none: valid
    } cases[] = {
        {"thin32", &thin, nullptr},
        {"thin32", &withExtra, nullptr},
        {"thin32", &wrong, "did not match stub hash for cputype 12 cpusubtype 12"},
        {"fat", &fatArm32, "Did not validate all slice hashes"},
        {"tiny", &thin, "Unable to compute hash for executable"},
    };
    for (const Case& c : cases) {
        auto app = watchApp(c.image);
        ASSERT_TRUE(app);
        Error error;
        EXPECT_EQ(PqiCodeSigningVerifier::validateBundleExecutable(*app, std::nullopt, *c.trusted,
                                                                   std::nullopt, std::nullopt, &error),
                  c.message == nullptr)
            << c.image;
        if (c.message) {
            EXPECT_EQ(error.code(), 72);
            EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
                << error.localizedDescription();
            EXPECT_EQ(error.userInfo().at("LegacyErrorString"), Value("InvalidStubExecutable"));
        }
    }
}

TEST_F(PqiStubValidationTest, APresentStubsHashesReplaceTheBuiltInOnes) {
    const PqiTrustedHashes none;
    struct Case {
        const char* image;
        const char* stub;
        const char* message;
    } cases[] = {
        // Signed again, the stub hashes as the executable does.
        {"fat", "fat_resigned", nullptr},
        {"fat_code_changed", "fat_resigned", "did not match stub hash"},
        {"fat", "fat_one_named", "does not have required section __named"},
    };
    for (const Case& c : cases) {
        auto app = watchApp(c.image, c.stub);
        ASSERT_TRUE(app);
        Error error;
        EXPECT_EQ(PqiCodeSigningVerifier::validateBundleExecutable(
                      *app, app->bundleURL() / "_PindrelStub/Pnq", none, std::string("__named"),
                      std::string("com.orvale.Pnq"), &error),
                  c.message == nullptr)
            << c.image << " " << c.stub << " " << error.description();
        if (c.message) {
            EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
                << error.localizedDescription();
        }
    }
    // Without a stub or built-in hashes, nothing vouches for any slice.
    auto app = watchApp("thin32");
    Error error;
    EXPECT_FALSE(PqiCodeSigningVerifier::validatePindrelV2StubExecutableBundle(*app, &error));
    EXPECT_EQ(error.code(), 72);
}

}  // namespace
}  // namespace svx::installhelper
