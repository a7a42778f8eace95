// Group containers: application group containers (class 7) and system group containers (class 13)
// that several identifiers share. One lives as long as some identifier's registered entitlements
// name it: it is made when a client first asks for its paths and staged for deletion when the
// last identifier naming it drops it. References are not stored; they are counted afresh from the
// code-signing map whenever they are needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containers/core/container_class.h"
#include "platform/value.h"

namespace svx::containers {

class KqmClientConnection;
class KqmMetadata;
struct KqmContainerEnvironment;

// 1: system groups (class 13, user 499); every other value: application groups (class 7, the
// mobile user).
using KqmGroupType = std::int32_t;
inline constexpr KqmGroupType kKqmGroupTypeApplication = 0;
inline constexpr KqmGroupType kKqmGroupTypeSystem = 1;

class KqmGroupManager {
  public:
    using GroupIdentifiers = std::optional<std::vector<std::string>>;
    // Group identifier -> the number of code-signing entries that name it.
    using ReferenceCounts = std::map<std::string, long, std::less<>>;

    KqmGroupManager(KqmContainerEnvironment& environment,
                    std::function<KqmClientConnection&()> ownConnection);
    static KqmGroupManager& defaultManager();

    // Group identifier -> container path, each group made when missing; a group that fails is
    // left out. Nothing, with the code in `error`, for a missing identifier (11), another
    // identifier's groups without other-identifier lookup (55) or an exception (40).
    std::optional<platform::Value::Dict> groupContainerPathsForUser(
        std::uint32_t userId, KqmClientConnection& client, const std::optional<std::string>& identifier,
        std::uint64_t* error);
    // The identifier's application groups (empty when it has none).
    std::optional<std::vector<std::string>> groupContainerIdentifiersForUser(
        std::uint32_t userId, const std::optional<std::string>& identifier, std::uint64_t* error);
    // On the code-signing map's queue: drops the references of `oldIds` that `newIds` does not
    // keep (`oldIds` is changed to what was dropped).
    void handleChangeFromOldGroupContainerIds(GroupIdentifiers& oldIds, const GroupIdentifiers& newIds,
                                              KqmGroupType type);
    // Under the all-identifiers lock: stages every container of the type no entry names.
    void reconcileGroupContainersOfType(KqmGroupType type);

  private:
    std::optional<ReferenceCounts> copyReferenceCountSetOfType(KqmGroupType type);
    // Counts the type's references and hands them, with the type's user and class, to `work`;
    // application groups only while the mobile user's home exists.
    using CountsWork =
        std::function<void(std::uint32_t userId, KqmContainerClass groupClass, ReferenceCounts& counts)>;
    void withReferenceCountsOfType(KqmGroupType type, const CountsWork& work);
    void removeReferenceForGroupIdentifiers(const std::vector<std::string>& identifiers, KqmGroupType type);
    void removeGroupContainersIfNeededforUser(std::uint32_t userId, KqmContainerClass groupContainerClass,
                                              const std::vector<std::string>& identifiers,
                                              ReferenceCounts& referenceCounts);
    void cleanupUnreferencedGroupContainersForUser(std::uint32_t userId, KqmContainerClass containerClass,
                                                   const ReferenceCounts& referenceCounts);
    // The mobile user, when its home directory exists.
    std::optional<std::uint32_t> applicationGroupUser();

    KqmContainerEnvironment& m_environment;
    std::function<KqmClientConnection&()> m_ownConnection;
};

// Stages one container for deletion through `connection` (stageForDeleteContainersWithUsers with
// one-element lists), without identifier locks: into death row, out of the sandbox's mapping and
// out of the cache. 1, or the failure's code.
std::uint64_t KqmStageContainerForDeletion(KqmClientConnection& connection, std::uint32_t userId,
                                           const KqmMetadata& record);

}  // namespace svx::containers
