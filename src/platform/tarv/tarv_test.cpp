#include "platform/tarv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

class TarvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the answer file must be root's";
        }
        fs::create_directories(root.path() / "etc/sorvex");
        answerFile = root.path() / "etc/sorvex/code-signatures.plist";
    }

    void writeAnswers(const Value::Dict& answers, mode_t mode = 0644) {
        std::ofstream(answerFile) << plist::encodeXML(Value(answers)).value();
        ::chmod(answerFile.c_str(), mode);
    }

    // A bundle whose Info.plist names `identifier` and the executable "exe" holding `code`.
    static void makeApp(const fs::path& bundle, const std::string& identifier, const std::string& code) {
        fs::create_directories(bundle);
        std::ofstream(bundle / "Info.plist")
            << plist::encodeXML(Value(Value::Dict{{"DwBundleIdentifier", Value(identifier)},
                                                  {"DwBundleExecutable", Value("exe")}}))
                   .value();
        std::ofstream(bundle / "exe") << code;
    }
    static Value::Dict withDigest(Value::Dict answer, const fs::path& path) {
        std::optional<Value::Data> digest = TrvCodeDigestForPath(path.native());
        EXPECT_TRUE(digest) << path;
        answer.emplace(kTrvAnswerCodeDigestKey, Value(digest.value_or(Value::Data{})));
        return answer;
    }

    ScopedTestRoot root;
    fs::path answerFile;
    const Value::Dict signedApp{
        {"SigningID", Value("com.example.app")},
        {"Entitlements", Value(Value::Dict{{"application-identifier", Value("T.app")}})},
        {"ValidatedByProfile", Value(true)}};
};

TEST_F(TarvTest, AnAnswerBindsToTheExecutablesDigestAndNotToWhereTheBundleLies) {
    const fs::path apps = root.path() / "Applications";
    makeApp(apps / "App.app", "com.example.app", "app code");
    makeApp(apps / "Bad.app", "com.example.bad", "bad code");
    fs::create_directories(root.path() / "stub");
    std::ofstream(root.path() / "stub/Pnq") << "stub code";
    Value::Dict failing = withDigest(signedApp, apps / "Bad.app");
    failing.insert_or_assign("SigningID", Value("com.example.bad"));
    failing.emplace("Code", Value(static_cast<long long>(0xE8008017)));
    Value::Dict stub{{"SigningID", Value("com.example.stub")}};
    Value::Dict undigested{{"SigningID", Value("com.example.undigested")}};
    writeAnswers({{"/Applications/App.app", Value(withDigest(signedApp, apps / "App.app"))},
                  {"/Applications/Bad.app", Value(failing)},
                  {"/stub/Pnq", Value(withDigest(stub, root.path() / "stub/Pnq"))},
                  {"/Applications/Undigested.app", Value(undigested)}});

    // The same code validates wherever it lies: a copy of the bundle elsewhere under the root too.
    fs::copy(apps / "App.app", root.path() / "Elsewhere.app", fs::copy_options::recursive);
    for (const std::string& path :
         {(apps / "App.app/").native(), std::string("/Applications/App.app"),
          std::string("/Applications/./App.app"), std::string("/Elsewhere.app")}) {
        std::optional<Value::Dict> info;
        EXPECT_EQ(TrvValidateSignatureAndCopyInfo(path, {}, &info), 0) << path;
        ASSERT_TRUE(info) << path;
        EXPECT_EQ(Value(*info), Value(signedApp));
    }
    std::optional<Value::Dict> info;
    EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/stub/Pnq", {}, &info), 0);
    EXPECT_EQ(Value(*info), Value(stub));
    info.reset();
    EXPECT_EQ(static_cast<std::uint32_t>(TrvValidateSignatureAndCopyInfo("/Applications/Bad.app", {}, &info)),
              0xE8008017u);
    EXPECT_FALSE(info);

    // Code changed, gone or reached through a link takes no answer, whatever its bundle says.
    makeApp(apps / "Changed.app", "com.example.app", "other code");
    makeApp(apps / "Gone.app", "com.example.app", "app code");
    fs::remove(apps / "Gone.app/exe");
    makeApp(apps / "Linked.app", "com.example.app", "");
    fs::remove(apps / "Linked.app/exe");
    fs::create_symlink(apps / "App.app/exe", apps / "Linked.app/exe");
    makeApp(apps / "Stranger.app", "com.example.stranger", "stranger code");
    makeApp(apps / "Undigested.app", "com.example.undigested", "some code");
    struct Case {
        const char* path;
        std::int32_t code;
    } cases[] = {
        {"/Applications/Changed.app", kTrvErrorCodeMismatch},
        {"/Applications/Gone.app", TrvPosixErrorCode(ENOENT)},
        {"/Applications/Linked.app", TrvPosixErrorCode(ELOOP)},
        {"/Applications/Stranger.app", kTrvErrorNoSignature},
        {"/Applications/Undigested.app", kTrvErrorCodeMismatch},
        {"/Applications/Missing.app", TrvPosixErrorCode(ENOENT)},
        {"/Applications", TrvPosixErrorCode(ENOENT)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrvValidateSignatureAndCopyInfo(c.path, {}, &info), c.code) << c.path;
        EXPECT_FALSE(info) << c.path;
    }
    // The executable's bytes, rewritten in place, are what is checked.
    std::ofstream(apps / "App.app/exe", std::ios::trunc) << "random bytes";
    EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/Applications/App.app", {}, &info), kTrvErrorCodeMismatch);
    EXPECT_EQ(TrvCopyErrorStringForErrorCode(kTrvErrorCodeMismatch), "The code does not match its signature");
}

TEST_F(TarvTest, OneCodeUnderSeveralAnswersTakesTheOneOfItsBundlesIdentifier) {
    const fs::path apps = root.path() / "Applications";
    makeApp(apps / "A.app", "com.example.a", "shared code");
    makeApp(apps / "B.app", "com.example.b", "shared code");
    makeApp(apps / "C.app", "com.example.c", "shared code");
    Value::Dict a{{"SigningID", Value("com.example.a")}};
    Value::Dict b{{"SigningID", Value("com.example.b")}};
    writeAnswers({{"a", Value(withDigest(a, apps / "A.app"))}, {"b", Value(withDigest(b, apps / "B.app"))}});
    std::optional<Value::Dict> info;
    EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/Applications/B.app", {}, &info), 0);
    EXPECT_EQ(Value(*info), Value(b));
    info.reset();
    EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/Applications/C.app", {}, &info), kTrvErrorNoSignature);
    EXPECT_FALSE(info);
    // One answer for the code is the code's, whatever the bundle calls itself (its caller compares).
    writeAnswers({{"a", Value(withDigest(a, apps / "A.app"))}});
    EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/Applications/C.app", {}, &info), 0);
    EXPECT_EQ(Value(*info), Value(a));
}

TEST_F(TarvTest, AnAnswerFileOthersCanChangeIsIgnoredWithOneLine) {
    const fs::path elsewhere = root.path() / "answers.plist";
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        fs::remove(answerFile);
        if (variant == 0) {
            writeAnswers({{"/Applications/App.app", Value(signedApp)}}, 0664);
        } else if (variant == 1) {
            writeAnswers({{"/Applications/App.app", Value(signedApp)}});
            ASSERT_EQ(::chown(answerFile.c_str(), 501, 0), 0);
        } else {
            writeAnswers({{"/Applications/App.app", Value(signedApp)}});
            fs::rename(answerFile, elsewhere);
            fs::create_symlink(elsewhere, answerFile);
        }
        CapturedLog log;
        std::optional<Value::Dict> info;
        EXPECT_EQ(TrvValidateSignatureAndCopyInfo("/Applications/App.app", {}, &info), kTrvErrorNoSignature);
        EXPECT_FALSE(info);
        EXPECT_EQ(log.count("Ignoring " + answerFile.string()), 1u);
    }
}

TEST_F(TarvTest, TheSubjectSummaryIsTheCertificatesCommonName) {
    const fs::path der = root.path() / "signer.der";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -days 1 "
        "-subj '/O=Example/CN=Example Developer: A (T1)' -outform DER -out " +
        der.native() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "openssl could not make a certificate";
    }
    std::ifstream in(der, std::ios::binary);
    const Value::Data bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(TrvCertificateSubjectSummary(bytes), "Example Developer: A (T1)");
    EXPECT_FALSE(TrvCertificateSubjectSummary(Value::Data(bytes.begin(), bytes.begin() + bytes.size() / 2)));
    EXPECT_FALSE(TrvCertificateSubjectSummary({}));
    EXPECT_TRUE(TrvCertificateParses(bytes));
    EXPECT_FALSE(TrvCertificateParses(Value::Data(bytes.begin(), bytes.begin() + bytes.size() / 2)));
}

}  // namespace
}  // namespace svx::platform
