#include "installhelper/service/grandevel_protocol.h"

#include <limits>

#include "installhelper/utilities.h"
#include "platform/qlm_invocation.h"

namespace svx::installhelper {

namespace qlm = platform::qlm;
using qlm::ArgKind;

namespace {

// The completion is the reply: its place in the call is nil.
constexpr qlm::ArgSpec kCompletion{ArgKind::Any, true};

// A path we may act on as root: absolute, and naming no parent directory by "..".
std::optional<std::filesystem::path> pathArgument(const platform::Value& value, bool* malformed) {
    const std::string* text = value.asString();
    if (!text) {
        return std::nullopt;
    }
    if (text->empty() || text->front() != '/' || text->find('\0') != std::string::npos ||
        PqiContainsDotDotPathComponents(*text)) {
        *malformed = true;
        return std::nullopt;
    }
    return std::filesystem::path(*text);
}

}  // namespace

const qlm::Protocol& GrandevelProtocol() {
    static const qlm::Protocol protocol = qlm::Protocol::make(
        "GrandevelProtocol",
        {
            {kMigrateMobileContentSelector, {kCompletion}},
            {kMigrateSystemAppDataSelector, {kCompletion}},
            {kWipeStagingRootSelector, {kCompletion}},
            {kInstallCarrierBundleSelector, {{ArgKind::String, true}, kCompletion}},
            {kStageItemSelector, {{ArgKind::String, true}, kCompletion}},
            {kCreateSafeHarborSelector,
             {{ArgKind::String, false}, {ArgKind::Number, false}, {ArgKind::String, true}, kCompletion}},
            {kCreateAppSnapshotSelector,
             {{ArgKind::String, false},
              {ArgKind::String, false},
              {ArgKind::Bool, false},
              {ArgKind::Bool, false},
              kCompletion}},
        });
    return protocol;
}

std::optional<GrandevelRequest> GrandevelRequest::fromMessage(const qlm::Message& message) {
    auto invocation = qlm::decodeInvocation(message, GrandevelProtocol());
    if (!invocation) {
        return std::nullopt;
    }
    const std::string& selector = invocation->selector();
    GrandevelRequest request{Kind::MigrateMobileContent, std::nullopt, {}, 0, false, false};
    bool malformed = false;
    if (selector == kMigrateMobileContentSelector) {
        request.kind = Kind::MigrateMobileContent;
    } else if (selector == kMigrateSystemAppDataSelector) {
        request.kind = Kind::MigrateSystemAppData;
    } else if (selector == kWipeStagingRootSelector) {
        request.kind = Kind::WipeStagingRoot;
    } else if (selector == kInstallCarrierBundleSelector || selector == kStageItemSelector) {
        request.kind = selector == kStageItemSelector ? Kind::StageItem : Kind::InstallCarrierBundle;
        request.url = pathArgument(invocation->argument(0), &malformed);
    } else if (selector == kCreateSafeHarborSelector) {
        request.kind = Kind::CreateSafeHarbor;
        request.identifier = *invocation->argument(0).asString();
        auto type = invocation->argument(1).asIntegral();
        if (!type || *type < std::numeric_limits<std::int32_t>::min() ||
            *type > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        request.containerType = static_cast<std::int32_t>(*type);
        request.url = pathArgument(invocation->argument(2), &malformed);
    } else {
        request.kind = Kind::CreateAppSnapshot;
        request.identifier = *invocation->argument(0).asString();
        request.url = pathArgument(invocation->argument(1), &malformed);
        request.onlyV1 = *invocation->argument(2).asBool();
        request.placeholderOnly = *invocation->argument(3).asBool();
        if (!request.url) {
            malformed = true;
        }
    }
    if (malformed) {
        return std::nullopt;
    }
    return request;
}

}  // namespace svx::installhelper
