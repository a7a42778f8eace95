#include "containers/client/container.h"

#include <cstring>

#include "containers/client/command_client.h"
#include "containers/client/command_protocol.h"
#include "platform/device_users.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;
namespace Reply = KqmContainerManagerQLMReply;

namespace {

// In requests: the calling user (or the current mobile user for a caller below 501).
constexpr std::uint32_t kCallerUserId = 1;

bool fail(Error* slot, Error error) {
    if (slot) {
        *slot = std::move(error);
    }
    return false;
}

}  // namespace

std::uint32_t KqmContainer::userIdForClass(KqmContainerClass containerClass) {
    switch (containerClass) {
        case 1:
        case 3:
        case 5:
        case 8:
            return platform::DeviceUsers::kInstallerId;
        case 12:
        case 13:
            return platform::DeviceUsers::kSystemContainerId;
        default:
            return kCallerUserId;
    }
}

namespace {

Value uuidValue(const platform::UUID& uuid) {
    return Value::data(uuid.bytes().data(), uuid.bytes().size());
}

// A reply that names no container, or a UUID of the wrong size, is not trusted for one.
std::shared_ptr<KqmContainer> containerFromReply(const Value::Dict& reply, KqmContainerClass containerClass,
                                                 std::uint32_t userId, bool transient, Error* error) {
    const Value& path = reply.contains(Reply::ReplyPath) ? reply.at(Reply::ReplyPath) : Value();
    const Value& uuid = reply.contains(Reply::ReplyUUID) ? reply.at(Reply::ReplyUUID) : Value();
    const Value& identifier =
        reply.contains(Reply::ReplyIdentifier) ? reply.at(Reply::ReplyIdentifier) : Value();
    platform::UUID::Bytes bytes{};
    if (!path.asString() || !identifier.asString() || !uuid.asData() ||
        uuid.asData()->size() != bytes.size()) {
        fail(error, Error::withDescription(kKqmClientErrorDomain, 11, "Malformed container reply"));
        return nullptr;
    }
    std::memcpy(bytes.data(), uuid.asData()->data(), bytes.size());
    auto existed = reply.find(Reply::ReplyExisted);
    auto info = reply.find(Reply::ReplyInfoDictionary);
    return std::make_shared<KqmContainer>(
        containerClass, userId, *identifier.asString(), *path.asString(), platform::UUID(bytes),
        existed != reply.end() && existed->second.asBool().value_or(false), transient,
        info != reply.end() && info->second.asDict() ? *info->second.asDict() : Value::Dict{});
}

}  // namespace

KqmContainer::KqmContainer(KqmContainerClass containerClass, std::uint32_t userId, std::string identifier,
                           std::filesystem::path url, platform::UUID uuid, bool existed, bool transient,
                           Value::Dict info)
    : m_containerClass(containerClass),
      m_userId(userId),
      m_identifier(std::move(identifier)),
      m_url(std::move(url)),
      m_uuid(uuid),
      m_existed(existed),
      m_transient(transient),
      m_info(std::move(info)) {}

std::shared_ptr<KqmContainer> KqmContainer::createOrLookupContainerForUser(
    std::uint32_t userId, const std::optional<std::string>& identifier, bool createIfNecessary,
    KqmContainerClass containerClass, bool transient, Error* error) {
    Value::Dict request{{Key::Command, Value(static_cast<unsigned long long>(KqmCommandCreateOrLookup))},
                        {Key::ContainerClass, Value(static_cast<unsigned long long>(containerClass))},
                        {Key::UserID, Value(userId)},
                        {Key::CreateIfNecessary, Value(createIfNecessary)},
                        {Key::Transient, Value(transient)},
                        {Key::InfoDictRequested, Value(true)}};
    if (identifier) {
        request.emplace(Key::Identifier, Value(*identifier));
    }
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    if (!reply) {
        fail(error, reply.error());
        return nullptr;
    }
    return containerFromReply(*reply, containerClass, userId, transient, error);
}

std::shared_ptr<KqmContainer> KqmContainer::containerWithIdentifier(KqmContainerClass containerClass,
                                                                    const std::string& identifier,
                                                                    bool createIfNecessary, bool* existed,
                                                                    Error* error) {
    std::shared_ptr<KqmContainer> container = createOrLookupContainerForUser(
        userIdForClass(containerClass), identifier, createIfNecessary, containerClass, false, error);
    if (container && existed) {
        *existed = container->existed();
    }
    return container;
}

Value::Dict KqmContainer::addressed(std::uint64_t command) const {
    return {{Key::Command, Value(static_cast<unsigned long long>(command))},
            {Key::ContainerClass, Value(static_cast<unsigned long long>(m_containerClass))},
            {Key::UserID, Value(m_userId)},
            {Key::Identifier, Value(m_identifier)},
            {Key::UUID, uuidValue(m_uuid)},
            {Key::Transient, Value(m_transient)}};
}

bool KqmContainer::refresh(Error* error) {
    Value::Dict request = addressed(KqmCommandGetMetadata);
    request.insert_or_assign(Key::InfoDictRequested, Value(true));
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    if (!reply) {
        return fail(error, reply.error());
    }
    auto path = reply->find(Reply::ReplyPath);
    if (path == reply->end() || !path->second.asString()) {
        return fail(error, Error::withDescription(kKqmClientErrorDomain, 11, "Malformed container reply"));
    }
    m_url = *path->second.asString();
    auto transient = reply->find(Reply::ReplyTransient);
    m_transient = transient != reply->end() && transient->second.asBool().value_or(false);
    auto info = reply->find(Reply::ReplyInfoDictionary);
    m_info = info != reply->end() && info->second.asDict() ? *info->second.asDict() : Value::Dict{};
    return true;
}

bool KqmContainer::setInfoValue(const Value& value, const std::string& key, Error* error) {
    Value::Dict request = addressed(KqmCommandSetInfoValue);
    request.emplace(Key::Key, Value(key));
    if (!value.isNull()) {
        request.emplace(Key::Value, value);
    }
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    if (!reply) {
        return fail(error, reply.error());
    }
    if (value.isNull()) {
        m_info.erase(key);
    } else {
        m_info.insert_or_assign(key, value);
    }
    return true;
}

std::optional<Value> KqmContainer::infoValueForKey(const std::string& key, Error* error) const {
    Value::Dict request = addressed(KqmCommandGetInfoValue);
    request.emplace(Key::Key, Value(key));
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    if (!reply) {
        fail(error, reply.error());
        return std::nullopt;
    }
    auto found = reply->find(Reply::ReplyInfoValue);
    if (found == reply->end()) {
        fail(error,
             Error::withDescription(kKqmClientErrorDomain, 24, "Didn't find info value for key: " + key));
        return std::nullopt;
    }
    return found->second;
}

bool KqmContainer::recreateDefaultStructure(Error* error) const {
    Result<Value::Dict> reply = KqmPerformCommand(addressed(KqmCommandRecreateStructure));
    return reply ? true : fail(error, reply.error());
}

std::optional<std::uint64_t> KqmContainer::diskUsage(Error* error) const {
    Result<Value::Dict> reply = KqmPerformCommand(addressed(KqmCommandDiskUsage));
    if (!reply) {
        fail(error, reply.error());
        return std::nullopt;
    }
    auto found = reply->find(Reply::ReplyDiskUsage);
    if (found == reply->end() || !found->second.asUInt()) {
        fail(error, Error::withDescription(kKqmClientErrorDomain, 11, "Malformed disk usage reply"));
        return std::nullopt;
    }
    return *found->second.asUInt();
}

bool KqmContainer::wipeAllMyContainerContent(Error* error) const {
    Result<Value::Dict> reply = KqmPerformCommand(addressed(KqmCommandDeleteDataContent));
    return reply ? true : fail(error, reply.error());
}

bool KqmContainer::setDataProtectionClass(std::int32_t dataProtectionClass, bool isSecondOrThirdPartyApp,
                                          bool retryIfLocked, Error* error) const {
    Value::Dict request = addressed(KqmCommandSetDataProtection);
    request.emplace(Key::DataProtectionClass, Value(dataProtectionClass));
    request.emplace(Key::IsThirdParty, Value(isSecondOrThirdPartyApp));
    request.emplace(Key::RetryIfLocked, Value(retryIfLocked));
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    return reply ? true : fail(error, reply.error());
}

bool KqmContainer::replaceContainer(const KqmContainer* existing, Error* error) const {
    Value::Dict request{{Key::Command, Value(static_cast<unsigned long long>(KqmCommandReplaceContainer))},
                        {Key::NewContainerUUID, uuidValue(m_uuid)},
                        {Key::NewContainerClass, Value(static_cast<unsigned long long>(m_containerClass))},
                        {Key::NewContainerUserID, Value(m_userId)},
                        {Key::NewIdentifier, Value(m_identifier)}};
    if (existing) {
        request.emplace(Key::OldContainerUUID, uuidValue(existing->m_uuid));
        request.emplace(Key::OldContainerClass,
                        Value(static_cast<unsigned long long>(existing->m_containerClass)));
        request.emplace(Key::OldContainerUserID, Value(existing->m_userId));
        request.emplace(Key::OldIdentifier, Value(existing->m_identifier));
    }
    Result<Value::Dict> reply = KqmPerformCommand(std::move(request));
    return reply ? true : fail(error, reply.error());
}

void KqmContainer::destroyContainerWithCompletion(
    const std::function<void(std::optional<Error>)>& completion) const {
    Value::Dict stage{{Key::Command, Value(static_cast<unsigned long long>(KqmCommandStageForDelete))},
                      {Key::ContainerClassesArray,
                       Value(Value::Array{Value(static_cast<unsigned long long>(m_containerClass))})},
                      {Key::UserIDsArray, Value(Value::Array{Value(m_userId)})},
                      {Key::UUIDsArray, Value(Value::Array{uuidValue(m_uuid)})},
                      {Key::IdentifiersArray, Value(Value::Array{Value(m_identifier)})}};
    Result<Value::Dict> staged = KqmPerformCommand(std::move(stage));
    if (!staged) {
        completion(staged.error());
        return;
    }
    Result<Value::Dict> emptied = KqmPerformCommand(
        Value::Dict{{Key::Command, Value(static_cast<unsigned long long>(KqmCommandEmptyDeathRow))}});
    completion(emptied ? std::nullopt : std::optional<Error>(emptied.error()));
}

}  // namespace svx::containers
