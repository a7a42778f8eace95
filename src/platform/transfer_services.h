// Upload of a file to the content storage service, for payloads too large for a push message, and
// the download of such a file named by a peer's attachment descriptor.
// The file goes as the body of one HTTP POST (libcurl) to the address in the preference
// "ContentStorageURL" of domain "com.orvale.svx"; the answer is a property-list map that gives the
// upload's "owner", "url", "signature" (bytes) and "size". Without an address (a device without the
// service) every upload fails at once. The upload runs on a utility queue; progress and completion
// run on the completion queue. The file's contents never reach a log line.
//
// Temporary files for uploads get unique names in a private directory under the root.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kYrxTransferServicesErrorDomain = "YrxTransferServicesErrorDomain";
// No content storage address is set.
inline constexpr std::int64_t kYrxTransferErrorNotConfigured = 1;
// The file could not be read (missing, not a regular file, larger than the limit).
inline constexpr std::int64_t kYrxTransferErrorUnreadableFile = 2;
// The connection failed (the underlying transport error is in the error's info).
inline constexpr std::int64_t kYrxTransferErrorTransport = 3;
// The storage answered with a status other than 2xx.
inline constexpr std::int64_t kYrxTransferErrorHTTPStatus = 4;
// The answer was not a map with an upload URL.
inline constexpr std::int64_t kYrxTransferErrorBadAnswer = 5;
// Encryption of the file by the transfer service is not available here.
inline constexpr std::int64_t kYrxTransferErrorEncryptionUnsupported = 6;
// A download URL that is not http or https (a peer names it: no local file or other scheme is read).
inline constexpr std::int64_t kYrxTransferErrorUnsupportedURL = 7;
// The download's file could not be written (or grew past the limit).
inline constexpr std::int64_t kYrxTransferErrorUnwritableFile = 8;

inline constexpr const char* kYrxContentStorageURLKey = "ContentStorageURL";
inline constexpr const char* kYrxContentStorageDomain = "com.orvale.svx";
inline constexpr const char* kYrxAllowLocalNetworkDownloadsKey = "AllowLocalNetworkDownloads";
// Whether `address` (IPv4 or IPv6, an IPv4 one mapped into IPv6 as that IPv4 one) is on the public
// internet: not unspecified, loopback, link-local, private, shared, multicast or reserved.
bool YrxIsPublicAddress(const sockaddr* address, socklen_t length);

// The private directory temporary upload files live in: <home>/Library/Sorvex/tmp (mode 0700).
std::filesystem::path YrxTemporaryDirectory();
// A fresh path in `directory` (made with mode 0700 when missing) that no other file has: an empty
// file of mode 0600 is created there to hold the name. None when the directory or the file cannot
// be made.
std::optional<std::filesystem::path> YrxRandomTemporaryPath(const std::filesystem::path& directory);

class YrxTransferServicesController {
  public:
    // (bytes sent, bytes in all, bytes per second).
    using ProgressBlock = std::function<void(std::int64_t sent, std::int64_t total, std::int64_t bps)>;
    // (transfer ID, success, error, owner, signature, URL, file size). On failure the size is the
    // file's size as read (0 when it could not be read).
    using CompletionBlock = std::function<void(
        const std::string& transfer, bool success, const std::optional<Error>& error,
        const std::optional<std::string>& owner, const std::optional<Value::Data>& signature,
        const std::optional<std::string>& url, std::int64_t fileSize)>;

    // (transfer ID, path, success, error).
    using ReceiveCompletionBlock = std::function<void(const std::string& transfer, const std::string& path,
                                                      bool success, const std::optional<Error>& error)>;

    struct Configuration {
        // The storage address, read at each upload; none: uploads fail.
        std::function<std::optional<std::string>()> storageURL;
        // Where progress and completion run (the main queue in the process).
        Queue* completionQueue = nullptr;
        // Longest time one upload may take, in seconds.
        double timeoutSeconds = 120;
        // The largest file sent or received.
        std::size_t maxFileSize = 64 * 1024 * 1024;
        // Whether a download may reach loopback, link-local and private addresses. A peer names
        // the download's host: left false, it cannot make the device fetch from its own services
        // or its local network. For tests and private deployments; the process's reads the
        // preference "AllowLocalNetworkDownloads" of the domain above.
        std::function<bool()> allowLocalNetworkDownloads;
    };

    explicit YrxTransferServicesController(Configuration configuration);
    // The process's: the address from the preference, completions on the main queue.
    static YrxTransferServicesController& sharedInstance();

    // Uploads the file at `path`; the completion runs exactly once.
    void sendFilePath(const std::string& path, const std::string& topic, const std::string& transferID,
                      bool encryptFile, ProgressBlock progressBlock, CompletionBlock completionBlock);

    // Downloads the file at `requestURL` (http or https only; no redirects) into `path`, which must
    // exist (YrxRandomTemporaryPath made it); the owner and the signature (as hex) go with the
    // request. A decryption key is not supported (that download fails). `fileSize` 0: unknown.
    // A status other than 2xx, a transport failure or a file over the limit fail. The completion
    // runs exactly once; on failure the file may hold part of the body.
    void receiveFileTransfer(const std::string& transferID, const std::string& topic, const std::string& path,
                             const std::string& requestURL, const std::string& ownerID,
                             const Value::Data& signature, const std::optional<Value::Data>& decryptionKey,
                             std::int64_t fileSize, ProgressBlock progressBlock,
                             ReceiveCompletionBlock completionBlock);

  private:
    Configuration m_configuration;
};

}  // namespace svx::platform
