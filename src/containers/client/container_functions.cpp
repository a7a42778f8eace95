#include "containers/client/container_functions.h"

#include <string>

#include "containers/client/command_client.h"
#include "containers/client/command_protocol.h"
#include "containers/client/container.h"
#include "containers/client/container_manager.h"

namespace svx::containers {

using platform::Result;
using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;
namespace Reply = KqmContainerManagerQLMReply;

namespace {
constexpr std::uint64_t kInvalidArguments = 11;

Value command(KqmCommand number) {
    return Value(static_cast<unsigned long long>(number));
}
std::uint64_t codeOf(const platform::Error& error) {
    return static_cast<std::uint64_t>(error.code());
}
}  // namespace

std::uint64_t container_set_code_signing_info_for_identifier(const char* identifier,
                                                             const Value::Dict& codeSigningInfo,
                                                             const Value::Dict& options) {
    if (!identifier) {
        return kInvalidArguments;
    }
    Result<Value::Dict> reply = KqmPerformCommand({{Key::Command, command(KqmCommandSetCodeSigningInfo)},
                                                   {Key::Identifier, Value(std::string(identifier))},
                                                   {Key::CodeSigningInfo, Value(codeSigningInfo)},
                                                   {Key::OptionsDictionary, Value(options)}});
    return reply ? 1 : codeOf(reply.error());
}

std::optional<Value::Dict> container_copy_code_signing_info_for_identifier(const char* identifier,
                                                                           std::uint64_t* result) {
    std::uint64_t code = kInvalidArguments;
    std::optional<Value::Dict> info;
    if (identifier) {
        Result<Value::Dict> reply = KqmPerformCommand({{Key::Command, command(KqmCommandGetCodeSigningInfo)},
                                                       {Key::Identifier, Value(std::string(identifier))}});
        if (!reply) {
            code = codeOf(reply.error());
        } else if (auto found = reply->find(Reply::ReplyInfoDictionary);
                   found != reply->end() && found->second.asDict()) {
            code = 1;
            info = *found->second.asDict();
        } else {
            code = kKqmClientErrorNotFound;
        }
    }
    if (result) {
        *result = code;
    }
    return info;
}

bool container_perform_data_migration(std::uint64_t* error) {
    Result<Value::Dict> reply = KqmPerformCommand({{Key::Command, command(KqmCommandDataMigratorMigration)}});
    if (!reply && error) {
        *error = codeOf(reply.error());
    }
    return reply.ok();
}

std::optional<Value> container_group_container_identifiers_for_current_user(const char* identifier,
                                                                            std::uint64_t* error) {
    std::uint64_t code = kInvalidArguments;
    std::optional<Value> identifiers;
    if (identifier) {
        Result<Value::Dict> reply =
            KqmPerformCommand({{Key::Command, command(KqmCommandGroupContainerIdentifiers)},
                               {Key::UserID, Value(KqmContainer::userIdForClass(7))},
                               {Key::Identifier, Value(std::string(identifier))}});
        if (!reply) {
            code = codeOf(reply.error());
        } else if (auto found = reply->find(Reply::ReplyGroupIdentifiersArray); found != reply->end()) {
            code = 1;
            identifiers = found->second;
        } else {
            code = kInvalidArguments;
        }
    }
    if (error && code != 1) {
        *error = code;
    }
    return identifiers;
}

void container_set_data_protection_for_current_user(std::uint64_t containerClass, const char* identifier,
                                                    std::int32_t dataProtectionClass,
                                                    bool isSecondOrThirdPartyApp, bool retryIfLocked,
                                                    std::function<void(std::uint64_t)> completion) {
    Value::Dict request{{Key::Command, command(KqmCommandSetDataProtection)},
                        {Key::ContainerClass, Value(static_cast<unsigned long long>(containerClass))},
                        {Key::UserID, Value(KqmContainer::userIdForClass(containerClass))},
                        {Key::DataProtectionClass, Value(dataProtectionClass)},
                        {Key::IsThirdParty, Value(isSecondOrThirdPartyApp)},
                        {Key::RetryIfLocked, Value(retryIfLocked)}};
    if (identifier) {
        request.emplace(Key::Identifier, Value(std::string(identifier)));
    }
    KqmContainerManager::completionQueue().async(
        [request = std::move(request), completion = std::move(completion)]() mutable {
            Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
            if (completion) {
                completion(reply ? 1 : codeOf(reply.error()));
            }
        });
}

}  // namespace svx::containers
