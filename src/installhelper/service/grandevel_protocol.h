// What the installation daemon and Grandevel say to each other: a call of one of the seven
// requests, sent with a reply; file URLs travel as absolute paths. The reply carries "error" (an
// error record), and "url" or "result" for the two requests that answer more, each absent when
// there is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/qlm_protocol.h"

namespace svx::installhelper {

inline constexpr const char* kGrandevelServiceName = "com.orvale.Grandevel";
inline constexpr const char* kGrandevelEntitlement = "com.orvale.private.Grandevel.allowed";

inline constexpr const char* kMigrateMobileContentSelector = "migrateMobileContentWithCompletion:";
inline constexpr const char* kMigrateSystemAppDataSelector = "migrateSystemAppDataWithCompletion:";
inline constexpr const char* kWipeStagingRootSelector = "wipeStagingRootWithCompletion:";
inline constexpr const char* kInstallCarrierBundleSelector = "installCarrierBundleAtURL:completion:";
inline constexpr const char* kStageItemSelector = "stageItemAtURL:completion:";
inline constexpr const char* kCreateSafeHarborSelector =
    "createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:";
inline constexpr const char* kCreateAppSnapshotSelector =
    "createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:";

inline constexpr const char* kGrandevelReplyErrorKey = "error";
inline constexpr const char* kGrandevelReplyURLKey = "url";
inline constexpr const char* kGrandevelReplyResultKey = "result";

const platform::qlm::Protocol& GrandevelProtocol();

// One request as decoded from a client's message: which one, and its arguments, each checked.
struct GrandevelRequest {
    enum class Kind {
        MigrateMobileContent,
        MigrateSystemAppData,
        WipeStagingRoot,
        InstallCarrierBundle,
        StageItem,
        CreateSafeHarbor,
        CreateAppSnapshot
    };
    Kind kind;
    // The one URL of the request; none when the client sent none (the requests answer that).
    std::optional<std::filesystem::path> url;
    std::string identifier;
    std::int32_t containerType = 0;
    bool onlyV1 = false;
    bool placeholderOnly = false;

    // None for a message that is no well-formed request: not one of the seven, an argument of
    // the wrong kind, a number out of range, or a URL that is no absolute path without ".."
    // components.
    static std::optional<GrandevelRequest> fromMessage(const platform::qlm::Message& message);
};

}  // namespace svx::installhelper
