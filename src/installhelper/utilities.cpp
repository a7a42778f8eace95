#include "installhelper/utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "installhelper/errors.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"
#include "platform/contained_paths.h"
#include "platform/crash_report.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/launch.h"
#include "platform/metrics.h"
#include "platform/plist.h"
#include "platform/qlm_unique_fd.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {

std::mutex gBundleLoadingLock;
std::atomic<int> gResourceAssertionCount{0};

bool isOfClass(const Value& value, Value::Kind kind) {
    if (value.kind() == kind) {
        return true;
    }
    const bool numberKind =
        kind == Value::Kind::Int || kind == Value::Kind::UInt || kind == Value::Kind::Real;
    return numberKind && value.isNumber();
}

// The platform's bundle reader: the bundle's Info.plist, a map, read whole and bounded. An
// Info.plist that is a symbolic link is refused (`isLink` set): a link would give the bundle the
// identity of whatever file it names, inside the bundle or out of it.
std::optional<Value::Dict> readBundleInfo(const fs::path& bundle, bool& isLink) {
    auto bytes = platform::files::readFileNoFollow(bundle / "Info.plist", kPqiMaxInfoPlistSize);
    if (!bytes) {
        isLink = bytes.error().code() == ELOOP;
        return std::nullopt;
    }
    auto decoded = platform::plist::decode(*bytes);
    if (!decoded || !decoded->asDict()) {
        return std::nullopt;
    }
    return *std::move(decoded.value()).takeDict();
}

}  // namespace

std::optional<std::string> PqiStringifyObject(const Value* object) {
    if (!object) {
        return std::nullopt;
    }
    if (const std::string* text = object->asString()) {
        return *text;
    }
    return platform::format("%@", *object);
}

bool PqiArrayContainsOnlyClass(const Value::Array& array, Value::Kind kind) {
    for (const Value& element : array) {
        if (!isOfClass(element, kind)) {
            return false;
        }
    }
    return true;
}

bool PqiBooleanValue(const Value* object, bool defaultValue) {
    if (!object || !object->isNumber()) {
        // A boolean is a number of the class library too.
        if (object && object->kind() == Value::Kind::Bool) {
            return *object->asBool();
        }
        return defaultValue;
    }
    auto real = object->asReal();
    return real && *real != 0;
}

std::optional<Value::Array> PqiArrayifyThing(const Value* object, Value::Kind kind) {
    if (!object) {
        return std::nullopt;
    }
    if (const Value::Array* array = object->asArray()) {
        if (PqiArrayContainsOnlyClass(*array, kind)) {
            return *array;
        }
        return std::nullopt;
    }
    if (isOfClass(*object, kind)) {
        return Value::Array{*object};
    }
    return std::nullopt;
}

bool PqiContainsDotDotPathComponents(std::string_view path) {
    return platform::fileops::containsDotDotComponent(path);
}

std::optional<Value::Dict> PqiLoadInfoPlist(const fs::path& bundle,
                                            const std::optional<std::vector<std::string>>& keys) {
    if (PqiFileManager::defaultManager().itemDoesNotExistAtURL(bundle / "Info.plist")) {
        PQI_LOG_DEBUG("Missing Info.plist at %@", bundle.string());
        return std::nullopt;
    }
    std::lock_guard lock(gBundleLoadingLock);
    // A fresh read each time: nothing is cached between installs of the same path.
    bool isLink = false;
    auto info = readBundleInfo(bundle, isLink);
    if (!info) {
        if (isLink) {
            PQI_LOG_ERROR("Refusing the Info.plist of bundle %@: it is a symbolic link", bundle.string());
        } else {
            PQI_LOG_ERROR("Failed to create bundle from URL %@", bundle.string());
        }
        return std::nullopt;
    }
    if (keys) {
        Value::Dict filtered;
        for (const std::string& key : *keys) {
            if (auto it = info->find(key); it != info->end()) {
                filtered.emplace(key, it->second);
            }
        }
        return filtered;
    }
    return info;
}

std::optional<std::string> PqiCreateSHA256Digest(const fs::path& file) {
    const char* function = "_ReadFile";
    const std::string path = file.string();
    platform::StreamingDigest digest(platform::StreamingDigest::Algorithm::SHA256);
    const bool read = [&] {
        platform::qlm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            PQI_LOG_ERROR_IN(function, "failed to open %s : %s", path, std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            PQI_LOG_ERROR_IN(function, "failed to stat %s : %s", path, std::strerror(errno));
            return false;
        }
        if (st.st_size <= 0) {
            return true;
        }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 65536)));
        std::uint64_t done = 0;
        while (done < size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
            const ssize_t n = ::read(fd.get(), buffer.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                PQI_LOG_ERROR_IN(function, "read failed for %s : %s", path, std::strerror(errno));
                return false;
            }
            if (n == 0) {
                PQI_LOG_ERROR_IN(function, "read failed for %s, got %lld bytes", path,
                                 static_cast<long long>(done));
                return false;
            }
            digest.update(buffer.data(), static_cast<std::size_t>(n));
            done += static_cast<std::uint64_t>(n);
        }
        return true;
    }();
    if (!read) {
        PQI_LOG_ERROR("Failed to read %@ : %s", path, std::strerror(errno));
        return std::nullopt;
    }
    const Value::Data bytes = digest.finish();
    if (bytes.empty()) {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
    }
    return hex;
}

void PqiAssertHighResourceUsage() {
    if (gResourceAssertionCount.fetch_add(1, std::memory_order_seq_cst) + 1 == 1) {
        platform::proc_disable_cpumon(static_cast<int>(::getpid()));
    }
}

void PqiClearResourceAssertion() {
    if (gResourceAssertionCount.fetch_sub(1, std::memory_order_seq_cst) - 1 == 0) {
        platform::proc_set_cpumon_defaults(static_cast<int>(::getpid()));
    }
}

int PqiResourceAssertionCount() {
    return gResourceAssertionCount.load(std::memory_order_seq_cst);
}

void PqiRunTransactionalTask(platform::Queue& queue, std::function<void()> block) {
    auto transaction = std::make_shared<platform::Transactions::Transaction>(
        platform::Transactions::sharedInstance().begin());
    queue.async([transaction, block = std::move(block)]() mutable {
        block();
        transaction->end();
    });
}

void PqiCrashOnException(const std::exception& exception) {
    platform::CrashReport::crashOnException("Grandevel", exception);
}

Result<Value::Dict> PqiDictionaryWithContentsOfURL(const fs::path& file) {
    auto bytes = platform::files::readFile(file, kPqiMaxInfoPlistSize);
    if (!bytes) {
        return bytes.error();
    }
    auto decoded = platform::plist::decode(*bytes);
    if (!decoded || !decoded->asDict()) {
        return Error(PqiGeneralErrorDomain, PqiGeneralErrorPropertyListReadCorrupt);
    }
    return *std::move(decoded.value()).takeDict();
}

Result<void> PqiWriteDictionaryToURL(const Value::Dict& dict, const fs::path& file,
                                     PqiPropertyListFormat format) {
    std::vector<std::uint8_t> bytes;
    if (format == PqiPropertyListFormat::XML) {
        auto xml = platform::plist::encodeXML(Value(dict));
        if (!xml) {
            return xml.error();
        }
        bytes.assign(xml->begin(), xml->end());
    } else {
        auto binary = platform::plist::encodeBinary(Value(dict));
        if (!binary) {
            return binary.error();
        }
        bytes = std::move(binary.value());
    }
    return platform::files::writeAtomically(file, bytes, 0644);
}

}  // namespace svx::installhelper
