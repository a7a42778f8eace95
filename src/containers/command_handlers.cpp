#include "containers/command_handlers.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/errors.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/data_protection_manager.h"
#include "containers/group_manager.h"
#include "containers/larkspel.h"
#include "containers/whitelist.h"
#include "platform/device_support.h"

namespace svx::containers {

using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;
namespace Reply = KqmContainerManagerQLMReply;

namespace {

std::uint64_t readUInt(const KqmRequest& request, const char* key) {
    return request.message[key].asUInt().value_or(0);
}
bool readBool(const KqmRequest& request, const char* key) {
    return request.message[key].asBool().value_or(false);
}
std::optional<std::string> readString(const KqmRequest& request, const char* key) {
    if (const std::string* text = request.message[key].asString()) {
        return *text;
    }
    return std::nullopt;
}
std::optional<std::string> identifierOrOwn(const KqmRequest& request, const KqmClientConnection& client) {
    if (auto identifier = readString(request, Key::Identifier)) {
        return identifier;
    }
    return client.clientBundleIdentifier();
}
Value uuidValue(const platform::UUID& uuid) {
    return Value::data(uuid.bytes().data(), uuid.bytes().size());
}

std::uint32_t mobileUserId(const KqmClientConnection& client) {
    return client.environment().configuration->currentMobileUserId();
}

// Validates "UserID" against `containerClass`; false (the code set) when the user may not be used.
bool resolveUser(const KqmRequest& request, KqmClientConnection& client, KqmContainerClass containerClass,
                 std::uint32_t* user, std::uint64_t* result, const char* key = Key::UserID) {
    return validateUserId(static_cast<std::uint32_t>(readUInt(request, key)), containerClass,
                          client.clientUserId(), mobileUserId(client), user, result);
}

// Commands 4 and 21 send their own reply, once.
void replyNow(KqmRequest& request, std::uint64_t code) {
    request.reply.set(Reply::ReplyError, Value(static_cast<unsigned long long>(code)));
    if (request.connection) {
        (void)request.connection->send(request.reply);
    }
}

// The completion that sends the reply of command 4 or 21 once its work has finished.
std::function<void(std::uint64_t)> replyFromCompletion(const KqmRequest& request) {
    return [connection = request.connection, reply = request.reply](std::uint64_t code) mutable {
        reply.set(Reply::ReplyError, Value(static_cast<unsigned long long>(code)));
        if (connection) {
            (void)connection->send(reply);
        }
    };
}

// A command-0 identifier that is not the caller's own needs other-identifier lookup, or (for the
// group classes) one of the caller's groups in the code-signing map.
bool mayActOnIdentifier(KqmClientConnection& client, const std::string& identifier,
                        KqmContainerClass containerClass) {
    if (client.allowOtherIdLookup() || identifier == client.clientBundleIdentifier()) {
        return true;
    }
    if ((containerClass == kKqmContainerClassAppGroup || containerClass == kKqmContainerClassSystemGroup) &&
        client.clientBundleIdentifier()) {
        KqmCodeSigningMapping& map = *client.environment().codeSigningMapping;
        const std::optional<std::vector<std::string>> groups =
            containerClass == kKqmContainerClassAppGroup
                ? map.appGroupIdentifiersForIdentifier(*client.clientBundleIdentifier())
                : map.systemGroupIdentifiersForIdentifier(*client.clientBundleIdentifier());
        if (groups && std::find(groups->begin(), groups->end(), identifier) != groups->end()) {
            return true;
        }
    }
    return false;
}

void replyContainer(KqmRequest& request, const KqmMetadata& record) {
    request.reply.set(Reply::ReplyUUID, uuidValue(record.uuid()));
    request.reply.set(Reply::ReplyExisted, Value(record.existed()));
    request.reply.set(Reply::ReplyPath, Value(record.url().native()));
    request.reply.set(Reply::ReplyIdentifier, Value(record.identifier()));
}

}  // namespace

bool validateUserId(std::uint32_t requestedUserId, KqmContainerClass containerClass,
                    std::uint32_t clientUserId, std::uint32_t mobileUserId, std::uint32_t* resolvedUserId,
                    std::uint64_t* result) {
    bool valid = false;
    std::uint32_t resolved = requestedUserId;
    if (KqmIsBundleContainerClass(containerClass)) {
        valid = requestedUserId == kKqmInstallerUserId;
    } else if (KqmIsSystemContainerClass(containerClass)) {
        valid = requestedUserId == kKqmSystemContainerUserId;
    } else if (clientUserId > 500) {
        valid = requestedUserId == clientUserId || requestedUserId == kKqmCallerUserId;
        resolved = clientUserId;
    } else if (requestedUserId == kKqmCallerUserId) {
        valid = true;
        resolved = mobileUserId;
    } else {
        valid = KqmIsUserIdValidForContainerClass(containerClass, requestedUserId);
    }
    if (!valid) {
        if (result) {
            KQM_LOG_ERROR("Invalid userId %u for class %llu from client %u", requestedUserId,
                          static_cast<unsigned long long>(containerClass), clientUserId);
            *result = kKqmErrorInvalidValue;
        }
        return false;
    }
    if (resolvedUserId) {
        *resolvedUserId = resolved;
    }
    return true;
}

void KqmHandleCreateOrLookup(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const KqmContainerClass containerClass = readUInt(request, Key::ContainerClass);
    std::uint32_t user = 0;
    if (!resolveUser(request, client, containerClass, &user, result)) {
        return;
    }
    const std::optional<std::string> identifier = identifierOrOwn(request, client);
    if (identifier && !mayActOnIdentifier(client, *identifier, containerClass)) {
        KQM_LOG_ERROR("%@ is not entitled to look up the container of %@",
                      client.clientBundleIdentifier() ? Value(*client.clientBundleIdentifier()) : Value(),
                      *identifier);
        *result = kKqmErrorNotEntitled;
        return;
    }
    auto record = client.createOrLookupContainerForUser(
        user, identifier, readBool(request, Key::CreateIfNecessary), containerClass,
        readBool(request, Key::Transient), true, result);
    if (record) {
        replyContainer(request, *record);
        if (readBool(request, Key::InfoDictRequested) && record->info()) {
            request.reply.set(Reply::ReplyInfoDictionary, Value(*record->info()));
        }
    }
}

void KqmHandleListContainers(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    std::uint32_t user = 0;
    if (!resolveUser(request, client, readUInt(request, Key::ContainerClass), &user, result)) {
        return;
    }
    auto records = client.containersForUser(user, readUInt(request, Key::ContainerClass),
                                            readBool(request, Key::Transient), result);
    if (!records) {
        return;
    }
    Value::Array identifiers, uuids;
    for (const std::shared_ptr<KqmMetadata>& record : *records) {
        identifiers.emplace_back(record->identifier());
        uuids.push_back(uuidValue(record->uuid()));
    }
    request.reply.set(Reply::ReplyIdsArray, Value(std::move(identifiers)));
    request.reply.set(Reply::ReplyUUIDsArray, Value(std::move(uuids)));
}

void KqmHandleReplaceContainer(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    std::uint32_t oldUser = 0, newUser = 0;
    std::uint64_t oldClass = 0;
    std::optional<std::string> oldIdentifier;
    const std::optional<platform::UUID> oldUUID = KqmUUIDFromValue(request.message[Key::OldContainerUUID]);
    if (!request.message[Key::OldContainerUUID].isNull()) {
        oldClass = readUInt(request, Key::OldContainerClass);
        oldIdentifier = readString(request, Key::OldIdentifier);
        if (!resolveUser(request, client, oldClass, &oldUser, result, Key::OldContainerUserID)) {
            return;
        }
    }
    const std::uint64_t newClass = readUInt(request, Key::NewContainerClass);
    if (!resolveUser(request, client, newClass, &newUser, result, Key::NewContainerUserID)) {
        return;
    }
    // An old UUID that is present but no UUID is refused by the operation, not read as none.
    if (!request.message[Key::OldContainerUUID].isNull() && !oldUUID) {
        KQM_LOG_ERROR("Got an invalid old container UUID");
        *result = kKqmErrorInvalidArguments;
        return;
    }
    client.replaceContainer(oldUUID, KqmUUIDFromValue(request.message[Key::NewContainerUUID]), oldUser,
                            newUser, oldIdentifier, readString(request, Key::NewIdentifier), oldClass,
                            newClass, false, false, result);
}

void KqmHandleStageForDelete(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    static const Value::Array kNone;
    const Value::Array* classes = request.message[Key::ContainerClassesArray].asArray();
    const Value::Array* users = request.message[Key::UserIDsArray].asArray();
    const Value::Array* uuids = request.message[Key::UUIDsArray].asArray();
    classes = classes ? classes : &kNone;
    users = users ? users : &kNone;
    uuids = uuids ? uuids : &kNone;
    // Parallel lists of different lengths are malformed: refused before anything is looked up.
    if (users->size() != classes->size()) {
        KQM_LOG_ERROR("User list of %zu entries for %zu classes", users->size(), classes->size());
        *result = kKqmErrorInvalidArguments;
        return;
    }
    Value::Array resolved;
    for (std::size_t i = 0; i < users->size(); ++i) {
        std::uint32_t user = 0;
        if (!validateUserId(static_cast<std::uint32_t>((*users)[i].asUInt().value_or(0)),
                            (*classes)[i].asUInt().value_or(0), client.clientUserId(), mobileUserId(client),
                            &user, result)) {
            return;
        }
        resolved.emplace_back(static_cast<unsigned long long>(user));
    }
    const Value::Array* identifiers = request.message[Key::IdentifiersArray].asArray();
    if (!identifiers) {
        KQM_LOG_ERROR("Got non-Array input for the identifiers array");
        identifiers = &kNone;
    }
    client.stageForDeleteContainersWithUsers(resolved, *uuids, *identifiers, *classes, true, result);
}

void KqmHandleEmptyDeathRow(KqmRequest& request, KqmClientConnection& client, std::uint64_t*) {
    // The run ends after this request: its reply goes out from the completion.
    client.deleteContainersOnDeathRowWithCompletion(replyFromCompletion(request));
}

namespace {
// What the operations addressed by a container's UUID read of a request, its user validated.
struct UUIDAddressed {
    std::uint32_t user = 0;
    KqmContainerClass containerClass = 0;
    std::optional<platform::UUID> uuid;
    std::optional<std::string> identifier;
};
std::optional<UUIDAddressed> readUUIDAddressed(const KqmRequest& request, KqmClientConnection& client,
                                               std::uint64_t* result) {
    UUIDAddressed addressed;
    addressed.containerClass = readUInt(request, Key::ContainerClass);
    if (!resolveUser(request, client, addressed.containerClass, &addressed.user, result)) {
        return std::nullopt;
    }
    addressed.uuid = KqmUUIDFromValue(request.message[Key::UUID]);
    addressed.identifier = readString(request, Key::Identifier);
    return addressed;
}
}  // namespace

void KqmHandleSetInfoValue(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        client.setInfoValue(request.message[Key::Value], request.message[Key::Key], a->user, a->uuid,
                            a->identifier, a->containerClass, true, result);
    }
}
void KqmHandleGetInfoValue(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        if (auto value = client.infoValueForKey(request.message[Key::Key], a->user, a->uuid, a->identifier,
                                                a->containerClass, true, result)) {
            request.reply.set(Reply::ReplyInfoValue, std::move(*value));
        }
    }
}
void KqmHandleGetMetadata(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        if (auto record =
                client.metadataForUser(a->user, a->uuid, a->identifier, a->containerClass, result)) {
            request.reply.set(Reply::ReplyPath, Value(record->url().native()));
            request.reply.set(Reply::ReplyTransient, Value(record->transient()));
            if (readBool(request, Key::InfoDictRequested) && record->info()) {
                request.reply.set(Reply::ReplyInfoDictionary, Value(*record->info()));
            }
        }
    }
}
void KqmHandleRecreateStructure(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        client.recreateDefaultStructureForUser(a->user, a->uuid, a->identifier, a->containerClass, result);
    }
}
void KqmHandleRegenerateDirectoryUUID(KqmRequest& request, KqmClientConnection& client,
                                      std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        client.regenerateDirectoryUUIDForUser(a->user, a->uuid, a->identifier, a->containerClass, result);
    }
}
void KqmHandleDeleteContainer(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const KqmContainerClass containerClass = readUInt(request, Key::ContainerClass);
    std::uint32_t user = 0;
    if (resolveUser(request, client, containerClass, &user, result)) {
        client.deleteContainerForUser(user, readString(request, Key::Identifier), containerClass,
                                      readBool(request, Key::Transient), result);
    }
}
void KqmHandleDeleteDataContent(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const KqmContainerClass containerClass = readUInt(request, Key::ContainerClass);
    std::uint32_t user = 0;
    if (resolveUser(request, client, containerClass, &user, result)) {
        client.deleteDataContainerContentForUser(user, readString(request, Key::Identifier), containerClass,
                                                 result);
    }
}

void KqmHandleWipePluginDataContainer(KqmRequest& request, KqmClientConnection& client,
                                      std::uint64_t* result) {
    client.setAllowOtherIdLookup(false);
    std::uint32_t user = 0;
    if (resolveUser(request, client, kKqmContainerClassPluginData, &user, result)) {
        client.deleteDataContainerContentForUser(user, readString(request, Key::Identifier),
                                                 kKqmContainerClassPluginData, result);
    }
}

namespace {
// Commands 13 and 16: the group containers' paths of the identifier (or the caller's own).
void replyGroupContainerPaths(KqmRequest& request, KqmClientConnection& client, std::uint32_t user,
                              std::uint64_t* result) {
    if (auto paths = client.environment().groupManager->groupContainerPathsForUser(
            user, client, identifierOrOwn(request, client), result)) {
        request.reply.set(Reply::ReplyGroupContainerDict, Value(std::move(*paths)));
    }
}
}  // namespace

void KqmHandleGroupContainerPaths(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    std::uint32_t user = 0;
    if (resolveUser(request, client, kKqmContainerClassAppGroup, &user, result)) {
        replyGroupContainerPaths(request, client, user, result);
    }
}

void KqmHandleGroupContainerIdentifiers(KqmRequest& request, KqmClientConnection& client,
                                        std::uint64_t* result) {
    std::uint32_t user = 0;
    if (!resolveUser(request, client, kKqmContainerClassAppGroup, &user, result)) {
        return;
    }
    if (auto groups = client.environment().groupManager->groupContainerIdentifiersForUser(
            user, identifierOrOwn(request, client), result)) {
        request.reply.set(Reply::ReplyGroupIdentifiersArray,
                          Value(Value::Array(groups->begin(), groups->end())));
    }
}

void KqmHandleSystemContainer(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const std::optional<std::string> identifier = identifierOrOwn(request, client);
    if (identifier && *identifier != client.clientBundleIdentifier() && !client.allowOtherIdLookup() &&
        client.environment().whitelist->systemContainerIdIsWellknown(*identifier)) {
        client.setAllowOtherIdLookup(true);
    }
    auto record = client.createOrLookupContainerForUser(kKqmSystemContainerUserId, identifier, true,
                                                        kKqmContainerClassSystem, false, true, result);
    if (record) {
        request.reply.set(Reply::ReplyPath, Value(record->url().native()));
    }
}

void KqmHandleSystemGroupContainerPaths(KqmRequest& request, KqmClientConnection& client,
                                        std::uint64_t* result) {
    replyGroupContainerPaths(request, client, kKqmSystemContainerUserId, result);
}

void KqmHandleSystemGroupContainer(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const std::optional<std::string> own = client.clientBundleIdentifier();
    const std::optional<std::string> identifier = identifierOrOwn(request, client);
    const std::optional<std::string> group = readString(request, Key::GroupIdentifier);
    std::optional<std::string> path;
    bool mapped = false;
    if (own && group) {
        const std::optional<std::vector<std::string>> groups =
            client.environment().codeSigningMapping->systemGroupIdentifiersForIdentifier(*own);
        mapped = groups && std::find(groups->begin(), groups->end(), *group) != groups->end();
    }
    if (mapped) {
        if (auto paths = client.environment().groupManager->groupContainerPathsForUser(
                kKqmSystemContainerUserId, client, identifier, result)) {
            if (auto found = paths->find(*group); found != paths->end() && found->second.asString()) {
                path = *found->second.asString();
            }
        }
    } else if (group && client.environment().whitelist->systemGroupContainerIdIsWellknown(*group)) {
        client.setAllowGroupIdLookup(true);
        if (auto record = client.createOrLookupContainerForUser(
                kKqmSystemContainerUserId, group, true, kKqmContainerClassSystemGroup, false, true, result)) {
            path = record->url().native();
        }
    } else {
        KQM_LOG_ERROR("%@ is not entitled for system group identifier: %@", own ? Value(*own) : Value(),
                      group ? Value(*group) : Value());
        *result = kKqmErrorNotEntitled;
        return;
    }
    if (path) {
        request.reply.set(Reply::ReplyPath, Value(*path));
    } else {
        KQM_LOG_ERROR("Did not find system group container with identifier: %@ for %@",
                      group ? Value(*group) : Value(), identifier ? Value(*identifier) : Value());
        if (*result == kKqmSuccess) {
            *result = kKqmErrorNotFound;
        }
    }
}

namespace {
std::optional<Value::Dict> readDict(const KqmRequest& request, const char* key) {
    if (const Value::Dict* dict = request.message[key].asDict()) {
        return *dict;
    }
    return std::nullopt;
}
}  // namespace

void KqmHandleSetCodeSigningInfo(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    *result = client.environment().codeSigningMapping->processCodeSigningInfo(
        readDict(request, Key::CodeSigningInfo), readString(request, Key::Identifier),
        readDict(request, Key::OptionsDictionary));
}

void KqmHandleGetCodeSigningInfo(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const std::optional<std::string> identifier = readString(request, Key::Identifier);
    std::optional<Value::Dict> info;
    if (identifier) {
        info = client.environment().codeSigningMapping->getCodeSigningInfoForIdentifier(*identifier);
    }
    if (info) {
        request.reply.set(Reply::ReplyInfoDictionary, Value(std::move(*info)));
    } else {
        *result = kKqmErrorNotFound;
    }
}

void KqmHandleInvalidateCodeSigningInfo(KqmRequest&, KqmClientConnection& client, std::uint64_t* result) {
    *result =
        client.environment().codeSigningMapping->invalidateCodeSigningInfoForAppsWithoutBundleContainer();
}

void KqmHandleSetDataProtection(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    const KqmContainerClass containerClass = readUInt(request, Key::ContainerClass);
    std::uint32_t user = 0;
    if (!resolveUser(request, client, containerClass, &user, result)) {
        replyNow(request, *result);
        return;
    }
    // The change may wait for an unlock: its reply goes out from the completion.
    client.environment().dataProtectionManager->setDataProtectionOnDataContainerForUser(
        user, readString(request, Key::Identifier), containerClass,
        static_cast<std::int32_t>(request.message[Key::DataProtectionClass].asIntegral().value_or(0)),
        readBool(request, Key::IsThirdParty), readBool(request, Key::RetryIfLocked),
        replyFromCompletion(request));
}

void KqmHandleDiskUsage(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto a = readUUIDAddressed(request, client, result)) {
        const std::uint64_t bytes =
            client.diskUsageForUserId(a->user, a->uuid, a->identifier, a->containerClass, result);
        request.reply.set(Reply::ReplyDiskUsage, Value(static_cast<unsigned long long>(bytes)));
    }
}

void KqmHandleDataMigratorMigration(KqmRequest&, KqmClientConnection& client, std::uint64_t* result) {
    if (platform::Result<void> migrated =
            client.environment().larkspel->performDataMigratorMigrationWithError();
        !migrated) {
        KQM_LOG_ERROR_IN("performDataMigration", "Failed to perform data migration : %@", migrated.error());
        *result = KqmResultCode(&migrated.error());
    }
}

void KqmHandleRetryTest(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (!platform::DeviceSupport::shared().isInternalInstall()) {
        KQM_LOG_ERROR("People really shouldn't be calling this on non-internal installs!");
        return;
    }
    std::uint32_t user = 0;
    if (resolveUser(request, client, kKqmContainerClassApplicationData, &user, result)) {
        client.retryTestForUser(user, readUInt(request, Key::NumRetryCrashes), result);
    }
}

void KqmHandleStageSharedContent(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result) {
    if (auto path = client.stageSharedContentForIdentifier(readString(request, Key::Identifier),
                                                           readString(request, Key::SourcePath),
                                                           readString(request, Key::DestPath), result)) {
        request.reply.set(Reply::ReplyPath, Value(path->native()));
    }
}

}  // namespace svx::containers
