// The platform's container client: each operation is one command of the container manager, sent
// on a connection of its own and answered from the reply. Failures are errors of KqmErrorDomain
// with the daemon's code; a reply that never came is error kKqmClientErrorNoReply with the
// transport's error beneath it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

using KqmContainerClass = std::uint64_t;

inline constexpr const char* kKqmClientErrorDomain = "KqmErrorDomain";
// Code 21: no container, or no stored entry, for the identifier; callers create or fall back on it.
inline constexpr std::uint64_t kKqmClientErrorNotFound = 21;
// The daemon could not be reached or sent no reply (its connection was cancelled).
inline constexpr std::uint64_t kKqmClientErrorNoReply = 73;

class KqmContainer {
  public:
    // The full lookup: the container of `identifier` (the caller's own when none) of the class for
    // the user, made when missing and `createIfNecessary`; with `transient` a fresh temporary one.
    static std::shared_ptr<KqmContainer> createOrLookupContainerForUser(
        std::uint32_t userId, const std::optional<std::string>& identifier, bool createIfNecessary,
        KqmContainerClass containerClass, bool transient, platform::Error* error);
    // The short lookup of the client classes: the class's user (the installer for bundle classes,
    // the system user for system classes, else the calling user), never transient.
    static std::shared_ptr<KqmContainer> containerWithIdentifier(KqmContainerClass containerClass,
                                                                 const std::string& identifier,
                                                                 bool createIfNecessary, bool* existed,
                                                                 platform::Error* error);

    // The user the short lookup asks for with the class.
    static std::uint32_t userIdForClass(KqmContainerClass containerClass);

    KqmContainerClass containerClass() const { return m_containerClass; }
    std::uint32_t userId() const { return m_userId; }
    const std::string& identifier() const { return m_identifier; }
    const std::filesystem::path& url() const { return m_url; }
    const platform::UUID& uuid() const { return m_uuid; }
    bool existed() const { return m_existed; }
    bool transient() const { return m_transient; }
    // The info map as the daemon sent it with the container (empty when it sent none).
    const platform::Value::Dict& infoValues() const { return m_info; }

    // Reads the container's record again (its path, whether it is temporary, its info): after a
    // replacement the temporary container lives elsewhere.
    bool refresh(platform::Error* error);
    // No value removes the key.
    bool setInfoValue(const platform::Value& value, const std::string& key, platform::Error* error);
    std::optional<platform::Value> infoValueForKey(const std::string& key, platform::Error* error) const;
    bool recreateDefaultStructure(platform::Error* error) const;
    std::optional<std::uint64_t> diskUsage(platform::Error* error) const;
    bool wipeAllMyContainerContent(platform::Error* error) const;
    bool setDataProtectionClass(std::int32_t dataProtectionClass, bool isSecondOrThirdPartyApp,
                                bool retryIfLocked, platform::Error* error) const;
    // Makes this (temporary) container live in place of `existing` (or simply live when none).
    bool replaceContainer(const KqmContainer* existing, platform::Error* error) const;
    // Stages the container for removal; the completion gets the error of a failed destruction.
    void destroyContainerWithCompletion(
        const std::function<void(std::optional<platform::Error>)>& completion) const;

    KqmContainer(KqmContainerClass containerClass, std::uint32_t userId, std::string identifier,
                 std::filesystem::path url, platform::UUID uuid, bool existed, bool transient,
                 platform::Value::Dict info);
    virtual ~KqmContainer() = default;

  private:
    platform::Value::Dict addressed(std::uint64_t command) const;

    KqmContainerClass m_containerClass;
    std::uint32_t m_userId;
    std::string m_identifier;
    std::filesystem::path m_url;
    platform::UUID m_uuid;
    bool m_existed;
    bool m_transient;
    platform::Value::Dict m_info;
};

// The client classes: the short lookup with the class fixed.
template <KqmContainerClass kClass>
class KqmContainerOfClass {
  public:
    static constexpr KqmContainerClass containerClass = kClass;
    static std::shared_ptr<KqmContainer> containerWithIdentifier(const std::string& identifier,
                                                                 bool createIfNecessary, bool* existed,
                                                                 platform::Error* error) {
        return KqmContainer::containerWithIdentifier(kClass, identifier, createIfNecessary, existed, error);
    }
};
using KqmAppContainer = KqmContainerOfClass<1>;
using KqmAppDataContainer = KqmContainerOfClass<2>;
using KqmZandrowPluginContainer = KqmContainerOfClass<3>;
using KqmZandrowPluginDataContainer = KqmContainerOfClass<4>;
using KqmVPNPluginContainer = KqmContainerOfClass<5>;
using KqmVPNPluginDataContainer = KqmContainerOfClass<6>;
using KqmSharedDataContainer = KqmContainerOfClass<7>;
using KqmFrameworkContainer = KqmContainerOfClass<8>;

}  // namespace svx::containers
