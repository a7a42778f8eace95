#include "containers/client/container_manager.h"

#include "containers/client/command_client.h"
#include "containers/client/command_protocol.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;
namespace Reply = KqmContainerManagerQLMReply;

KqmContainerManager& KqmContainerManager::defaultManager() {
    static KqmContainerManager manager;
    return manager;
}

platform::Queue& KqmContainerManager::completionQueue() {
    static const std::shared_ptr<platform::Queue> queue =
        platform::Queue::createSerial("com.orvale.kestrin.client.completions");
    return *queue;
}

std::shared_ptr<KqmContainer> KqmContainerManager::temporaryContainerWithContentClass(
    KqmContainerClass containerClass, const std::string& identifier, bool* existed, Error* error) {
    std::shared_ptr<KqmContainer> container = KqmContainer::createOrLookupContainerForUser(
        KqmContainer::userIdForClass(containerClass), identifier, true, containerClass, true, error);
    if (container && existed) {
        *existed = container->existed();
    }
    return container;
}

bool KqmContainerManager::replaceContainer(const KqmContainer* existing, const KqmContainer& container,
                                           Error* error, Completion completion) {
    if (!container.replaceContainer(existing, error)) {
        return false;
    }
    // The replaced container waits in the removal area; emptying it is the deletion whose outcome
    // the completion reports.
    completionQueue().async([completion = std::move(completion)] {
        Result<Value::Dict> emptied = KqmPerformCommand(
            Value::Dict{{Key::Command, Value(static_cast<unsigned long long>(KqmCommandEmptyDeathRow))}});
        if (completion) {
            completion(emptied ? std::nullopt : std::optional<Error>(emptied.error()));
        }
    });
    return true;
}

std::optional<std::vector<std::shared_ptr<KqmContainer>>> KqmContainerManager::containersWithClass(
    KqmContainerClass containerClass, Error* error) {
    Result<Value::Dict> reply =
        KqmPerformCommand({{Key::Command, Value(static_cast<unsigned long long>(KqmCommandListContainers))},
                           {Key::ContainerClass, Value(static_cast<unsigned long long>(containerClass))},
                           {Key::UserID, Value(KqmContainer::userIdForClass(containerClass))},
                           {Key::Transient, Value(false)}});
    if (!reply) {
        if (error) {
            *error = reply.error();
        }
        return std::nullopt;
    }
    // The listing names the containers; each is looked up for its path and info. One that went
    // away in between is left out.
    std::vector<std::shared_ptr<KqmContainer>> containers;
    const Value::Array* identifiers =
        reply->contains(Reply::ReplyIdsArray) ? reply->at(Reply::ReplyIdsArray).asArray() : nullptr;
    for (const Value& identifier : identifiers ? *identifiers : Value::Array{}) {
        if (!identifier.asString()) {
            continue;
        }
        if (auto container = KqmContainer::containerWithIdentifier(containerClass, *identifier.asString(),
                                                                   false, nullptr, nullptr)) {
            containers.push_back(std::move(container));
        }
    }
    return containers;
}

}  // namespace svx::containers
