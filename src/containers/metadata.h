// One container's record, kept on disk as the metadata file at the container's root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "containers/core/container_class.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

inline constexpr const char* kKqmMetadataIdentifierKey = "KqmMetadataIdentifier";
inline constexpr const char* kKqmMetadataUUIDKey = "KqmMetadataUUID";
inline constexpr const char* kKqmMetadataContentClassKey = "KqmMetadataContentClass";
inline constexpr const char* kKqmMetadataPersonaKey = "KqmMetadataPersona";
inline constexpr const char* kKqmMetadataInfoKey = "KqmMetadataInfo";

inline constexpr const char* KqmDataClassProtectionKey = "com.orvale.Plenthor.ContentProtectionClass";
inline constexpr const char* KqmInfoKeyGroupContainerIDs = "com.orvale.Plenthor.GroupContainerIDs";
inline constexpr const char* KqmInfoKeyCachedCodeSigningInfo = "com.orvale.Plenthor.CachedCodeSigningInfo";
inline constexpr const char* KqmInfoKeyStaticDiskUsage = "com.orvale.Plenthor.StaticDiskUsage";
inline constexpr const char* KqmInfoKeyCrashCounter = "CrashCounter";

class KqmMetadata {
  public:
    KqmMetadata(std::uint32_t userId, platform::UUID uuid, KqmContainerClass containerClass,
                std::string identifier, std::optional<platform::Value::Dict> info, std::filesystem::path url);

    // Reads the metadata file of the container at `url` without following links: a regular file of
    // at most 1 MiB holding a valid record, else an error of KqmErrorDomain (12 unreadable, 29
    // invalid), always logged. With `checkClassPath`, the container must lie in its class's
    // directory. The record carries `userId`, not the file's.
    static platform::Result<std::shared_ptr<KqmMetadata>> readAndValidateMetadataAtUrl(
        const std::filesystem::path& url, std::uint32_t userId, bool checkClassPath);
    // Writes the file atomically as a binary property list; error 34 (logged) on failure.
    platform::Result<void> writeMetadataToDisk() const;

    bool transient() const { return m_transient; }
    void setTransient(bool transient) { m_transient = transient; }
    bool existed() const { return m_existed; }
    void setExisted(bool existed) { m_existed = existed; }
    std::uint32_t uid() const { return m_uid; }
    void setUid(std::uint32_t uid) { m_uid = uid; }
    void setUserId(std::uint32_t uid) { m_uid = uid; }
    const std::string& identifier() const { return m_identifier; }
    const platform::UUID& uuid() const { return m_uuid; }
    void setUuid(const platform::UUID& uuid) { m_uuid = uuid; }
    const std::filesystem::path& url() const { return m_url; }
    void setUrl(std::filesystem::path url) { m_url = std::move(url); }
    const std::optional<platform::Value::Dict>& info() const { return m_info; }
    void setInfo(std::optional<platform::Value::Dict> info) { m_info = std::move(info); }
    KqmContainerClass containerClass() const { return m_containerClass; }

    // The metadata file of the container at `url`.
    static std::filesystem::path metadataFileURL(const std::filesystem::path& url);
    // The record as the file holds it.
    platform::Value::Dict dictionary() const;

  private:
    bool m_transient = false;
    bool m_existed = false;
    std::uint32_t m_uid;
    std::string m_identifier;
    platform::UUID m_uuid;
    std::filesystem::path m_url;
    std::optional<platform::Value::Dict> m_info;
    KqmContainerClass m_containerClass;
};

}  // namespace svx::containers
