// Uploads against the loopback content storage, on the manual dispatcher.
#include "platform/transfer_services.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_test_server.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// Gathers what one upload's completion reported. The starting values mark a completion that never
// ran: calls stays 0 and fileSize stays -1, which no test expects, so a reported size of 0 can be
// told apart from no report.
struct Answer {
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    std::optional<std::string> owner;
    std::optional<Value::Data> signature;
    std::optional<std::string> url;
    std::int64_t fileSize = -1;
};

// Shared ground for the transfer tests: a manual dispatcher, a directory for the files, and
// helpers that start one transfer and run the dispatcher until its result is in. The directory's
// name carries the process id, so test processes running side by side do not meet, while tests
// within one process use the same name in turn.
class TransferServicesTest : public ::testing::Test {
  protected:
    TransferServicesTest()
        : directory(fs::temp_directory_path() / ("svx-transfer-" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same id may have left; a directory that is not
        // there is no error. Nothing creates it here: the first YrxRandomTemporaryPath call does
        // that, and the test of its mode relies on it.
        fs::remove_all(directory);
    }
    ~TransferServicesTest() override { fs::remove_all(directory); }

    // The test's storage is on loopback: downloads from it are allowed unless a test says not.
    YrxTransferServicesController controller(std::optional<std::string> url, bool allowLocalNetwork = true) {
        // The address and the setting are handed over as callbacks that hold their own copies, so
        // the controller may be used after the arguments are gone. Completions go to the main
        // queue, so a test has to run the dispatcher before it looks at a result.
        return YrxTransferServicesController(
            {.storageURL = [url] { return url; },
             .completionQueue = &Queue::main(),
             .allowLocalNetworkDownloads = [allowLocalNetwork] { return allowLocalNetwork; }});
    }
    // Downloads `url` into a fresh file; the error, none on success.
    std::optional<Error> receive(YrxTransferServicesController& transfer, const std::string& url) {
        // The download is given a path that already exists as an empty file, not just a free name.
        const fs::path path = file({});
        int calls = 0;
        std::optional<Error> error;
        transfer.receiveFileTransfer(
            "T-3", "com.orvale.tesmor", path.string(), url, "owner-1", Value::Data{0x01}, std::nullopt, 0,
            nullptr,
            [&](const std::string&, const std::string&, bool ok, const std::optional<Error>& failure) {
                ++calls;
                // An error is kept only for a failed transfer. An empty result would also come
                // from a completion that never ran, which is why the call count is checked as
                // well.
                error = ok ? std::nullopt : failure;
            });
        // The completion writes to locals of this method, so it has to run before the method
        // returns.
        dispatcher.runUntilIdle();
        EXPECT_EQ(calls, 1);
        return error;
    }
    // Uploads the file and returns once the dispatcher is idle. The number of completions is left
    // for the caller to check, unlike in receive().
    Answer send(YrxTransferServicesController& transfer, const fs::path& path) {
        Answer answer;
        transfer.sendFilePath(
            path.string(), "com.orvale.tesmor", "T-1", false, nullptr,
            [&answer](const std::string&, bool success, const std::optional<Error>& error,
                      const std::optional<std::string>& owner, const std::optional<Value::Data>& signature,
                      const std::optional<std::string>& url, std::int64_t fileSize) {
                // The count is raised first and then passed back in, because the assignment
                // replaces the whole struct. A first call turns 0 into 1 and stores {1, ...}; a
                // second would store 2 instead of starting over.
                ++answer.calls;
                answer = {answer.calls, success, error, owner, signature, url, fileSize};
            });
        dispatcher.runUntilIdle();
        return answer;
    }
    // Makes a new file with these bytes, readable and writable by its owner only. The checks are
    // EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void.
    fs::path file(const Value::Data& bytes) {
        const std::optional<fs::path> path = YrxRandomTemporaryPath(directory);
        EXPECT_TRUE(path);
        EXPECT_TRUE(files::writeAtomically(*path, bytes, 0600));
        return *path;
    }

    // Belongs to the fixture, so it outlives the controllers and servers that are local to a test
    // body.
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
    // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner list
    // or enter the directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // That stat succeeds shows the call made the file itself and did not merely choose a name. The
    // name is thus taken, with its private mode, before anything is written to it.
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A directory that cannot be made gives no path.
    EXPECT_FALSE(YrxRandomTemporaryPath(*first / "below-a-file"));
}

TEST_F(TransferServicesTest, UploadSendsTheFileAndReadsTheStorageAnswer) {
    IdentityServer storage;
    ASSERT_TRUE(storage.bound());
    // The storage answers with a map whose keys are read into the completion's arguments. The size
    // matches the five bytes sent, so the check on fileSize holds whether it comes from the answer
    // or from the file.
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
    // Rows differ in the step that fails, and each expects its own code. The reply set for the
    // refused connection is never fetched, since that row's address is not the storage's.
    const Case cases[] = {
        {"no address", std::nullopt, 200, "", false, kYrxTransferErrorNotConfigured},
        {"server error", storage.url("/upload"), 500, "", false, kYrxTransferErrorHTTPStatus},
        {"answer without url", storage.url("/upload"), 200, "not a map", false, kYrxTransferErrorBadAnswer},
        {"missing file", storage.url("/upload"), 200, "", true, kYrxTransferErrorUnreadableFile},
        {"connection refused", closed.url(), 200, "", false, kYrxTransferErrorTransport},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One storage serves all rows, so its reply is set anew before each upload.
        storage.reply(c.status, c.body);
        // The address is fixed when a controller is built, so each row needs its own.
        YrxTransferServicesController transfer = controller(c.url);
        // The absent path is only a name; no file is made for it. The other rows upload three
        // bytes.
        const fs::path path = c.missingFile ? directory / "absent" : file({9, 9, 9});
        const Answer answer = send(transfer, path);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.success);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), kYrxTransferServicesErrorDomain);
        EXPECT_EQ(answer.error->code(), c.code);
        // With no address or no readable file, no upload can begin and the size is 0. Once the
        // file was read, a failure still reports its length: the server error row sends {9, 9, 9}
        // and expects 3.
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
    // The file exists and its owner can read it, so the refusal of its file URL is due to the
    // scheme and not to a missing file.
    const fs::path secret = file({'s', 'e', 'c', 'r', 'e', 't'});
    const Case cases[] = {
        {"web", storage.url("/file/1"), 200, std::nullopt},
        {"not found", storage.url("/file/2"), 404, kYrxTransferErrorHTTPStatus},
        {"local file", "file://" + secret.string(), 200, kYrxTransferErrorUnsupportedURL},
        {"other scheme", "ftp://127.0.0.1/x", 200, kYrxTransferErrorUnsupportedURL},
        {"connection refused", closed.url(), 200, kYrxTransferErrorTransport},
    };
    // Downloads take their address from the call, so no storage address is needed. The one
    // controller runs all rows, so a failed download must not disturb the next.
    YrxTransferServicesController transfer = controller(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.reply(c.status, "downloaded");
        // A new empty file for each row keeps one row's bytes from being taken for another's.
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
        // A row without a code expects success, so !c.code is true for the web row and false for
        // the others.
        EXPECT_EQ(success, !c.code);
        if (c.code) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), *c.code);
        } else {
            // A file that cannot be read becomes an empty value, which fails the comparison with a
            // clear message.
            EXPECT_EQ(files::readFile(path, 1024).valueOr(Value::Data{}),
                      (Value::Data{'d', 'o', 'w', 'n', 'l', 'o', 'a', 'd', 'e', 'd'}));
            ASSERT_FALSE(storage.seen().empty());
            EXPECT_EQ(storage.seen().back().header("X-Transfer-Owner"), "owner-1");
            // The signature travels as lowercase hex with two digits a byte: 0xAB, 0x01 gives
            // ab01, with the leading zero kept.
            EXPECT_EQ(storage.seen().back().header("X-Transfer-Signature"), "ab01");
        }
    }
}

// A peer's descriptor names the host: without the setting, no download reaches this machine's
// own services or its local network, however the name resolves; the check is on the address the
// connection is opened to.
TEST_F(TransferServicesTest, ADownloadReachesOnlyPublicAddressesUnlessTheSettingAllowsMore) {
    IdentityServer storage;
    ASSERT_TRUE(storage.bound());
    storage.reply(200, "downloaded");
    const std::string port = std::to_string(storage.port());
    YrxTransferServicesController strict = controller(std::nullopt, false);
    for (const std::string& url : {storage.url("/file/1"), "http://localhost:" + port + "/file/1",
                                   "http://127.1.2.3:" + port + "/file/1", "http://[::1]:" + port + "/file/1",
                                   "http://[::ffff:127.0.0.1]:" + port + "/file/1"}) {
        SCOPED_TRACE(url);
        // A new capture for each URL, so the message has to come from this attempt. T-3 in it is
        // the id that receive() passes.
        CapturedLog log;
        const std::optional<Error> error = receive(strict, url);
        ASSERT_TRUE(error);
        // A refused connection gives this code too, so the code alone does not show why the
        // download failed; the log line does.
        EXPECT_EQ(error->code(), kYrxTransferErrorTransport);
        EXPECT_TRUE(log.contains("Refusing download T-3: its host is not on the public internet"));
    }
    // After all the attempts not one request has arrived: the refusal comes before anything is
    // sent.
    EXPECT_TRUE(storage.seen().empty());
    // The counterpart: the same URL succeeds once the setting allows it, so the setting and not a
    // broken server explains the failures above.
    YrxTransferServicesController allowing = controller(std::nullopt, true);
    EXPECT_FALSE(receive(allowing, storage.url("/file/1")));
    EXPECT_EQ(storage.seen().size(), 1u);
}

TEST(TransferServicesAddressTest, OnlyPublicInternetAddressesArePublic) {
    struct Case {
        const char* address;
        bool isPublic;
    } const cases[] = {
        {"8.8.8.8", true},
        {"93.184.216.34", true},
        {"172.32.0.1", true},
        {"100.128.0.1", true},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"224.0.0.251", false},
        {"255.255.255.255", false},
        {"2606:4700::1", true},
        {"2a00:1450::200e", true},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fec0::1", false},
        {"fd12:3456::1", false},
        {"fc00::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::c0a8:101", false},
        {"::127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        // inet_pton returns 1 only for text that is valid in the given family, so this call also
        // sorts the table: an address with colons fails here and is parsed as IPv6 below.
        if (::inet_pton(AF_INET, c.address, &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            EXPECT_EQ(YrxIsPublicAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), c.isPublic);
            EXPECT_FALSE(YrxIsPublicAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4 - 1));
        } else {
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
            v6.sin6_family = AF_INET6;
            EXPECT_EQ(YrxIsPublicAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6), c.isPublic);
        }
    }
    // No address at all also counts as not public.
    EXPECT_FALSE(YrxIsPublicAddress(nullptr, 0));
}

}  // namespace
}  // namespace svx::platform
