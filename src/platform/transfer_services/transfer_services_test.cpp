// Uploads against the loopback content storage, on the manual dispatcher.
#include "platform/transfer_services.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_test_server.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

struct Answer {
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    std::optional<std::string> owner;
    std::optional<Value::Data> signature;
    std::optional<std::string> url;
    std::int64_t fileSize = -1;
};

class TransferServicesTest : public ::testing::Test {
  protected:
    TransferServicesTest()
        : directory(fs::temp_directory_path() / ("svx-transfer-" + std::to_string(::getpid()))) {
        fs::remove_all(directory);
    }
    ~TransferServicesTest() override { fs::remove_all(directory); }

    YrxTransferServicesController controller(std::optional<std::string> url) {
        return YrxTransferServicesController(
            {.storageURL = [url] { return url; }, .completionQueue = &Queue::main()});
    }
    Answer send(YrxTransferServicesController& transfer, const fs::path& path) {
        Answer answer;
        transfer.sendFilePath(
            path.string(), "com.orvale.tesmor", "T-1", false, nullptr,
            [&answer](const std::string&, bool success, const std::optional<Error>& error,
                      const std::optional<std::string>& owner, const std::optional<Value::Data>& signature,
                      const std::optional<std::string>& url, std::int64_t fileSize) {
                ++answer.calls;
                answer = {answer.calls, success, error, owner, signature, url, fileSize};
            });
        dispatcher.runUntilIdle();
        return answer;
    }
    fs::path file(const Value::Data& bytes) {
        const std::optional<fs::path> path = YrxRandomTemporaryPath(directory);
        EXPECT_TRUE(path);
        EXPECT_TRUE(files::writeAtomically(*path, bytes, 0600));
        return *path;
    }

    ManualDispatcher dispatcher;
    fs::path directory;
};

TEST_F(TransferServicesTest, TemporaryPathsAreUniqueAndPrivate) {
    const std::optional<fs::path> first = YrxRandomTemporaryPath(directory);
    const std::optional<fs::path> second = YrxRandomTemporaryPath(directory);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), directory);
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A directory that cannot be made gives no path.
    EXPECT_FALSE(YrxRandomTemporaryPath(*first / "below-a-file"));
}

TEST_F(TransferServicesTest, UploadSendsTheFileAndReadsTheStorageAnswer) {
    IdentityServer storage;
    ASSERT_TRUE(storage.bound());
    storage.replyMap({{"owner", Value(std::string("owner-1"))},
                      {"url", Value(std::string("https://storage.example/a/1"))},
                      {"signature", Value(Value::Data{0xAB, 0xCD})},
                      {"size", Value(5)}});
    YrxTransferServicesController transfer = controller(storage.url("/upload"));
    const Answer answer = send(transfer, file({1, 2, 3, 4, 5}));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.success);
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.owner, "owner-1");
    EXPECT_EQ(answer.url, "https://storage.example/a/1");
    EXPECT_EQ(answer.signature, (Value::Data{0xAB, 0xCD}));
    EXPECT_EQ(answer.fileSize, 5);
    ASSERT_EQ(storage.seen().size(), 1u);
    EXPECT_EQ(storage.seen()[0].body, std::string("\x01\x02\x03\x04\x05", 5));
}

TEST_F(TransferServicesTest, FailuresCompleteOnceWithTheirCode) {
    IdentityServer storage;
    ASSERT_TRUE(storage.bound());
    SilentPort closed(false);
    struct Case {
        const char* name;
        std::optional<std::string> url;
        int status;
        std::string body;
        bool missingFile;
        std::int64_t code;
    };
    const Case cases[] = {
        {"no address", std::nullopt, 200, "", false, kYrxTransferErrorNotConfigured},
        {"server error", storage.url("/upload"), 500, "", false, kYrxTransferErrorHTTPStatus},
        {"answer without url", storage.url("/upload"), 200, "not a map", false, kYrxTransferErrorBadAnswer},
        {"missing file", storage.url("/upload"), 200, "", true, kYrxTransferErrorUnreadableFile},
        {"connection refused", closed.url(), 200, "", false, kYrxTransferErrorTransport},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.reply(c.status, c.body);
        YrxTransferServicesController transfer = controller(c.url);
        const fs::path path = c.missingFile ? directory / "absent" : file({9, 9, 9});
        const Answer answer = send(transfer, path);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.success);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), kYrxTransferServicesErrorDomain);
        EXPECT_EQ(answer.error->code(), c.code);
        EXPECT_EQ(answer.fileSize, c.missingFile || !c.url ? 0 : 3);
    }
}

// A download writes the body into the prepared file; the owner and signature go along.
TEST_F(TransferServicesTest, DownloadWritesTheFileAndRefusesWhatIsNotTheWeb) {
    IdentityServer storage;
    ASSERT_TRUE(storage.bound());
    SilentPort closed(false);
    struct Case {
        const char* name;
        std::string url;
        int status;
        std::optional<std::int64_t> code;  // none: success
    };
    const fs::path secret = file({'s', 'e', 'c', 'r', 'e', 't'});
    const Case cases[] = {
        {"web", storage.url("/file/1"), 200, std::nullopt},
        {"not found", storage.url("/file/2"), 404, kYrxTransferErrorHTTPStatus},
        {"local file", "file://" + secret.string(), 200, kYrxTransferErrorUnsupportedURL},
        {"other scheme", "ftp://127.0.0.1/x", 200, kYrxTransferErrorUnsupportedURL},
        {"connection refused", closed.url(), 200, kYrxTransferErrorTransport},
    };
    YrxTransferServicesController transfer = controller(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.reply(c.status, "downloaded");
        const fs::path path = file({});
        int calls = 0;
        bool success = false;
        std::optional<Error> error;
        std::string givenPath;
        transfer.receiveFileTransfer(
            "T-2", "com.orvale.tesmor", path.string(), c.url, "owner-1", Value::Data{0xAB, 0x01},
            std::nullopt, 0, nullptr,
            [&](const std::string& id, const std::string& at, bool ok, const std::optional<Error>& failure) {
                ++calls;
                EXPECT_EQ(id, "T-2");
                givenPath = at;
                success = ok;
                error = failure;
            });
        dispatcher.runUntilIdle();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(givenPath, path.string());
        EXPECT_EQ(success, !c.code);
        if (c.code) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), *c.code);
        } else {
            EXPECT_EQ(files::readFile(path, 1024).valueOr(Value::Data{}),
                      (Value::Data{'d', 'o', 'w', 'n', 'l', 'o', 'a', 'd', 'e', 'd'}));
            ASSERT_FALSE(storage.seen().empty());
            EXPECT_EQ(storage.seen().back().header("X-Transfer-Owner"), "owner-1");
            EXPECT_EQ(storage.seen().back().header("X-Transfer-Signature"), "ab01");
        }
    }
}

}  // namespace
}  // namespace svx::platform
