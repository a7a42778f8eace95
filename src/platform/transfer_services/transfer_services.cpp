/*
 * Sends a file as one HTTP POST and fetches a peer's file into an existing local one, both with
 * blocking libcurl calls. The two controller methods check their arguments and settings on the
 * caller's thread, then hand a job to the utility queue; the job holds copies, not the controller.
 * Both directions share setCommonOptions and a ProgressState that lives on the job's stack while
 * libcurl runs. Results come back as an Outcome or an optional Error, and a local finish lambda
 * posts them to the completion queue, so early refusals arrive asynchronously as well.
 */
#include "platform/transfer_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/curl_library.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "TransferServices";

// An underlying error, such as the libcurl code, is stored in the info map as a value, so a caller
// can still reach the cause behind the general code.
Error transferError(std::int64_t code, std::string description, std::optional<Error> underlying = {}) {
    Value::Dict info{{kErrorDescriptionKey, Value(std::move(description))}};
    if (underlying)
        info[kErrorUnderlyingErrorKey] = underlying->toValue();
    return Error(kYrxTransferServicesErrorDomain, code, std::move(info));
}

// What one upload hands back to the completion queue.
struct Outcome {
    // False by default, so an Outcome made with just its error set is a complete failure report
    // with size 0.
    bool success = false;
    std::optional<Error> error;
    std::optional<std::string> owner;
    std::optional<Value::Data> signature;
    std::optional<std::string> url;
    std::int64_t fileSize = 0;
};

// State behind progressCallback. libcurl holds a bare pointer to it, so it must outlive
// easyPerform. The callback runs on the thread inside easyPerform, so the fields need no lock.
struct ProgressState {
    Queue* queue = nullptr;
    YrxTransferServicesController::ProgressBlock block;
    // Starts when the state is made, which for an upload is after the file was read: reading time
    // does not lower the reported rate.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // No real count is -1, so the first callback is reported even when it says 0 bytes.
    curl_off_t lastSent = -1;
    // A download reports what arrived rather than what left.
    bool download = false;
};

// Picks the pair of counters for the transfer's direction and posts them to the queue. It must
// return 0 to go on: a value such as 1 makes libcurl abort the transfer.
int progressCallback(void* opaque, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                     curl_off_t uploaded) {
    auto* state = static_cast<ProgressState*>(opaque);
    const curl_off_t total = state->download ? downloadTotal : uploadTotal;
    const curl_off_t sent = state->download ? downloaded : uploaded;
    // libcurl also calls when nothing has moved; dropping an unchanged count keeps equal reports
    // from piling up on the queue.
    if (!state->block || sent == state->lastSent)
        return 0;
    state->lastSent = sent;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state->start).count();
    // The average since the start, not the current speed: 3,000,000 bytes after 2 seconds give
    // 1,500,000. The test avoids a division by zero when the clock has not advanced yet.
    const auto bps = static_cast<std::int64_t>(seconds > 0 ? static_cast<double>(sent) / seconds : 0);
    // The block and the numbers are copied, as the state may be gone when the queue gets to them.
    // This is posted from inside easyPerform, so it is queued ahead of the completion.
    state->queue->async([block = state->block, sent = static_cast<std::int64_t>(sent),
                         total = static_cast<std::int64_t>(total), bps] { block(sent, total, bps); });
    return 0;
}

// libcurl may deliver one answer in several pieces, so they are appended. Taking fewer bytes than
// offered makes it stop with a write error: an answer over 1 MiB therefore reaches the caller as a
// transport error, not as a bad answer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* body = static_cast<std::string*>(opaque);
    // A storage answer is a small map; a huge one is refused rather than held.
    if (body->size() + size * count > 1024 * 1024)
        return 0;
    body->append(data, size * count);
    return size * count;
}

using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);

// What both directions set: the URL, http and https only (a URL a peer names must not reach a local
// file or another scheme), no redirects, the headers, where the body goes, progress and time-out.
void setCommonOptions(const CurlLibrary& library, CURL* handle, const std::string& url, curl_slist* headers,
                      WriteFunction write, void* writeData, ProgressState& progress, double timeoutSeconds) {
    // libcurl copies this string but keeps bare pointers to the headers, the write target and the
    // progress state, so the caller must keep those alive until easyPerform has returned.
    library.easySetopt(handle, CURLOPT_URL, url.c_str());
    library.configureSecureTransfer(handle, std::nullopt);
    // A redirect such as 302 thus ends the transfer with that status, which both callers report as
    // an HTTP status error.
    library.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    library.easySetopt(handle, CURLOPT_HTTPHEADER, headers);
    library.easySetopt(handle, CURLOPT_WRITEFUNCTION, write);
    library.easySetopt(handle, CURLOPT_WRITEDATA, writeData);
    // Progress is off by default in libcurl; without this the callback set below would not be
    // called.
    library.easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
    library.easySetopt(handle, CURLOPT_XFERINFOFUNCTION, &progressCallback);
    library.easySetopt(handle, CURLOPT_XFERINFODATA, &progress);
    // The limit covers the whole transfer, connecting included. 120 seconds become 120000 ms; a
    // result of 0 would mean no limit to libcurl.
    library.easySetopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
}

Outcome upload(const std::string& url, const std::string& topic, const std::string& transferID,
               const Value::Data& bytes, double timeoutSeconds, ProgressState& progress) {
    Outcome outcome;
    // Set before anything can fail, so that the error returns below still carry the size of the
    // file as read.
    outcome.fileSize = static_cast<std::int64_t>(bytes.size());
    const CurlLibrary* const library = CurlLibrary::shared();
    // Without a library the handle is null too, and a unique_ptr does not call its deleter for a
    // null pointer, so the null deleter does no harm.
    std::unique_ptr<CURL, decltype(CurlLibrary::easyCleanup)> curl(library ? library->easyInit() : nullptr,
                                                                   library ? library->easyCleanup : nullptr);
    if (!curl) {
        outcome.error = transferError(kYrxTransferErrorTransport, "Could not start the upload");
        return outcome;
    }
    std::string body;
    curl_slist* headers = nullptr;
    headers = library->slistAppend(headers, "Content-Type: application/octet-stream");
    // The joined string lives just for this statement; that is enough because a libcurl list keeps
    // its own copy of the text.
    headers = library->slistAppend(headers, ("X-Transfer-Topic: " + topic).c_str());
    headers = library->slistAppend(headers, ("X-Transfer-ID: " + transferID).c_str());
    std::unique_ptr<curl_slist, decltype(CurlLibrary::slistFreeAll)> headerList(headers,
                                                                                library->slistFreeAll);
    CURL* handle = curl.get();
    setCommonOptions(*library, handle, url, headerList.get(), &collectBody, &body, progress, timeoutSeconds);
    library->easySetopt(handle, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the bytes must stay in place until easyPerform returns.
    // The size is set explicitly because a file may contain zero bytes, at which a C string would
    // end.
    library->easySetopt(handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes.data()));
    library->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    const CURLcode code = library->easyPerform(handle);
    if (code != CURLE_OK) {
        outcome.error =
            transferError(kYrxTransferErrorTransport, "The upload failed",
                          Error::withDescription("CURLErrorDomain", static_cast<std::int64_t>(code),
                                                 library->easyStrerror(code)));
        return outcome;
    }
    long status = 0;
    library->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // To libcurl a completed exchange is a success whatever the status: a 404 arrives here with
    // CURLE_OK and has to be turned into an error.
    if (status < 200 || status > 299) {
        outcome.error = transferError(kYrxTransferErrorHTTPStatus,
                                      "The content storage answered with status " + std::to_string(status));
        return outcome;
    }
    const Result<Value> answer =
        plist::decode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    // A failed decode or an answer that is not a map leaves the pointer null and skips the lookup,
    // so the single test below covers these cases along with an unusable or empty URL.
    const Value::Dict* map = answer ? answer->asDict() : nullptr;
    const std::string* answerURL = map ? (*answer)["url"].asString() : nullptr;
    if (!answerURL || answerURL->empty()) {
        outcome.error = transferError(kYrxTransferErrorBadAnswer, "The content storage gave no upload URL");
        return outcome;
    }
    outcome.success = true;
    outcome.url = *answerURL;
    if (const std::string* owner = (*answer)["owner"].asString())
        outcome.owner = *owner;
    if (const Value::Data* signature = (*answer)["signature"].asData())
        outcome.signature = *signature;
    // The storage's own size wins over the local one when it is usable: for a file of 5000 bytes
    // an answer of 5120 is reported as 5120, while -1 or no size leaves 5000.
    if (const std::optional<std::int64_t> size = (*answer)["size"].asInt(); size && *size >= 0)
        outcome.fileSize = *size;
    return outcome;
}

// Where a download's body goes: the open file, up to a limit.
struct DownloadSink {
    int fd = -1;
    // Running total over all calls of writeBody, raised after a piece has been stored completely.
    std::size_t written = 0;
    std::size_t limit = 0;
    // Lets download tell a file or limit problem from a network one, as libcurl reports its own
    // error code for both.
    bool failed = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* sink = static_cast<DownloadSink*>(opaque);
    const std::size_t length = size * count;
    // Checked before writing, so the file never grows past the limit. With a limit of 1000 and 900
    // bytes stored, a piece of 100 is taken and one of 101 is refused whole.
    if (sink->written + length > sink->limit) {
        sink->failed = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < length) {
        // write may take less than it was given: of 16384 bytes it may store 10000, and the next
        // round then offers the remaining 6384. An interrupted call is simply repeated.
        const ssize_t n = ::write(sink->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    sink->written += length;
    return length;
}

// Takes the address in host byte order, matching the table, so that the leading bits are the
// network part.
bool isPublicIPv4(std::uint32_t address) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    // Prefixes must lie between 1 and 32: a prefix of 0 would shift a 32-bit value by 32 bits,
    // which is undefined.
    static constexpr Range kNotPublic[] = {
        {0x00000000, 8},   // this network
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, and broadcast
    };
    for (const Range& range : kNotPublic)
        if ((address >> (32 - range.prefix)) == (range.network >> (32 - range.prefix)))
            return false;
    return true;
}

// What a download may connect to, and which download it is for the log.
struct ConnectPolicy {
    bool allowLocalNetwork = false;
    std::string transferID;
};

// Called for the address libcurl is about to connect to, after any name was resolved: so a name
// that resolves to a public address for a check and to a local one for the connection (rebinding)
// still meets the check.
curl_socket_t openCheckedSocket(void* opaque, curlsocktype purpose, curl_sockaddr* address) {
    const auto* policy = static_cast<const ConnectPolicy*>(opaque);
    if (purpose == CURLSOCKTYPE_IPCXN && !policy->allowLocalNetwork &&
        !YrxIsPublicAddress(&address->addr, address->addrlen)) {
        SVX_LOG_ERROR(kLogCategory, "Refusing download %@: its host is not on the public internet",
                      policy->transferID);
        // libcurl takes this as a failed connection and may try the host's next address, which
        // meets the same check. If none is accepted, the download ends as a transport error.
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the connection from being inherited by a program the process starts.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

bool isWebURL(const std::string& url) {
    auto startsWith = [&url](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        // The cast matters: tolower is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

// Blocks until the transfer is over; an empty result means success.
std::optional<Error> download(const std::string& url, const std::string& path, const std::string& ownerID,
                              const Value::Data& signature, double timeoutSeconds, std::size_t maxSize,
                              ProgressState& progress, const ConnectPolicy& policy) {
    // No O_CREAT, so a missing file is an error, and O_NOFOLLOW refuses a path whose last part is
    // a symbolic link. O_TRUNC drops earlier contents even if the transfer then fails. The
    // descriptor has no owner object: returns after this point have to close it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return transferError(kYrxTransferErrorUnwritableFile, "The download's file could not be opened");
    DownloadSink sink{.fd = fd, .limit = maxSize};
    const CurlLibrary* const library = CurlLibrary::shared();
    std::unique_ptr<CURL, decltype(CurlLibrary::easyCleanup)> curl(library ? library->easyInit() : nullptr,
                                                                   library ? library->easyCleanup : nullptr);
    if (!curl) {
        ::close(fd);
        return transferError(kYrxTransferErrorTransport, "Could not start the download");
    }
    curl_slist* headers = nullptr;
    headers = library->slistAppend(headers, ("X-Transfer-Owner: " + ownerID).c_str());
    headers =
        library->slistAppend(headers, ("X-Transfer-Signature: " + VroHexStringFromData(signature)).c_str());
    std::unique_ptr<curl_slist, decltype(CurlLibrary::slistFreeAll)> headerList(headers,
                                                                                library->slistFreeAll);
    CURL* handle = curl.get();
    setCommonOptions(*library, handle, url, headerList.get(), &writeBody, &sink, progress, timeoutSeconds);
    library->easySetopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openCheckedSocket);
    // Stored as a bare pointer and read at connect time, so the policy must outlive easyPerform;
    // the job that calls this function holds it.
    library->easySetopt(handle, CURLOPT_OPENSOCKETDATA, &policy);
    // A proxy would be the address checked, not the peer's host: a download goes direct.
    library->easySetopt(handle, CURLOPT_PROXY, "");
    const CURLcode code = library->easyPerform(handle);
    long status = 0;
    library->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Flushes the data before success is reported, since a write error may show up only here. A
    // failed flush does not count when nothing was written.
    const bool synced = ::fsync(fd) == 0 || sink.written == 0;
    ::close(fd);
    // Tested before the libcurl code, because a refusal by writeBody also makes easyPerform fail
    // and would otherwise be reported as a transport error.
    if (sink.failed || !synced)
        return transferError(kYrxTransferErrorUnwritableFile, "The download's file could not be written");
    if (code != CURLE_OK)
        return transferError(kYrxTransferErrorTransport, "The download failed",
                             Error::withDescription("CURLErrorDomain", static_cast<std::int64_t>(code),
                                                    library->easyStrerror(code)));
    // By now the body of an error answer has already been written to the file, so its contents
    // mean nothing unless the result is empty.
    if (status < 200 || status > 299)
        return transferError(kYrxTransferErrorHTTPStatus,
                             "The content storage answered with status " + std::to_string(status));
    return std::nullopt;
}

}  // namespace

// Anything that cannot be judged counts as not public: a null pointer, a family other than IPv4 or
// IPv6, or a length too short for its family.
bool YrxIsPublicAddress(const sockaddr* address, socklen_t length) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return isPublicIPv4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return false;
    const std::uint8_t* a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    const auto embeddedIPv4 = [a] {
        return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) |
               a[15];
    };
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::uint8_t kTranslated[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(kMapped, kMapped + 12, a) || std::equal(kTranslated, kTranslated + 12, a))
        return isPublicIPv4(embeddedIPv4());
    // Unspecified, loopback and the IPv4-compatible block: all of the first 96 bits zero.
    if (std::all_of(a, a + 12, [](std::uint8_t byte) { return byte == 0; }))
        return false;
    if (a[0] == 0xFF)  // multicast
        return false;
    // The mask clears the lowest bit, so first bytes 0xFC and 0xFD both match: fc00::/7.
    if ((a[0] & 0xFE) == 0xFC)  // unique local
        return false;
    if (a[0] == 0xFE && (a[1] & 0xC0) != 0)  // link-local and site-local (fe80::/10, fec0::/10)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)  // documentation
        return false;
    return true;
}

std::filesystem::path YrxTemporaryDirectory() {
    return Roots::homeDirectory() / "Library/Sorvex/tmp";
}

std::optional<std::filesystem::path> YrxRandomTemporaryPath(const std::filesystem::path& directory) {
    if (!files::makeDirectory(directory, 0700, 0700)) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the temporary directory %@", directory.string());
        return std::nullopt;
    }
    std::string name = (directory / "svx-XXXXXX").string();
    // Replaces the six X characters in place, hence the writable string, and creates the file in
    // the same step, so two callers cannot get the same name. The file stays after the close and
    // is the caller's to remove.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(name);
}

YrxTransferServicesController::YrxTransferServicesController(Configuration configuration)
    : m_configuration(std::move(configuration)) {
    // From here on the queue is never null; the transfer methods and the progress callback use it
    // without a test.
    if (!m_configuration.completionQueue)
        m_configuration.completionQueue = &Queue::main();
}

YrxTransferServicesController& YrxTransferServicesController::sharedInstance() {
    // Made once, on first use, and never deleted, so it stays usable while the process exits.
    // Time-out and size limit keep their defaults of 120 seconds and 64 MiB.
    static auto* instance = new YrxTransferServicesController(Configuration{
        .storageURL = []() -> std::optional<std::string> {
            const Value value =
                Preferences::shared().copyValue(kYrxContentStorageURLKey, kYrxContentStorageDomain);
            const std::string* url = value.asString();
            if (!url || url->empty())
                return std::nullopt;
            return *url;
        },
        .completionQueue = &Queue::main(),
        .allowLocalNetworkDownloads =
            [] {
                const Value value = Preferences::shared().copyValue(kYrxAllowLocalNetworkDownloadsKey,
                                                                    kYrxContentStorageDomain);
                // An unset preference, or one that does not read as a boolean, leaves local
                // addresses refused.
                const std::optional<bool> allowed = value.asBool();
                return allowed && *allowed;
            },
    });
    return *instance;
}

void YrxTransferServicesController::sendFilePath(const std::string& path, const std::string& topic,
                                                 const std::string& transferID, bool encryptFile,
                                                 ProgressBlock progressBlock,
                                                 CompletionBlock completionBlock) {
    Queue* completionQueue = m_configuration.completionQueue;
    // Each path below ends in one call of this, which gives the exactly-once completion. It
    // captures the queue pointer rather than the controller, and an empty completion block is
    // allowed.
    auto finish = [completionQueue, transferID, completion = std::move(completionBlock)](Outcome outcome) {
        completionQueue->async([completion, transferID, outcome = std::move(outcome)] {
            if (completion)
                completion(transferID, outcome.success, outcome.error, outcome.owner, outcome.signature,
                           outcome.url, outcome.fileSize);
        });
    };
    // Called on the caller's thread, once per upload: a changed address applies to the next
    // upload, not to one already queued.
    const std::optional<std::string> url =
        m_configuration.storageURL ? m_configuration.storageURL() : std::nullopt;
    if (!url) {
        SVX_LOG_DEFAULT(kLogCategory, "No content storage address: upload %@ fails", transferID);
        finish({.error = transferError(kYrxTransferErrorNotConfigured, "No content storage is set")});
        return;
    }
    if (encryptFile) {
        finish({.error = transferError(kYrxTransferErrorEncryptionUnsupported,
                                       "Encrypted uploads are not available")});
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Uploading %@ (topic %@) to %@", transferID, topic, *url);
    Queue::global(QoS::Utility)
        .async([path, topic, transferID, url = *url, timeout = m_configuration.timeoutSeconds,
                maxSize = m_configuration.maxFileSize, completionQueue,
                progressBlock = std::move(progressBlock), finish = std::move(finish)] {
            // The whole file is held in memory until the upload ends, so maxFileSize also bounds
            // the memory one upload takes for its contents.
            const Result<Value::Data> bytes = files::readFile(path, maxSize);
            if (!bytes) {
                finish({.error = transferError(kYrxTransferErrorUnreadableFile, "The file could not be read",
                                               bytes.error())});
                return;
            }
            ProgressState progress{.queue = completionQueue, .block = progressBlock};
            finish(upload(url, topic, transferID, *bytes, timeout, progress));
        });
}

}  // namespace svx::platform

namespace svx::platform {

// The expected size and the topic are just logged: a body of another length is not an error, and
// maxFileSize is what bounds it.
void YrxTransferServicesController::receiveFileTransfer(
    const std::string& transferID, const std::string& topic, const std::string& path,
    const std::string& requestURL, const std::string& ownerID, const Value::Data& signature,
    const std::optional<Value::Data>& decryptionKey, std::int64_t fileSize, ProgressBlock progressBlock,
    ReceiveCompletionBlock completionBlock) {
    Queue* completionQueue = m_configuration.completionQueue;
    auto finish = [completionQueue, transferID, path,
                   completion = std::move(completionBlock)](std::optional<Error> error) {
        completionQueue->async([completion, transferID, path, error = std::move(error)] {
            if (completion)
                completion(transferID, path, !error, error);
        });
    };
    // Checked ahead of the decryption key, so a request that fails both tests reports the
    // unsupported URL.
    if (!isWebURL(requestURL)) {
        SVX_LOG_DEFAULT(kLogCategory, "Refusing download %@: not an http or https URL", transferID);
        finish(transferError(kYrxTransferErrorUnsupportedURL, "Only http and https downloads are allowed"));
        return;
    }
    if (decryptionKey) {
        finish(
            transferError(kYrxTransferErrorEncryptionUnsupported, "Encrypted downloads are not available"));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Downloading %@ (topic %@, %lld bytes expected)", transferID, topic,
                    static_cast<long long>(fileSize));
    // The setting is read once, here on the caller's thread, and travels with the job. With no
    // function set, local addresses stay refused.
    ConnectPolicy policy{.allowLocalNetwork = m_configuration.allowLocalNetworkDownloads &&
                                              m_configuration.allowLocalNetworkDownloads(),
                         .transferID = transferID};
    Queue::global(QoS::Utility)
        .async([path, requestURL, ownerID, signature, timeout = m_configuration.timeoutSeconds,
                maxSize = m_configuration.maxFileSize, completionQueue, policy = std::move(policy),
                progressBlock = std::move(progressBlock), finish = std::move(finish)] {
            ProgressState progress{.queue = completionQueue, .block = progressBlock, .download = true};
            finish(download(requestURL, path, ownerID, signature, timeout, maxSize, progress, policy));
        });
}

}  // namespace svx::platform
