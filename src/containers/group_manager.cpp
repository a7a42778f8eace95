/*
 * Looks up or makes the group containers that an identifier's entitlements name, and stages for
 * deletion those that no identifier names any more. Group lists come from the code signing
 * mapping; containers are made through the client's connection and deleted through the daemon's
 * own. Reference counts are not kept between calls: withReferenceCountsOfType() counts afresh and
 * hands the counts, with the matching user and class, either to the removal of given groups or to
 * the sweep of all containers. Staging failures are logged and do not stop the remaining work.
 */
#include "containers/group_manager.h"

#include <algorithm>
#include <exception>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/locks.h"

namespace svx::containers {

using platform::Error;
using platform::Value;

namespace {

// An absent identifier becomes an empty value, so it can still be passed to the message's %@.
Value identifierValue(const std::optional<std::string>& identifier) {
    return identifier ? Value(*identifier) : Value();
}

// The caller may pass null when it does not want the code.
void report(std::uint64_t* out, const Error& error) {
    if (out) {
        *out = KqmResultCode(&error);
    }
}

}  // namespace

// The own connection is given as a function and called only when something is to be staged, so it
// need not be ready when the manager is built.
KqmGroupManager::KqmGroupManager(KqmContainerEnvironment& environment,
                                 std::function<KqmClientConnection&()> ownConnection)
    : m_environment(environment), m_ownConnection(std::move(ownConnection)) {}

KqmGroupManager& KqmGroupManager::defaultManager() {
    return *KqmContainerEnvironment::shared().groupManager;
}

// Returns group identifiers mapped to container paths. A group that fails is logged and left out:
// with groups a and b, where b fails, the result holds only a, and `error` is not written. Nothing
// is returned only for a missing identifier, a missing right or an exception; an identifier
// without groups gives an empty dictionary.
std::optional<Value::Dict> KqmGroupManager::groupContainerPathsForUser(
    std::uint32_t userId, KqmClientConnection& client, const std::optional<std::string>& identifier,
    std::uint64_t* error) {
    if (!identifier) {
        report(error, KQM_ERROR(kKqmErrorInvalidArguments,
                                "Can't act on an invalid object: userId: %u, ID: %@", userId, Value()));
        return std::nullopt;
    }
    // Another identifier's groups are its own business: without the right, nothing is made or
    // looked up for it.
    if (*identifier != client.clientBundleIdentifier() && !client.allowOtherIdLookup()) {
        report(error, KQM_ERROR(kKqmErrorNotEntitled, "%@ is not entitled to the group containers of %@",
                                identifierValue(client.clientBundleIdentifier()), *identifier));
        return std::nullopt;
    }
    // Declared outside the try so that the handler can release it, and taken inside so that an
    // exception from locking is reported like the others.
    std::optional<KqmAllIdentifiersLock> lock;
    try {
        lock.emplace(*m_environment.locks, true);
        const bool system = userId == kKqmSystemContainerUserId;
        KqmCodeSigningMapping& map = *m_environment.codeSigningMapping;
        const GroupIdentifiers groups = system ? map.systemGroupIdentifiersForIdentifier(*identifier)
                                               : map.appGroupIdentifiersForIdentifier(*identifier);
        const KqmContainerClass groupClass =
            system ? kKqmContainerClassSystemGroup : kKqmContainerClassAppGroup;
        // Set before the loop, whose lookups pass group identifiers and not the client's own.
        client.setAllowGroupIdLookup(true);
        Value::Dict paths;
        // No list and an empty list are treated alike: the loop does not run.
        for (const std::string& group : groups.value_or(std::vector<std::string>{})) {
            std::uint64_t code = kKqmSuccess;
            if (auto record = client.createOrLookupContainerForUser(userId, group, true, groupClass, false,
                                                                    false, &code)) {
                paths.insert_or_assign(group, Value(record->url().native()));
            } else {
                KQM_LOG_ERROR("Failed to create or lookup group container-userId: %u, ID: %@ : %llu", userId,
                              *identifier, static_cast<unsigned long long>(code));
            }
        }
        return paths;
    } catch (const std::exception& exception) {
        // The lock goes first, so that the error is built and reported without holding up other
        // identifiers.
        lock.reset();
        report(error, KQM_EXCEPTION_ERROR(exception));
        return std::nullopt;
    }
}

// Covers application groups only and makes no containers. Nothing is returned only for a missing
// identifier; one without groups gives an empty list.
std::optional<std::vector<std::string>> KqmGroupManager::groupContainerIdentifiersForUser(
    std::uint32_t userId, const std::optional<std::string>& identifier, std::uint64_t* error) {
    if (!identifier) {
        report(error, KQM_ERROR(kKqmErrorInvalidArguments,
                                "Can't act on an invalid object: userId: %u, ID: %@", userId, Value()));
        return std::nullopt;
    }
    KqmAllIdentifiersLock lock(*m_environment.locks, true);
    return m_environment.codeSigningMapping->appGroupIdentifiersForIdentifier(*identifier)
        .value_or(std::vector<std::string>{});
}

// Reduces the old list, in the caller's own object, to the groups given up, and drops those
// references. Old [a, b] and new [b, c] leave [a]; c needs nothing here. Without a new list every
// old group is given up.
void KqmGroupManager::handleChangeFromOldGroupContainerIds(GroupIdentifiers& oldIds,
                                                           const GroupIdentifiers& newIds,
                                                           KqmGroupType type) {
    // Without an old list nothing was referenced; an equal new list drops nothing.
    if (!oldIds || oldIds == newIds) {
        return;
    }
    if (newIds) {
        std::erase_if(*oldIds, [&](const std::string& group) {
            return std::find(newIds->begin(), newIds->end(), group) != newIds->end();
        });
    }
    // The mapping must still hold the old list at this point, because the count below includes the
    // identifier that gives the group up. Were it already updated, a last reference would count 0
    // and the container would stay until a sweep.
    removeReferenceForGroupIdentifiers(*oldIds, type);
}

// Starts from the containers that exist and not from a change of entitlements, so it also finds
// those whose last reference went away unnoticed.
void KqmGroupManager::reconcileGroupContainersOfType(KqmGroupType type) {
    withReferenceCountsOfType(
        type, [this](std::uint32_t user, KqmContainerClass groupClass, ReferenceCounts& counts) {
            cleanupUnreferencedGroupContainersForUser(user, groupClass, counts);
        });
}

void KqmGroupManager::withReferenceCountsOfType(KqmGroupType type, const CountsWork& work) {
    std::optional<ReferenceCounts> counts = copyReferenceCountSetOfType(type);
    // Failed counting must not pass as an empty set: the sweep would take every group container
    // for unreferenced and stage them all.
    if (!counts) {
        KQM_LOG_ERROR("Failed to get reference count information for group type: %ld",
                      static_cast<long>(type));
        return;
    }
    // System groups belong to one fixed user. Application groups need a current user with a base
    // directory; without one the work is silently skipped.
    if (type == kKqmGroupTypeSystem) {
        work(kKqmSystemContainerUserId, kKqmContainerClassSystemGroup, *counts);
    } else if (std::optional<std::uint32_t> user = applicationGroupUser()) {
        work(*user, kKqmContainerClassAppGroup, *counts);
    }
}

std::optional<KqmGroupManager::ReferenceCounts> KqmGroupManager::copyReferenceCountSetOfType(
    KqmGroupType type) {
    const bool system = type == kKqmGroupTypeSystem;
    const std::string key = system ? kKqmEntitlementSystemGroups : kKqmEntitlementApplicationGroups;
    // Only system groups have a second entitlement key to fall back on.
    const std::optional<std::string> fallBack =
        system ? std::optional<std::string>(kKqmEntitlementSystemGroupContainers) : std::nullopt;
    ReferenceCounts counts;
    // One identifier naming [g1, g2] and another naming [g2] give g1 = 1 and g2 = 2. Identifiers
    // without a list add nothing, so a group that nobody names has no entry at all, not a zero.
    const bool iterated = m_environment.codeSigningMapping->iterateGroupIdsWithKey(
        key, fallBack, [&counts](const std::string& identifier, const GroupIdentifiers& groups) {
            if (!groups) {
                return;
            }
            KQM_LOG_DEBUG_IN("_copyReferenceCountSetOfType",
                             "Entitlements for identifier %@ references container IDs: %@", identifier,
                             Value(Value::Array(groups->begin(), groups->end())));
            for (const std::string& group : *groups) {
                ++counts[group];
            }
        });
    // Whatever was counted before the failure is thrown away, since partial counts would make
    // groups in use look unreferenced.
    if (!iterated) {
        return std::nullopt;
    }
    return counts;
}

void KqmGroupManager::removeReferenceForGroupIdentifiers(const std::vector<std::string>& identifiers,
                                                         KqmGroupType type) {
    // Returns before the counting, which walks the whole mapping.
    if (identifiers.empty()) {
        return;
    }
    // Capturing the list by reference works because the work runs before
    // withReferenceCountsOfType() returns.
    withReferenceCountsOfType(type, [this, &identifiers](std::uint32_t user, KqmContainerClass groupClass,
                                                         ReferenceCounts& counts) {
        removeGroupContainersIfNeededforUser(user, groupClass, identifiers, counts);
    });
}

void KqmGroupManager::removeGroupContainersIfNeededforUser(std::uint32_t userId,
                                                           KqmContainerClass groupContainerClass,
                                                           const std::vector<std::string>& identifiers,
                                                           ReferenceCounts& referenceCounts) {
    for (const std::string& group : identifiers) {
        auto counted = referenceCounts.find(group);
        // A group without an entry counts as 0 and is not removed here; only an exact 1 leads to
        // removal.
        const long count = counted == referenceCounts.end() ? 0 : counted->second;
        // The identifier giving the group up is still counted: 1 means no other one names it.
        if (count == 1) {
            platform::Result<KqmContainerCache::Record> found =
                m_environment.cache->containerForUser(userId, groupContainerClass, group, false);
            // Two ways to have no container: the lookup failed, or it succeeded with an empty
            // record. Neither stops the loop.
            if (found && *found) {
                KQM_LOG_NOTICE("Last reference to group container %@ for %u is going away; removing it.",
                               group, userId);
                if (std::uint64_t staged = KqmStageContainerForDeletion(m_ownConnection(), userId, **found);
                    staged != kKqmSuccess) {
                    KQM_LOG_ERROR("Failed to destroy group container with identifier %@ for %u: %llu", group,
                                  userId, static_cast<unsigned long long>(staged));
                }
            } else {
                const Value reason = found ? Value("not found") : Value(found.error().localizedDescription());
                KQM_LOG_DEBUG(
                    "Failed to retrieve group container %@ for %u : %@.  May not exist for this user", group,
                    userId, reason);
            }
        } else {
            KQM_LOG_DEBUG("Reference count for user: %u, ID: %@ is %ld", userId, group, count);
        }
        // Each pass uses up one reference, so repeated names work out. A group listed twice by its
        // only identifier counts 2: the first pass lowers it to 1 and the second removes the
        // container. With a count of 1 and two passes, the second finds no entry and stages
        // nothing again.
        if (counted != referenceCounts.end() && --counted->second <= 0) {
            referenceCounts.erase(counted);
        }
    }
}

void KqmGroupManager::cleanupUnreferencedGroupContainersForUser(std::uint32_t userId,
                                                                KqmContainerClass containerClass,
                                                                const ReferenceCounts& referenceCounts) {
    platform::Result<std::vector<KqmContainerCache::Record>> containers =
        m_environment.cache->allContainersForUser(userId, containerClass, false);
    // Without the list nothing is removed; a later sweep can try again.
    if (!containers) {
        KQM_LOG_ERROR("Failed to fetch group container list for %u: %@", userId, containers.error());
        return;
    }
    // Walks the list held in this function, so staging a container cannot disturb the iteration.
    for (const KqmContainerCache::Record& record : *containers) {
        // Having an entry is enough to keep a container, as an entry exists only once some
        // identifier has named the group.
        if (referenceCounts.contains(record->identifier())) {
            continue;
        }
        KQM_LOG_ERROR("Removing group container with identifier %@ for %u", record->identifier(), userId);
        if (std::uint64_t staged = KqmStageContainerForDeletion(m_ownConnection(), userId, *record);
            staged != kKqmSuccess) {
            KQM_LOG_ERROR("Failed to destroy group container with identifier %@ for %u: %llu",
                          record->identifier(), userId, static_cast<unsigned long long>(staged));
        }
    }
}

// The current mobile user, but only when it has a configuration and its base directory exists;
// otherwise nothing, and no application group is touched.
std::optional<std::uint32_t> KqmGroupManager::applicationGroupUser() {
    const std::uint32_t user = m_environment.configuration->currentMobileUserId();
    std::shared_ptr<KqmPerUserConfiguration> configuration =
        m_environment.configuration->getPerUserConfigurationForUserId(user);
    if (!configuration || !configuration->existsUserBaseDirectory()) {
        return std::nullopt;
    }
    return user;
}

// Stages a single container through a call that takes parallel lists: the entries at one position
// in the user, UUID, identifier and class lists describe one container, so each list here has
// exactly one. The UUID goes as raw bytes, not as text. The code is returned and not logged, so
// callers have to check it.
std::uint64_t KqmStageContainerForDeletion(KqmClientConnection& connection, std::uint32_t userId,
                                           const KqmMetadata& record) {
    std::uint64_t code = kKqmSuccess;
    connection.stageForDeleteContainersWithUsers(
        {Value(static_cast<unsigned long long>(userId))},
        {Value::data(record.uuid().bytes().data(), record.uuid().bytes().size())},
        {Value(record.identifier())}, {Value(static_cast<unsigned long long>(record.containerClass()))},
        false, &code);
    return code;
}

}  // namespace svx::containers
