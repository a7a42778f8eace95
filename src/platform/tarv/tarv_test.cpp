#include "platform/tarv.h"

#include <sys/stat.h>
#include <unistd.h>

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

    ScopedTestRoot root;
    fs::path answerFile;
    const Value::Dict signedApp{
        {"SigningID", Value("com.example.app")},
        {"Entitlements", Value(Value::Dict{{"application-identifier", Value("T.app")}})},
        {"ValidatedByProfile", Value(true)}};
};

TEST_F(TarvTest, AnAnswerIsFoundByItsDevicePathAndAPathItDoesNotNameIsNotSigned) {
    Value::Dict failing = signedApp;
    failing.emplace("Code", Value(static_cast<long long>(0xE8008017)));
    writeAnswers({{"/Applications/App.app", Value(signedApp)}, {"/Applications/Bad.app", Value(failing)}});

    for (const std::string& path :
         {(root.path() / "Applications/App.app/").native(), std::string("/Applications/App.app"),
          std::string("/Applications/./App.app")}) {
        std::optional<Value::Dict> info;
        EXPECT_EQ(TrvValidateSignatureAndCopyInfo(path, {}, &info), 0) << path;
        ASSERT_TRUE(info) << path;
        EXPECT_EQ(Value(*info), Value(signedApp));
    }
    std::optional<Value::Dict> info;
    EXPECT_EQ(static_cast<std::uint32_t>(TrvValidateSignatureAndCopyInfo("/Applications/Bad.app", {}, &info)),
              0xE8008017u);
    EXPECT_FALSE(info);
    // A sibling named like a listed bundle, or a path outside the root, is named by nothing.
    for (const std::string& path : {std::string("/Applications/App.app2"), std::string("/Applications"),
                                    (root.path().parent_path() / "Applications/App.app").native()}) {
        EXPECT_EQ(TrvValidateSignatureAndCopyInfo(path, {}, &info), kTrvErrorNoSignature) << path;
        EXPECT_FALSE(info);
    }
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
