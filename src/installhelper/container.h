// The installer's wrapper of a container of the container manager: the client container with the
// installer's own state (live, temporary or safe harbor), its info keys and its errors. The class
// factories make wrappers of the class they are called for, so that each subclass's factories give
// objects of that subclass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "containers/client/container.h"
#include "platform/error.h"

namespace svx::installhelper {

using containers::KqmContainerClass;

using PqiContainerStatus = std::uint64_t;
inline constexpr PqiContainerStatus PqiContainerStatusLive = 1;
inline constexpr PqiContainerStatus PqiContainerStatusTemporary = 2;
inline constexpr PqiContainerStatus PqiContainerStatusSafeHarbor = 3;

using PqiContainerReplacementReason = std::uint64_t;
inline constexpr PqiContainerReplacementReason PqiContainerReplacementReasonDemotion = 1;
inline constexpr PqiContainerReplacementReason PqiContainerReplacementReasonNewContainer = 3;

// Option bits of allContainersForIdentifier.
inline constexpr std::uint64_t PqiContainerOptionIncludeBundle = 1;
inline constexpr std::uint64_t PqiContainerOptionIncludeData = 2;
inline constexpr std::uint64_t PqiContainerOptionRequireBundle = 4;
inline constexpr std::uint64_t PqiContainerOptionIncludeGroups = 8;

inline constexpr const char* kPqiSafeHarborInfoKey = "com.orvale.Kestrin.SafeHarborInfo";
inline constexpr const char* kPqiContentProtectionClassKey = "com.orvale.Plenthor.ContentProtectionClass";
inline constexpr const char* kPqiParentBundleIDKey = "com.orvale.Plenthor.ParentBundleID";
inline constexpr const char* kPqiBundleMaxLinkedSDKVersionKey =
    "com.orvale.Plenthor.BundleMaxLinkedSDKVersion";

class PqiBundleContainer;

class PqiContainer : public std::enable_shared_from_this<PqiContainer> {
  public:
    // The container of the identifier and class; when there is none and `createIfNeeded`, a fresh
    // temporary one (`created` true) that the caller must make live.
    template <class T = PqiContainer>
    static std::shared_ptr<T> containerWithIdentifier(const std::string& identifier,
                                                      KqmContainerClass contentClass, bool createIfNeeded,
                                                      bool* created, platform::Error* error) {
        if (created) {
            *created = false;
        }
        bool notFound = false;
        std::shared_ptr<containers::KqmContainer> container =
            lookUpClientContainer(identifier, contentClass, createIfNeeded, &notFound, error);
        if (container) {
            return wrap<T>(std::move(container));
        }
        if (!notFound) {
            return nullptr;
        }
        std::shared_ptr<T> temporary = tempContainerWithIdentifier<T>(identifier, contentClass, error);
        if (temporary && created) {
            *created = true;
        }
        return temporary;
    }
    template <class T = PqiContainer>
    static std::shared_ptr<T> tempContainerWithIdentifier(const std::string& identifier,
                                                          KqmContainerClass contentClass,
                                                          platform::Error* error) {
        std::shared_ptr<containers::KqmContainer> container =
            freshTemporaryClientContainer(identifier, contentClass, error);
        if (!container) {
            return nullptr;
        }
        std::shared_ptr<T> wrapper = wrap<T>(container);
        if (!wrapper) {
            failTemporaryWrap(*container, error);
        }
        return wrapper;
    }
    template <class T = PqiContainer>
    static std::optional<std::vector<std::shared_ptr<T>>> containersWithClass(KqmContainerClass contentClass,
                                                                              platform::Error* error) {
        auto containers = listClientContainers(contentClass, error);
        if (!containers) {
            return std::nullopt;
        }
        std::vector<std::shared_ptr<T>> wrappers;
        for (std::shared_ptr<containers::KqmContainer>& container : *containers) {
            if (std::shared_ptr<T> wrapper = wrap<T>(container)) {
                wrappers.push_back(std::move(wrapper));
            } else {
                logUnwrapped(*container);
            }
        }
        return wrappers;
    }
    // The bundle, data and group containers of an application, as the option bits ask.
    static std::optional<std::vector<std::shared_ptr<PqiContainer>>> allContainersForIdentifier(
        const std::string& identifier, std::uint64_t options, platform::Error* error);

    PqiContainer() = default;  // unwrapped: use the factories
    virtual ~PqiContainer() = default;
    PqiContainer(const PqiContainer&) = delete;
    PqiContainer& operator=(const PqiContainer&) = delete;

    virtual bool initWithContainer(std::shared_ptr<containers::KqmContainer> container);

    const std::shared_ptr<containers::KqmContainer>& container() const { return m_container; }
    PqiContainerStatus status() const { return m_status; }
    std::filesystem::path containerURL() const;
    KqmContainerClass contentClass() const;
    std::string identifier() const;
    std::string description() const;

    bool makeContainerLiveWithError(platform::Error* error);
    virtual bool makeContainerLiveReplacingContainer(const PqiContainer* existing,
                                                     PqiContainerReplacementReason reason,
                                                     platform::Error* error);
    bool purgeContentWithError(platform::Error* error);
    std::uint64_t diskUsage();
    bool captureStoreDataFromDirectory(const std::filesystem::path& directory, bool doCopy,
                                       bool failureIsFatal, platform::Error* error);

  protected:
    static std::shared_ptr<PqiBundleContainer> bundleContainerForIdentifier(const std::string& identifier,
                                                                            platform::Error* error);
    static std::optional<std::vector<std::string>> groupContainerIdentifiersForBundleId(
        const std::string& identifier);

  private:
    template <class T>
    static std::shared_ptr<T> wrap(std::shared_ptr<containers::KqmContainer> container) {
        auto wrapper = std::make_shared<T>();
        return wrapper->initWithContainer(std::move(container)) ? wrapper : nullptr;
    }
    // None with `notFound` when the daemon has no such container (code 21) and one may be made.
    static std::shared_ptr<containers::KqmContainer> lookUpClientContainer(const std::string& identifier,
                                                                           KqmContainerClass contentClass,
                                                                           bool createIfNeeded,
                                                                           bool* notFound,
                                                                           platform::Error* error);
    static std::shared_ptr<containers::KqmContainer> freshTemporaryClientContainer(
        const std::string& identifier, KqmContainerClass contentClass, platform::Error* error);
    static std::optional<std::vector<std::shared_ptr<containers::KqmContainer>>> listClientContainers(
        KqmContainerClass contentClass, platform::Error* error);
    static void failTemporaryWrap(const containers::KqmContainer& container, platform::Error* error);
    static void logUnwrapped(const containers::KqmContainer& container);
    static PqiContainerStatus decideStatus(const containers::KqmContainer& container);

    std::shared_ptr<containers::KqmContainer> m_container;
    PqiContainerStatus m_status = PqiContainerStatusLive;
};

}  // namespace svx::installhelper
