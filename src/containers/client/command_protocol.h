// What the container manager's command service and its clients agree on: the service's name,
// the command numbers, the entitlements and the keys of requests and replies.
#pragma once

#include <cstdint>

namespace svx::containers {

inline constexpr const char* kKqmServiceName = "com.orvale.kestrind";
inline constexpr const char* kKqmUpcallServiceName = "com.orvale.kestrind.upcall";

enum KqmCommand : std::uint64_t {
    KqmCommandCreateOrLookup = 0,
    KqmCommandListContainers = 1,
    KqmCommandReplaceContainer = 2,
    KqmCommandStageForDelete = 3,
    KqmCommandEmptyDeathRow = 4,
    KqmCommandSetInfoValue = 5,
    KqmCommandGetInfoValue = 6,
    KqmCommandGetMetadata = 7,
    KqmCommandRecreateStructure = 8,
    KqmCommandRegenerateDirectoryUUID = 9,
    KqmCommandDeleteContainer = 10,
    KqmCommandWipePluginDataContainer = 11,
    KqmCommandDeleteDataContent = 12,
    KqmCommandGroupContainerPaths = 13,
    KqmCommandGroupContainerIdentifiers = 14,
    KqmCommandSystemContainer = 15,
    KqmCommandSystemGroupContainerPaths = 16,
    KqmCommandSystemGroupContainer = 17,
    KqmCommandSetCodeSigningInfo = 18,
    KqmCommandGetCodeSigningInfo = 19,
    KqmCommandInvalidateCodeSigningInfo = 20,
    KqmCommandSetDataProtection = 21,
    KqmCommandRecreateStructureAlias = 22,
    KqmCommandDiskUsage = 23,
    KqmCommandDataMigratorMigration = 24,
    KqmCommandRetryTest = 25,
    KqmCommandStageSharedContent = 26,
    KqmCommandCount = 27,
};

// Entitlements (KqmCommandEntitlement names the suffix after "com.orvale.private.Kestrin.").
inline constexpr const char* kKqmEntitlementAllowed = "com.orvale.private.Kestrin.allowed";
inline constexpr const char* kKqmEntitlementOtherIdLookup = "com.orvale.private.Kestrin.otherIdLookup";
inline constexpr const char* kKqmEntitlementNone = "com.orvale.private.Kestrin.none";
inline constexpr const char* kKqmEntitlementWipeContainer = "com.orvale.private.Kestrin.wipeContainer";
inline constexpr const char* kKqmEntitlementDataMigration = "com.orvale.private.Kestrin.dataMigration";
inline constexpr const char* kKqmEntitlementStageSharedContent =
    "com.orvale.private.Kestrin.stageSharedContent";

// Request keys (KqmContainerManagerQLMMessage).
namespace KqmContainerManagerQLMMessage {
inline constexpr const char* Command = "Command";
inline constexpr const char* ContainerClass = "ContainerClass";
inline constexpr const char* UserID = "UserID";
inline constexpr const char* Identifier = "Identifier";
inline constexpr const char* UUID = "UUID";
inline constexpr const char* Transient = "Transient";
inline constexpr const char* CreateIfNecessary = "CreateIfNecessary";
inline constexpr const char* Key = "Key";
inline constexpr const char* Value = "Value";
inline constexpr const char* InfoDictRequested = "InfoDictRequested";
inline constexpr const char* ContainerClassesArray = "ContainerClassesArray";
inline constexpr const char* UUIDsArray = "UUIDsArray";
inline constexpr const char* UserIDsArray = "UserIDsArray";
inline constexpr const char* IdentifiersArray = "IdentifiersArray";
inline constexpr const char* OldContainerUUID = "OldContainerUUID";
inline constexpr const char* NewContainerUUID = "NewContainerUUID";
inline constexpr const char* OldContainerClass = "OldContainerClass";
inline constexpr const char* NewContainerClass = "NewContainerClass";
inline constexpr const char* OldContainerUserID = "OldContainerUserID";
inline constexpr const char* NewContainerUserID = "NewContainerUserID";
inline constexpr const char* OldIdentifier = "OldIdentifier";
inline constexpr const char* NewIdentifier = "NewIdentifier";
inline constexpr const char* GroupIdentifier = "GroupIdentifier";
inline constexpr const char* CodeSigningInfo = "CodeSigningInfo";
inline constexpr const char* OptionsDictionary = "OptionsDictionary";
inline constexpr const char* DataProtectionClass = "DataProtectionClass";
inline constexpr const char* IsThirdParty = "IsThirdParty";
inline constexpr const char* RetryIfLocked = "RetryIfLocked";
inline constexpr const char* NumRetryCrashes = "NumRetryCrashes";
inline constexpr const char* SourcePath = "SourcePath";
inline constexpr const char* DestPath = "DestPath";
}  // namespace KqmContainerManagerQLMMessage

// Reply keys (KqmContainerManagerQLMReply).
namespace KqmContainerManagerQLMReply {
inline constexpr const char* ReplyError = "ReplyError";
inline constexpr const char* ReplyPath = "ReplyPath";
inline constexpr const char* ReplyUUID = "ReplyUUID";
inline constexpr const char* ReplyExisted = "ReplyExisted";
inline constexpr const char* ReplyIdentifier = "ReplyIdentifier";
inline constexpr const char* ReplyIdsArray = "ReplyIdsArray";
inline constexpr const char* ReplyUUIDsArray = "ReplyUUIDsArray";
inline constexpr const char* ReplyInfoValue = "ReplyInfoValue";
inline constexpr const char* ReplyTransient = "ReplyTransient";
inline constexpr const char* ReplyInfoDictionary = "ReplyInfoDictionary";
inline constexpr const char* ReplyGroupContainerDict = "ReplyGroupContainerDict";
inline constexpr const char* ReplyGroupIdentifiersArray = "ReplyGroupIdentifiersArray";
inline constexpr const char* ReplyDiskUsage = "ReplyDiskUsage";
}  // namespace KqmContainerManagerQLMReply

}  // namespace svx::containers
