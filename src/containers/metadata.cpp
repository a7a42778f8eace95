/*
 * Converts a container's record to a property-list dictionary and back, with the file at the
 * container's root as the stored form. Writing builds the dictionary from the members and hands it
 * over in one call. Reading goes the other way and checks the identifier, UUID, class, user, info
 * and, on request, the directory, in that order; the first failure ends it with an error, and a
 * record is built only after the last check.
 */
#include "containers/metadata.h"

#include "containers/core/errors.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"

namespace svx::containers {

namespace fs = std::filesystem;
using platform::Result;
using platform::UUID;
using platform::Value;

// Checks nothing: validation belongs to readAndValidateMetadataAtUrl. The transient and existed
// flags start false and are not part of the file.
KqmMetadata::KqmMetadata(std::uint32_t userId, UUID uuid, KqmContainerClass containerClass,
                         std::string identifier, std::optional<Value::Dict> info, fs::path url)
    : m_uid(userId),
      m_identifier(std::move(identifier)),
      m_uuid(uuid),
      m_url(std::move(url)),
      m_info(std::move(info)),
      m_containerClass(containerClass) {}

fs::path KqmMetadata::metadataFileURL(const fs::path& url) {
    return url / kKqmMetadataFileName;
}

// The info key is left out when there is no info, while an info dictionary that is present but
// empty is still written, so the two stay distinct on disk.
Value::Dict KqmMetadata::dictionary() const {
    Value::Dict dict;
    if (m_info) {
        dict[kKqmMetadataInfoKey] = Value(*m_info);
    }
    dict[kKqmMetadataContentClassKey] = Value(static_cast<unsigned long long>(m_containerClass));
    dict[kKqmMetadataPersonaKey] = Value(static_cast<unsigned long long>(m_uid));
    dict[kKqmMetadataIdentifierKey] = Value(m_identifier);
    dict[kKqmMetadataUUIDKey] = Value(m_uuid.string());
    return dict;
}

Result<void> KqmMetadata::writeMetadataToDisk() const {
    auto written = Kqm_writeToURL(dictionary(), metadataFileURL(m_url));
    if (!written.ok()) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorWriteFailed, &written.error(),
                                         "Failed to write metadata dictionary to URL %@", m_url.string());
    }
    return {};
}

Result<std::shared_ptr<KqmMetadata>> KqmMetadata::readAndValidateMetadataAtUrl(const fs::path& url,
                                                                               std::uint32_t userId,
                                                                               bool checkClassPath) {
    const std::string path = url.string();
    // The container is its user's: the file in it may be anything, a link among others. It is read
    // without following one, and only as a small regular file.
    auto read = Kqm_dictionaryWithContentsOfURL(metadataFileURL(url), kKqmMaxPropertyListFileSize);
    if (!read.ok()) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorMetadataReadFailed, &read.error(),
                                         "Failed to read metadata at URL %@", path);
    }
    // A missing key looks up as a null value, so for the required keys the type checks below also
    // catch absence.
    const Value file(std::move(*read));
    const Value& identifier = file[kKqmMetadataIdentifierKey];
    if (!identifier.asString()) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata Identifier: %@ at %@", identifier, path);
    }
    const Value& uuidValue = file[kKqmMetadataUUIDKey];
    if (!uuidValue.asString()) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata UUID String: %@ at %@", uuidValue, path);
    }
    auto uuid = UUID::parse(*uuidValue.asString());
    if (!uuid) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata UUID: %@ at %@", uuidValue, path);
    }
    const Value& classValue = file[kKqmMetadataContentClassKey];
    if (!classValue.isNumber()) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata Class: %@ at %@", classValue, path);
    }
    // The number's unsigned 64-bit value: a negative or fractional one is no class.
    const std::optional<std::uint64_t> classNumber = classValue.asUInt();
    // A number without an unsigned value, such as -2, becomes 0, which is no valid class, and is
    // logged as 0. The full width is kept: 4294967297 (2^32 + 1) is refused, where its low 32 bits
    // alone would read as class 1.
    const KqmContainerClass containerClass = classNumber.value_or(0);
    if (!KqmIsValidContainerClass(containerClass)) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata Content Class: %ld at %@",
                         static_cast<long>(containerClass), path);
    }
    const Value& persona = file[kKqmMetadataPersonaKey];
    // A file without a user is accepted for the caller's. The comparison is made in 64 bits, so
    // 4294967797 (2^32 + 501) does not pass for user 501.
    if (!persona.isNull()) {
        const std::optional<std::uint64_t> personaNumber = persona.asUInt();
        if (!personaNumber || *personaNumber != userId) {
            return KQM_ERROR(kKqmErrorMetadataInvalid, "Incorrect UserId: %@, expecting: %u for %@ at %@",
                             persona, userId, *identifier.asString(), path);
        }
    }
    const Value& info = file[kKqmMetadataInfoKey];
    if (!info.isNull() && !info.asDict()) {
        return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata Info: %@ at %@", info, path);
    }
    // For base/Data/Application/X, three parents up is base, and class 2 adds Data/Application
    // again, so the paths match; class 1 in that place fails. The comparison is of path text and
    // does not touch the disk. `url` must not end in a slash, since parent_path would remove only
    // that.
    if (checkClassPath) {
        // <base>/<class directory, two components>/<container>
        const fs::path expected =
            url.parent_path().parent_path().parent_path() / KqmContainerClassName(containerClass);
        if (url.parent_path().lexically_normal() != expected.lexically_normal()) {
            return KQM_ERROR(kKqmErrorMetadataInvalid, "Invalid metadata-URLs should match: %@ : %@", path,
                             expected.string());
        }
    }
    std::optional<Value::Dict> infoDict;
    if (info.asDict()) {
        infoDict = *info.asDict();
    }
    return std::make_shared<KqmMetadata>(userId, *uuid, containerClass, *identifier.asString(),
                                         std::move(infoDict), url);
}

}  // namespace svx::containers
