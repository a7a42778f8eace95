// The photo library: its assets, fetched by predicate with a sort and a limit, their resources
// and their fingerprints.
//
// Linux has no photo library. Ours is the property list /var/mobile/Media/PhotoLibrary.plist
// (under the root), read only while no user but root and this process's can change it, and
// re-read when it changes; none means an empty library. It holds
//     {"assets": [{"localIdentifier": string, "mediaType": 1 image | 2 video, "kind": int,
//                  "creationDate": date, "modificationDate": date (optional),
//                  "cloudPlaceholderKind": int, "isPhotoPeldor": bool, "hasPeldor": bool,
//                  "hasThumbnail": bool, "original": bool,
//                  "resources": [{"type": int, "path": "relative/to/Media", "locallyAvailable": bool}]}]}
// An entry of the wrong kind is skipped with a log line. Resource paths are resolved inside
// /var/mobile/Media. A fingerprint is the SHA-256 (hex) of the original resource (type 1 or 2)
// and, when the asset has one, of its adjusted resource (type 5). A resource's digest is computed
// streaming, whatever its size, and kept in the digest store when one is set, so that a resource
// unchanged since is never read again, also by a later process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kPzqMediaDevicePath = "/var/mobile/Media";
inline constexpr const char* kPzqLibraryFileName = "PhotoLibrary.plist";
inline constexpr std::size_t kPzqMaxResourceBytes = 256u << 20;

inline constexpr int kPzqMediaTypeImage = 1;
inline constexpr int kPzqMediaTypeVideo = 2;
inline constexpr int kPzqResourceTypePhoto = 1;
inline constexpr int kPzqResourceTypeVideo = 2;
inline constexpr int kPzqResourceTypeAdjusted = 5;
inline constexpr int kPzqResourceTypeFullSizePhoto = 102;

struct PzqAssetResource {
    int type = 0;
    std::string path;  // relative to the media directory
    bool locallyAvailable = true;
};

struct PzqAsset {
    std::string localIdentifier;
    int mediaType = 0;
    int kind = 0;
    Date creationDate;
    std::optional<Date> modificationDate;
    int cloudPlaceholderKind = 0;
    bool isPhotoPeldor = false;
    bool hasPeldor = false;
    bool hasThumbnail = false;
    bool original = false;
    std::vector<PzqAssetResource> resources;
};

class PzqPhotoLibrary;

// What names one resource file as it is now: its place (relative to the media directory), identity
// (device, inode) and modification (size, modification and status-change times in nanoseconds; the
// latter no user can set back).
struct PzqResourceIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const PzqResourceIdentity&) const = default;
};

// Where resource digests are kept across runs. Answers and keeps may fail silently: a digest that
// is not found is computed again.
class PzqDigestStore {
  public:
    virtual ~PzqDigestStore() = default;
    // The SHA-256 digest (hex) kept for exactly this identity, if any.
    virtual std::optional<std::string> digestForResource(const PzqResourceIdentity& identity) = 0;
    virtual void keepDigestForResource(const PzqResourceIdentity& identity, const std::string& digest) = 0;
};

// A condition on assets with the text it stands for.
class PzqPredicate {
  public:
    using Test = std::function<bool(const PzqAsset&, const PzqPhotoLibrary&)>;
    PzqPredicate(std::string format, Test test) : m_format(std::move(format)), m_test(std::move(test)) {}

    static PzqPredicate mediaTypeEither(int first, int second);  // "mediaType == %d OR mediaType == %d"
    static PzqPredicate mediaType(int type);                     // "mediaType == %d"
    static PzqPredicate kind(int kind);                          // "kind == %d"
    static PzqPredicate kindEither(int first, int second);       // "kind == %d OR kind == %d"
    static PzqPredicate missingMasterFingerprint();  // "additionalAttributes.masterFingerPrint = nil"
    // "dateCreated > %@" (after) or "dateCreated < %@".
    static PzqPredicate dateCreated(bool after, Date boundary);
    static PzqPredicate conjunction(const PzqPredicate& a, const PzqPredicate& b);

    const std::string& format() const { return m_format; }
    bool matches(const PzqAsset& asset, const PzqPhotoLibrary& library) const {
        return m_test(asset, library);
    }

  private:
    std::string m_format;
    Test m_test;
};

struct PzqFetchOptions {
    std::optional<PzqPredicate> predicate;
    enum class Sort { None, CreationDateAscending, CreationDateDescending } sort = Sort::None;
    std::size_t fetchLimit = 0;  // 0: all
    int includeAssetSourceTypes = 0;
};

struct PzqFingerPrints {
    std::string master;
    std::optional<std::string> adjusted;
};

class PzqPhotoLibrary {
  public:
    // The device's library under the current root.
    static PzqPhotoLibrary& sharedPhotoLibrary();
    // A library whose media directory is `mediaDirectory`.
    explicit PzqPhotoLibrary(std::filesystem::path mediaDirectory);

    // The assets that match, in the library's order unless sorted, at most the limit.
    std::vector<PzqAsset> fetchAssets(const PzqFetchOptions& options) const;
    std::vector<PzqAsset> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                          const PzqFetchOptions& options = {}) const;
    std::vector<PzqAsset> fetchAssetsMatchingMasterFingerPrint(const std::string& fingerprint) const;
    std::vector<PzqAsset> fetchAssetsMatchingAdjustedFingerPrint(const std::string& fingerprint) const;

    // Computes the asset's fingerprints and answers at once, on the calling thread: master, adjusted
    // (either may be absent) and an error.
    using FingerPrintHandler = std::function<void(std::optional<std::string> master,
                                                  std::optional<std::string> adjusted, std::optional<Error>)>;
    void computeFingerPrintsOfAsset(const PzqAsset& asset, const FingerPrintHandler& handler) const;
    // The fingerprints computed since the document last changed (the library's additional
    // attributes), if any.
    std::optional<PzqFingerPrints> storedFingerPrints(const std::string& localIdentifier) const;

    // The bytes of one resource (at most kPzqMaxResourceBytes), its path kept inside the media
    // directory.
    Result<Value::Data> resourceBytes(const PzqAssetResource& resource) const;
    // The SHA-256 digest (hex) of one resource of any size, read streaming through a descriptor
    // (no link followed at its end), or, when `kept` allows, the digest store's answer for it as it
    // is now. An analysis reads its resource (not kept); a fingerprint need not.
    Result<std::string> resourceDigest(const PzqAssetResource& resource, bool kept = true) const;
    // The store of computed digests (none: each is computed at each call).
    void setDigestStore(std::shared_ptr<PzqDigestStore> store);
    bool hasDigestStore() const;
    // The asset's resources, without the derivatives (types of 100 and more) unless asked.
    static std::vector<PzqAssetResource> assetResourcesForAsset(const PzqAsset& asset,
                                                                bool includeDerivatives);

    const std::filesystem::path& mediaDirectory() const { return m_mediaDirectory; }

    // The assets of a library document; skipped entries are logged. For the reader and its fuzzer.
    static std::vector<PzqAsset> parseLibrary(std::span<const std::uint8_t> bytes);

  private:
    std::shared_ptr<const std::vector<PzqAsset>> snapshot() const;
    std::optional<PzqFingerPrints> fingerPrintsOf(const PzqAsset& asset) const;
    // The computed fingerprints, computed (and kept) now when there are none yet.
    std::optional<PzqFingerPrints> knownFingerPrints(const PzqAsset& asset) const;

    std::filesystem::path m_mediaDirectory;
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const std::vector<PzqAsset>> m_assets;
    mutable struct FileState {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t mtimeNs = 0;
        bool operator==(const FileState&) const = default;
    } m_loadedState;
    mutable std::map<std::string, PzqFingerPrints, std::less<>> m_fingerPrints;
    std::shared_ptr<PzqDigestStore> m_digestStore;
};

}  // namespace svx::platform
