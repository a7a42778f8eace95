// The handlers of the command table: each reads one request, calls its operation through the
// client connection and fills the reply. They hold no state. The user-id check `validateUserId`
// decides for which user a request acts.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/core/container_class.h"
#include "platform/qlm.h"

namespace svx::containers {

class KqmClientConnection;

// What a handler works on: the request, its reply (sent by the dispatcher for the commands that
// reply at once, by the handler itself otherwise) and the connection the reply goes back on.
struct KqmRequest {
    const platform::qlm::Message& message;
    platform::qlm::Message& reply;
    std::shared_ptr<platform::qlm::Connection> connection;
};

using KqmCommandHandler = void (*)(KqmRequest& request, KqmClientConnection& client, std::uint64_t* result);

bool validateUserId(std::uint32_t requestedUserId, KqmContainerClass containerClass,
                    std::uint32_t clientUserId, std::uint32_t mobileUserId, std::uint32_t* resolvedUserId,
                    std::uint64_t* result);

// The 27 handlers, in command order.
void KqmHandleCreateOrLookup(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleListContainers(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleReplaceContainer(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleStageForDelete(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleEmptyDeathRow(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSetInfoValue(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleGetInfoValue(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleGetMetadata(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleRecreateStructure(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleRegenerateDirectoryUUID(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleDeleteContainer(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleWipePluginDataContainer(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleDeleteDataContent(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleGroupContainerPaths(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleGroupContainerIdentifiers(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSystemContainer(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSystemGroupContainerPaths(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSystemGroupContainer(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSetCodeSigningInfo(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleGetCodeSigningInfo(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleInvalidateCodeSigningInfo(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleSetDataProtection(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleDiskUsage(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleDataMigratorMigration(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleRetryTest(KqmRequest&, KqmClientConnection&, std::uint64_t*);
void KqmHandleStageSharedContent(KqmRequest&, KqmClientConnection&, std::uint64_t*);

}  // namespace svx::containers
