// Brings each class's message database to the current internal migration version: the data
// migrations that change rows rather than the schema, marked by the file's "InternalMigration"
// property (0 until set). The one migration up to 100 queues the unsent messages of the accounts
// of ad-hoc service type 2 for the active paired device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"

namespace svx {

class SVXDMessageStore;

inline constexpr std::int32_t kSVXMessageStoreInternalMigrationVersion = 100;

class SVXDMessageStoreMigrator {
  public:
    struct Collaborators {
        // The class's message store; none when the store map refuses the class.
        std::function<std::shared_ptr<SVXDMessageStore>(std::uint32_t dataProtectionClass)> messageStore;
        // The unique IDs of the accounts whose service has that ad-hoc service type.
        std::function<std::vector<std::string>(std::uint32_t adHocServiceType)> accountsOfAdHocType;
        // The active paired device's unique ID, or none.
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, messageStore),
        SVX_NAMED_FIELD(Collaborators, accountsOfAdHocType),
        SVX_NAMED_FIELD(Collaborators, pairedDeviceUniqueID),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The shared store map's stores, the account registry and the pairing manager.
    static Collaborators sharedCollaborators();

    // Checks class D, then A, then C: a class the map refuses now is done by a later check.
    explicit SVXDMessageStoreMigrator(Collaborators collaborators);
    SVXDMessageStoreMigrator(const SVXDMessageStoreMigrator&) = delete;
    SVXDMessageStoreMigrator& operator=(const SVXDMessageStoreMigrator&) = delete;

    // Made on first use with sharedCollaborators(); the daemon makes it at start-up.
    static SVXDMessageStoreMigrator& sharedInstance();

    // Each checks one class again; the daemon asks for A and C when the device leaves the
    // data-protection lock.
    void migrateClassA();
    void migrateClassC();
    void migrateClassD();

  private:
    void checkAndUpdateDBIfRequiredForClass(std::uint32_t dataProtectionClass);

    const Collaborators m_collaborators;
};
static_assert(std::tuple_size_v<decltype(SVXDMessageStoreMigrator::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDMessageStoreMigrator::Collaborators>);

}  // namespace svx
