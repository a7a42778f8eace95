#include "platform/photo_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/crypto.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr const char* kCategory = "PhotoLibrary";
// The library document is read whole: far more than any real library's index.
constexpr std::size_t kMaxLibraryBytes = 64u << 20;

std::string hex(const Value::Data& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<int> intOf(const Value& value) {
    const auto i = value.asIntegral();
    if (!i || *i < INT32_MIN || *i > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*i);
}

// An optional entry of a kind: absent is fine (the default stays), a wrong kind is not.
template <class T, class Get>
bool readOptional(const Value& entry, const char* key, T& out, Get get) {
    const Value& v = entry[key];
    if (v.isNull())
        return true;
    const auto got = get(v);
    if (!got)
        return false;
    out = *got;
    return true;
}

std::optional<std::string> directoryOthersCanChange(const std::filesystem::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0)
        return std::string("unreadable");
    return files::whyOthersCanChange(st, false);
}

std::optional<PzqAsset> parseAsset(const Value& entry, std::size_t index) {
    auto skip = [&](const char* why) -> std::optional<PzqAsset> {
        SVX_LOG_ERROR(kCategory, "Skipping library entry %zu: %s", index, why);
        return std::nullopt;
    };
    if (!entry.asDict())
        return skip("not a dictionary");
    PzqAsset asset;
    const std::string* identifier = entry["localIdentifier"].asString();
    if (!identifier || identifier->empty())
        return skip("no localIdentifier string");
    asset.localIdentifier = *identifier;
    const auto asBool = [](const Value& v) { return v.asBool(); };
    const auto asDate = [](const Value& v) { return v.asDate(); };
    if (!readOptional(entry, "mediaType", asset.mediaType, intOf) ||
        !readOptional(entry, "kind", asset.kind, intOf) ||
        !readOptional(entry, "cloudPlaceholderKind", asset.cloudPlaceholderKind, intOf) ||
        !readOptional(entry, "isPhotoPeldor", asset.isPhotoPeldor, asBool) ||
        !readOptional(entry, "hasPeldor", asset.hasPeldor, asBool) ||
        !readOptional(entry, "hasThumbnail", asset.hasThumbnail, asBool) ||
        !readOptional(entry, "original", asset.original, asBool) ||
        !readOptional(entry, "creationDate", asset.creationDate, asDate))
        return skip("a value of the wrong kind");
    const Value& modified = entry["modificationDate"];
    if (!modified.isNull()) {
        if (!modified.asDate())
            return skip("modificationDate is not a date");
        asset.modificationDate = *modified.asDate();
    }
    const Value& resources = entry["resources"];
    if (!resources.isNull() && !resources.asArray())
        return skip("resources is not an array");
    if (const Value::Array* list = resources.asArray()) {
        for (const Value& r : *list) {
            PzqAssetResource resource;
            const std::string* path = r["path"].asString();
            if (!r.asDict() || !path || !readOptional(r, "type", resource.type, intOf) ||
                !readOptional(r, "locallyAvailable", resource.locallyAvailable, asBool)) {
                SVX_LOG_ERROR(kCategory, "Skipping a resource of %@: not a resource", asset.localIdentifier);
                continue;
            }
            resource.path = *path;
            asset.resources.push_back(std::move(resource));
        }
    }
    return asset;
}

}  // namespace

PzqPredicate PzqPredicate::mediaTypeEither(int first, int second) {
    return PzqPredicate(platform::format("mediaType == %d OR mediaType == %d", first, second),
                        [first, second](const PzqAsset& a, const PzqPhotoLibrary&) {
                            return a.mediaType == first || a.mediaType == second;
                        });
}

PzqPredicate PzqPredicate::mediaType(int type) {
    return PzqPredicate(platform::format("mediaType == %d", type),
                        [type](const PzqAsset& a, const PzqPhotoLibrary&) { return a.mediaType == type; });
}

PzqPredicate PzqPredicate::kind(int kind) {
    return PzqPredicate(platform::format("kind == %d", kind),
                        [kind](const PzqAsset& a, const PzqPhotoLibrary&) { return a.kind == kind; });
}

PzqPredicate PzqPredicate::kindEither(int first, int second) {
    return PzqPredicate(platform::format("kind == %d OR kind == %d", first, second),
                        [first, second](const PzqAsset& a, const PzqPhotoLibrary&) {
                            return a.kind == first || a.kind == second;
                        });
}

PzqPredicate PzqPredicate::missingMasterFingerprint() {
    return PzqPredicate("additionalAttributes.masterFingerPrint = nil",
                        [](const PzqAsset& a, const PzqPhotoLibrary& library) {
                            return !library.storedFingerPrints(a.localIdentifier).has_value();
                        });
}

PzqPredicate PzqPredicate::dateCreated(bool after, Date boundary) {
    const std::string pattern = platform::format("dateCreated %c %%@", after ? '>' : '<');
    const Value argument(boundary);
    const std::string text = formatRuntime(pattern, std::span(&argument, 1)).value();
    return PzqPredicate(text, [after, boundary](const PzqAsset& a, const PzqPhotoLibrary&) {
        return after ? a.creationDate > boundary : a.creationDate < boundary;
    });
}

PzqPredicate PzqPredicate::conjunction(const PzqPredicate& a, const PzqPredicate& b) {
    return PzqPredicate("(" + a.format() + ") AND (" + b.format() + ")",
                        [a, b](const PzqAsset& asset, const PzqPhotoLibrary& library) {
                            return a.matches(asset, library) && b.matches(asset, library);
                        });
}

PzqPhotoLibrary& PzqPhotoLibrary::sharedPhotoLibrary() {
    // One library per root, so that each test's root has its own; never destroyed, as callers keep
    // references for the process's life.
    static std::mutex mutex;
    static auto* libraries = new std::map<std::filesystem::path, std::unique_ptr<PzqPhotoLibrary>>();
    const std::filesystem::path directory = Roots::devicePath(kPzqMediaDevicePath).value();
    std::lock_guard lock(mutex);
    auto& library = (*libraries)[directory];
    if (!library)
        library = std::make_unique<PzqPhotoLibrary>(directory);
    return *library;
}

PzqPhotoLibrary::PzqPhotoLibrary(std::filesystem::path mediaDirectory)
    : m_mediaDirectory(std::move(mediaDirectory)), m_assets(std::make_shared<std::vector<PzqAsset>>()) {}

std::vector<PzqAsset> PzqPhotoLibrary::parseLibrary(std::span<const std::uint8_t> bytes) {
    std::vector<PzqAsset> assets;
    auto document = plist::decode(bytes);
    if (!document) {
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library: %@", document.error().description());
        return assets;
    }
    const Value::Array* list = document.value()["assets"].asArray();
    if (!list) {
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library: no assets array");
        return assets;
    }
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto asset = parseAsset((*list)[i], i);
        if (!asset)
            continue;
        if (!seen.insert(asset->localIdentifier).second) {
            SVX_LOG_ERROR(kCategory, "Skipping library entry %zu: a second %@", i, asset->localIdentifier);
            continue;
        }
        assets.push_back(std::move(*asset));
    }
    return assets;
}

std::shared_ptr<const std::vector<PzqAsset>> PzqPhotoLibrary::snapshot() const {
    const std::filesystem::path path = m_mediaDirectory / kPzqLibraryFileName;
    std::lock_guard lock(m_mutex);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        if (m_loadedState.size != -1) {
            m_assets = std::make_shared<std::vector<PzqAsset>>();
            m_loadedState = {};
        }
        return m_assets;
    }
    const FileState state{st.st_dev, st.st_ino, st.st_size,
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (state == m_loadedState) {
        ::close(fd);
        return m_assets;
    }
    m_loadedState = state;
    // A changed document may give an identifier other resources: what was computed goes.
    m_fingerPrints.clear();
    auto assets = std::make_shared<std::vector<PzqAsset>>();
    if (!S_ISREG(st.st_mode)) {
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library %s: not a regular file", path.string());
    } else if (auto why = files::whyOthersCanChange(st, false)) {
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library %s: %@", path.string(), *why);
    } else if (auto whyDirectory = directoryOthersCanChange(m_mediaDirectory)) {
        // Another user who may rename entries there could put a document of theirs in its place.
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library %s: its directory is %@", path.string(),
                      *whyDirectory);
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxLibraryBytes) {
        SVX_LOG_ERROR(kCategory, "Ignoring the photo library %s: too large", path.string());
    } else {
        Value::Data bytes(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        *assets = parseLibrary(bytes);
    }
    ::close(fd);
    m_assets = std::move(assets);
    return m_assets;
}

std::vector<PzqAsset> PzqPhotoLibrary::fetchAssets(const PzqFetchOptions& options) const {
    const auto all = snapshot();
    std::vector<PzqAsset> out;
    for (const PzqAsset& asset : *all) {
        if (!options.predicate || options.predicate->matches(asset, *this))
            out.push_back(asset);
    }
    using Sort = PzqFetchOptions::Sort;
    if (options.sort != Sort::None) {
        const bool ascending = options.sort == Sort::CreationDateAscending;
        std::stable_sort(out.begin(), out.end(), [ascending](const PzqAsset& a, const PzqAsset& b) {
            return ascending ? a.creationDate < b.creationDate : b.creationDate < a.creationDate;
        });
    }
    if (options.fetchLimit && out.size() > options.fetchLimit)
        out.resize(options.fetchLimit);
    return out;
}

std::vector<PzqAsset> PzqPhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers, const PzqFetchOptions& options) const {
    const std::set<std::string, std::less<>> wanted(identifiers.begin(), identifiers.end());
    PzqFetchOptions narrowed = options;
    PzqPredicate byIdentifier("localIdentifier IN %@", [&wanted](const PzqAsset& a, const PzqPhotoLibrary&) {
        return wanted.count(a.localIdentifier) != 0;
    });
    narrowed.predicate =
        options.predicate ? PzqPredicate::conjunction(byIdentifier, *options.predicate) : byIdentifier;
    return fetchAssets(narrowed);
}

std::optional<PzqFingerPrints> PzqPhotoLibrary::fingerPrintsOf(const PzqAsset& asset) const {
    std::optional<std::string> master;
    std::optional<std::string> adjusted;
    for (const PzqAssetResource& resource : asset.resources) {
        const bool isOriginal =
            resource.type == kPzqResourceTypePhoto || resource.type == kPzqResourceTypeVideo;
        if ((isOriginal && master) || (resource.type == kPzqResourceTypeAdjusted && adjusted) ||
            (!isOriginal && resource.type != kPzqResourceTypeAdjusted))
            continue;
        auto digest = resourceDigest(resource);
        if (!digest)
            continue;
        (isOriginal ? master : adjusted) = std::move(digest).value();
    }
    if (!master)
        return std::nullopt;
    return PzqFingerPrints{*master, adjusted};
}

std::optional<PzqFingerPrints> PzqPhotoLibrary::knownFingerPrints(const PzqAsset& asset) const {
    if (auto stored = storedFingerPrints(asset.localIdentifier))
        return stored;
    auto prints = fingerPrintsOf(asset);
    if (prints) {
        std::lock_guard lock(m_mutex);
        m_fingerPrints[asset.localIdentifier] = *prints;
    }
    return prints;
}

void PzqPhotoLibrary::computeFingerPrintsOfAsset(const PzqAsset& asset,
                                                 const FingerPrintHandler& handler) const {
    auto prints = fingerPrintsOf(asset);
    if (!prints) {
        handler(std::nullopt, std::nullopt,
                Error::withDescription(kCategory, 1,
                                       "no readable original resource of " + asset.localIdentifier));
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_fingerPrints[asset.localIdentifier] = *prints;
    }
    handler(prints->master, prints->adjusted, std::nullopt);
}

std::optional<PzqFingerPrints> PzqPhotoLibrary::storedFingerPrints(const std::string& localIdentifier) const {
    std::lock_guard lock(m_mutex);
    auto it = m_fingerPrints.find(localIdentifier);
    if (it == m_fingerPrints.end())
        return std::nullopt;
    return it->second;
}

std::vector<PzqAsset> PzqPhotoLibrary::fetchAssetsMatchingMasterFingerPrint(
    const std::string& fingerprint) const {
    std::vector<PzqAsset> out;
    for (const PzqAsset& asset : *snapshot()) {
        auto prints = knownFingerPrints(asset);
        if (prints && prints->master == fingerprint)
            out.push_back(asset);
    }
    return out;
}

std::vector<PzqAsset> PzqPhotoLibrary::fetchAssetsMatchingAdjustedFingerPrint(
    const std::string& fingerprint) const {
    std::vector<PzqAsset> out;
    for (const PzqAsset& asset : *snapshot()) {
        auto prints = knownFingerPrints(asset);
        if (prints && prints->adjusted == fingerprint)
            out.push_back(asset);
    }
    return out;
}

Result<Value::Data> PzqPhotoLibrary::resourceBytes(const PzqAssetResource& resource) const {
    auto path = files::resolveInside(m_mediaDirectory, resource.path);
    if (!path)
        return path.error();
    return files::readFile(path.value(), kPzqMaxResourceBytes);
}

void PzqPhotoLibrary::setDigestStore(std::shared_ptr<PzqDigestStore> store) {
    std::lock_guard lock(m_mutex);
    m_digestStore = std::move(store);
}

bool PzqPhotoLibrary::hasDigestStore() const {
    std::lock_guard lock(m_mutex);
    return m_digestStore != nullptr;
}

Result<std::string> PzqPhotoLibrary::resourceDigest(const PzqAssetResource& resource, bool kept) const {
    auto path = files::resolveInside(m_mediaDirectory, resource.path);
    if (!path)
        return path.error();
    const int fd = ::open(path.value().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fileops::posixError(errno, path.value(), "read resource");
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    auto identityNow = [&]() -> std::optional<PzqResourceIdentity> {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return PzqResourceIdentity{resource.path,
                                   static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino),
                                   static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    };
    const std::optional<PzqResourceIdentity> before = identityNow();
    if (!before)
        return fileops::posixError(EINVAL, path.value(), "read resource");
    std::shared_ptr<PzqDigestStore> store;
    if (kept) {
        std::lock_guard lock(m_mutex);
        store = m_digestStore;
    }
    if (store) {
        if (auto kept = store->digestForResource(*before))
            return std::move(*kept);
    }
    SVX_LOG_DEBUG(kCategory, "Hashing resource %@", resource.path);
    StreamingDigest digest(StreamingDigest::Algorithm::SHA256);
    std::vector<std::uint8_t> buffer(1u << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fileops::posixError(errno, path.value(), "read resource");
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    const Value::Data bytes = digest.finish();
    if (bytes.empty())
        return fileops::posixError(EIO, path.value(), "read resource");
    std::string text = hex(bytes);
    // Kept only when the file did not change while it was read.
    if (store && identityNow() == before)
        store->keepDigestForResource(*before, text);
    return text;
}

std::vector<PzqAssetResource> PzqPhotoLibrary::assetResourcesForAsset(const PzqAsset& asset,
                                                                      bool includeDerivatives) {
    std::vector<PzqAssetResource> out;
    for (const PzqAssetResource& resource : asset.resources) {
        if (includeDerivatives || resource.type < 100)
            out.push_back(resource);
    }
    return out;
}

}  // namespace svx::platform
