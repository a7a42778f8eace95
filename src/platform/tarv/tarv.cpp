#include "platform/tarv.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/crypto.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// An answer file lists a device's bundles: a few hundred kilobytes, never megabytes.
constexpr std::size_t kMaxAnswerFileSize = 4 * 1024 * 1024;

// The answers, or none when the file is absent, unreadable, too large, not a dictionary or open to
// change by a user other than root.
std::optional<Value::Dict> readAnswers() {
    auto path = Roots::devicePath(kTrvAnswerFilePath);
    if (!path) {
        return std::nullopt;
    }
    auto read = files::readRootOwnedDictionary(*path, kMaxAnswerFileSize);
    if (!read.ok()) {
        SVX_LOG_ERROR("Tarv", "Ignoring %s: %@", path->string(), read.error().localizedDescription());
        return std::nullopt;
    }
    return std::move(read).value();
}

// An Info.plist names an executable and an identifier in a few hundred bytes.
constexpr std::size_t kMaxInfoPlistSize = 1024 * 1024;

// Opens what `path` names: itself when it lies below the root by whole components; else the place of
// the device path under the root, and where nothing is there the host path as given (a place the
// installer's configuration keeps outside this root).
int openItem(std::string_view path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    const std::filesystem::path given = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path relative = given.lexically_relative(Roots::root().lexically_normal());
    if (!relative.empty() && *relative.begin() != "..") {
        return ::open(given.c_str(), flags);
    }
    auto device = Roots::devicePath(path);
    if (device.ok()) {
        const int fd = ::open(device.value().c_str(), flags);
        if (fd >= 0 || errno != ENOENT || !given.is_absolute()) {
            return fd;
        }
    }
    return ::open(given.c_str(), flags);
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// The entry `name` of the open bundle directory, as a regular file, never through a link.
int openRegularBeneath(int dirFd, const std::string& name) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return fd;
    }
    // A unit's system-call filter refuses openat2: the shared opener goes one component at a time.
    auto opened = fileops::openBeneath(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, false);
    if (!opened.ok()) {
        errno = static_cast<int>(opened.error().code());
        return -1;
    }
    return opened->release();
}

// What the validation of a path reads: the executable's digest and the bundle's identifier.
struct CodeRead {
    std::int32_t code = 0;  // non-zero: the POSIX code of why nothing was read
    Value::Data digest;
    std::optional<std::string> identifier;
};

CodeRead failed(int errnum) {
    CodeRead read;
    read.code = TrvPosixErrorCode(errnum);
    return read;
}

// Every byte of the regular file `fd`, through a digest; the error number when a read fails.
int digestOf(int fd, Value::Data* digest) {
    StreamingDigest streaming(StreamingDigest::Algorithm::SHA256);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        streaming.update(buffer.data(), static_cast<std::size_t>(got));
    }
    *digest = streaming.finish();
    return digest->empty() ? EIO : 0;
}

// The bundle's Info.plist, or none when it is missing or no dictionary.
std::optional<Value::Dict> infoPlistOf(int bundleFd) {
    Descriptor info(openRegularBeneath(bundleFd, "Info.plist"));
    struct stat st {};
    if (info.get() < 0 || ::fstat(info.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxInfoPlistSize) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(info.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(got);
    }
    auto decoded = plist::decode(bytes);
    if (!decoded.ok() || !decoded.value().asDict()) {
        return std::nullopt;
    }
    return *decoded.value().asDict();
}

CodeRead readCode(std::string_view path) {
    Descriptor item(openItem(path));
    struct stat st {};
    if (item.get() < 0 || ::fstat(item.get(), &st) != 0) {
        return failed(errno);
    }
    CodeRead read;
    if (S_ISREG(st.st_mode)) {
        const int error = digestOf(item.get(), &read.digest);
        return error ? failed(error) : read;
    }
    if (!S_ISDIR(st.st_mode)) {
        return failed(EINVAL);
    }
    const std::optional<Value::Dict> info = infoPlistOf(item.get());
    if (!info) {
        return failed(ENOENT);
    }
    auto identifier = info->find("DwBundleIdentifier");
    if (identifier != info->end() && identifier->second.asString()) {
        read.identifier = *identifier->second.asString();
    }
    auto name = info->find("DwBundleExecutable");
    if (name == info->end() || !name->second.asString() || !files::isPlainPathComponent(*name->second.asString())) {
        return failed(ENOENT);
    }
    Descriptor executable(openRegularBeneath(item.get(), *name->second.asString()));
    if (executable.get() < 0 || ::fstat(executable.get(), &st) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(EINVAL);
    }
    const int error = digestOf(executable.get(), &read.digest);
    return error ? failed(error) : read;
}

const std::string* stringAt(const Value::Dict& dict, const char* key) {
    auto found = dict.find(key);
    return found == dict.end() ? nullptr : found->second.asString();
}

// The answer for the code read, or the code of why there is none.
std::int32_t findAnswer(const Value::Dict& answers, const CodeRead& read, const Value::Dict** answer) {
    std::vector<const Value::Dict*> vouching;
    bool identifierNamed = false;
    for (const auto& [label, value] : answers) {
        const Value::Dict* entry = value.asDict();
        if (!entry) {
            continue;
        }
        const std::string* signingID = stringAt(*entry, kTrvValidationInfoSigningID);
        const bool forIdentifier = read.identifier && signingID && *signingID == *read.identifier;
        identifierNamed = identifierNamed || forIdentifier;
        auto digest = entry->find(kTrvAnswerCodeDigestKey);
        if (digest == entry->end() || !digest->second.asData() || *digest->second.asData() != read.digest) {
            continue;
        }
        if (forIdentifier) {
            *answer = entry;
            return 0;
        }
        vouching.push_back(entry);
    }
    if (vouching.empty()) {
        return identifierNamed ? kTrvErrorCodeMismatch : kTrvErrorNoSignature;
    }
    // The same code under several differing answers, none for this identifier: none can be chosen.
    for (const Value::Dict* other : vouching) {
        if (Value(*other) != Value(*vouching.front())) {
            return kTrvErrorNoSignature;
        }
    }
    *answer = vouching.front();
    return 0;
}

}  // namespace

std::optional<Value::Data> TrvCodeDigestForPath(std::string_view path, std::int32_t* code) {
    CodeRead read = readCode(path);
    if (code) {
        *code = read.code;
    }
    if (read.code != 0) {
        return std::nullopt;
    }
    return std::move(read.digest);
}

std::int32_t TrvValidateSignatureAndCopyInfo(std::string_view path, const Value::Dict&,
                                             std::optional<Value::Dict>* info) {
    std::optional<Value::Dict> answers = readAnswers();
    if (!answers) {
        return kTrvErrorNoSignature;
    }
    const CodeRead read = readCode(path);
    if (read.code != 0) {
        return read.code;
    }
    const Value::Dict* found = nullptr;
    if (const std::int32_t missing = findAnswer(*answers, read, &found); missing != 0) {
        return missing;
    }
    Value::Dict answer = *found;
    answer.erase(kTrvAnswerCodeDigestKey);
    auto code = answer.find(kTrvAnswerCodeKey);
    std::int32_t result = 0;
    if (code != answer.end()) {
        result = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->second.asIntegral().value_or(0)));
        answer.erase(code);
    }
    if (result == 0 && info) {
        *info = std::move(answer);
    }
    return result;
}

std::string TrvCopyErrorStringForErrorCode(std::int32_t code) {
    switch (static_cast<std::uint32_t>(code) & 0x3FFFu) {
        case 0x01:
            return "The validation gave no information";
        case 0x14:
            return "The item has no code signature";
        case 0x16:
            return "The code does not match its signature";
        default:
            return "Code signature validation error " +
                   std::to_string(static_cast<std::uint32_t>(code) & 0x3FFFu);
    }
}

bool TrvCertificateParses(const Value::Data& der) {
    const unsigned char* bytes = der.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    X509_free(certificate);
    return certificate != nullptr;
}

std::optional<std::string> TrvCertificateSubjectSummary(const Value::Data& der) {
    const unsigned char* bytes = der.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (!certificate) {
        return std::nullopt;
    }
    std::optional<std::string> summary;
    if (X509_NAME* subject = X509_get_subject_name(certificate)) {
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index >= 0) {
            ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            unsigned char* text = nullptr;
            const int length = ASN1_STRING_to_UTF8(&text, data);
            if (length >= 0) {
                summary = std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
            }
            OPENSSL_free(text);
        } else if (X509_NAME_entry_count(subject) > 0) {
            char* line = X509_NAME_oneline(subject, nullptr, 0);
            if (line) {
                summary = line;
            }
            OPENSSL_free(line);
        }
    }
    X509_free(certificate);
    return summary;
}

}  // namespace svx::platform
