#include "containers/kernel_upcall_server.h"

#include <map>
#include <new>
#include <optional>
#include <string>

#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/core/per_user_configuration.h"
#include "containers/sb_packbuff.h"

namespace svx::containers {

namespace fs = std::filesystem;
using platform::KernelMessage;

namespace {

constexpr std::uint32_t kReplyBlockSize = 4096;
constexpr std::uint32_t kSystemUserId = kKqmSystemContainerUserId;

// Offsets in the request and the success reply.
constexpr std::size_t kBitsOffset = 0;
constexpr std::size_t kSizeOffset = 4;
constexpr std::size_t kRemotePortOffset = 8;
constexpr std::size_t kLocalPortOffset = 12;
constexpr std::size_t kIdOffset = 20;
constexpr std::size_t kDescriptorCountOffset = 24;
constexpr std::size_t kDescriptorAddressOffset = 28;
constexpr std::size_t kDescriptorSizeOffset = 32;
constexpr std::size_t kDescriptorDeallocateOffset = 36;
constexpr std::size_t kDescriptorCopyOffset = 37;
constexpr std::size_t kDescriptorTypeOffset = 39;
constexpr std::size_t kNdrOffset = 40;
constexpr std::size_t kBufferSizeOffset = 48;
constexpr std::size_t kTrailerOffset = 52;
constexpr std::size_t kErrorNdrOffset = 24;
constexpr std::size_t kErrorReturnCodeOffset = 32;
constexpr std::uint32_t kAuditTrailerMinimumSize = 32;
constexpr std::uint8_t kOutOfLineDescriptorType = 1;
constexpr std::uint32_t kRemoteDispositionMask = 0x1f;
// The record every reply carries: little-endian integers, ASCII, IEEE floats.
constexpr std::uint8_t kNdrRecord[8] = {0, 0, 0, 0, 1, 0, 0, 0};

std::uint8_t byteAt(const KernelMessage& message, std::size_t offset) {
    return offset < message.bytes.size() ? message.bytes[offset] : 0;
}

void putNdr(KernelMessage& message, std::size_t offset) {
    if (message.bytes.size() < offset + sizeof kNdrRecord) {
        message.bytes.resize(offset + sizeof kNdrRecord);
    }
    std::copy(std::begin(kNdrRecord), std::end(kNdrRecord), message.bytes.begin() + offset);
}

const char* requestItemLabel(std::uint16_t valueType) {
    switch (valueType) {
        case CM_KERN_REQUEST_CODE_SIGNATURE_ID:
            return "CM_KERN_REQUEST_CODE_SIGNATURE_ID";
        case CM_KERN_REQUEST_CONTAINER_ID:
            return "CM_KERN_REQUEST_CONTAINER_ID";
        case CM_KERN_REQUEST_APPLICATION_ID:
            return "CM_KERN_REQUEST_APPLICATION_ID";
        case CM_KERN_REQUEST_APP_GROUP_ID:
            return "CM_KERN_REQUEST_APP_GROUP_ID";
        case CM_KERN_REQUEST_SYSTEM_CONTAINER_ID:
            return "CM_KERN_REQUEST_CONTAINER_ID";
        case CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID:
            return "CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID";
        default:
            return "";
    }
}

bool isAcceptedDataClass(KqmContainerClass containerClass) {
    switch (containerClass) {
        case 2:
        case 4:
        case 6:
        case 7:
        case 9:
        case 10:
        case 11:
            return true;
        default:
            return false;
    }
}

}  // namespace

KernelMessage KqmUpcallRequestMessage(std::uint32_t bufferSize, std::uint32_t replyPort) {
    // Its reply port is a send-once right the kernel makes.
    constexpr std::uint32_t kMakeSendOnce = 21;
    KernelMessage message;
    message.setWord(kBitsOffset, kKqmUpcallComplexBit | kMakeSendOnce);
    message.setWord(kSizeOffset, kKqmUpcallRequestSize);
    message.setWord(kRemotePortOffset, replyPort);
    message.setWord(kIdOffset, kKqmUpcallRequestMessageId);
    message.setWord(kDescriptorCountOffset, 1);
    message.setWord(kDescriptorSizeOffset, bufferSize);
    message.bytes.resize(kNdrOffset);
    message.bytes[kDescriptorCopyOffset] = 1;
    message.bytes[kDescriptorTypeOffset] = kOutOfLineDescriptorType;
    putNdr(message, kNdrOffset);
    message.setWord(kBufferSizeOffset, bufferSize);
    return message;
}

std::int32_t KqmReadUpcallRequest(sb_packbuff* buffer, KqmUpcallRequest& request) {
    // A well-formed buffer is whole items and an END header: anything else is not one the kernel made.
    const std::uint32_t size = sb_packbuff_get_size(buffer);
    if (size < BYTE_ALIGNMENT || size % BYTE_ALIGNMENT != 0) {
        KQM_LOG_ERROR("failed: request pack buffer of %u bytes is not whole items\n", size);
        return kKqmUpcallFailure;
    }
    std::uint16_t valueType = 0;
    while (sb_packbuff_get_item_value_type(buffer, &valueType)) {
        int error = 0;
        if (valueType == CM_KERN_REQUEST_PERSONA_ID || valueType == CM_KERN_REQUEST_CONTAINER_TYPE) {
            const std::uint32_t value = sb_packbuff_unpack_uint32(buffer, &error);
            if (error) {
                if (valueType == CM_KERN_REQUEST_PERSONA_ID) {
                    KQM_LOG_ERROR("failed: to unpack uint32 for CM_KERN_REQUEST_PERSONA_ID. error: %d\n",
                                  error);
                } else {
                    KQM_LOG_ERROR("failed: to unpack uint32 for CM_KERN_REQUEST_CONTAINER_TYPE. error: %d\n",
                                  error);
                }
                return kKqmUpcallFailure;
            }
            (valueType == CM_KERN_REQUEST_PERSONA_ID ? request.personaId : request.containerType) = value;
            continue;
        }
        if (valueType > CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID) {
            KQM_LOG_ERROR("unexpected value: %u\n", static_cast<unsigned>(valueType));
            return kKqmUpcallInvalidArgument;
        }
        std::size_t length = 0;
        const char* string = sb_packbuff_unpack_string(buffer, &length, &error);
        if (error) {
            KQM_LOG_ERROR("failed: to unpack string for %s. error: %d\n", requestItemLabel(valueType), error);
            return kKqmUpcallFailure;
        }
        std::string value(string, length);
        switch (valueType) {
            case CM_KERN_REQUEST_CODE_SIGNATURE_ID:
                request.codeSignatureId = std::move(value);
                break;
            case CM_KERN_REQUEST_CONTAINER_ID:
                request.containerId = std::move(value);
                break;
            case CM_KERN_REQUEST_APPLICATION_ID:
                break;  // accepted, not used
            case CM_KERN_REQUEST_APP_GROUP_ID:
                request.groupIds.push_back(std::move(value));
                break;
            case CM_KERN_REQUEST_SYSTEM_CONTAINER_ID:
                request.systemContainerId = std::move(value);
                break;
            case CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID:
                request.systemGroupIds.push_back(std::move(value));
                break;
            default:
                break;
        }
    }
    return 0;
}

namespace {

platform::Value pathsValue(const std::map<std::string, std::string>& paths) {
    platform::Value::Dict dictionary;
    for (const auto& [identifier, path] : paths) {
        dictionary.emplace(identifier, platform::Value(path));
    }
    return platform::Value(std::move(dictionary));
}

int packPath(sb_packbuff* buffer, std::uint16_t valueType, const std::string& path) {
    int error = sb_packbuff_pack_string(buffer, valueType, path.c_str(), path.size());
    if (error) {
        KQM_LOG_ERROR("sb_packbuff_pack_string() fails: %d; type: %u, path: %s\n", error,
                      static_cast<unsigned>(valueType), path);
    }
    return error;
}

int packPairs(sb_packbuff* buffer, std::uint16_t keyType, std::uint16_t valueType,
              const std::map<std::string, std::string>& pairs, bool systemGroups) {
    for (const auto& [identifier, path] : pairs) {
        if (int error = sb_packbuff_pack_key_with_string_value(buffer, keyType, identifier.c_str(), valueType,
                                                               path.c_str())) {
            if (systemGroups) {
                KQM_LOG_ERROR_IN(
                    "server_get_process_containers",
                    "sb_packbuff_pack_key_with_string_value() fails: %d; group ID: %s, system group "
                    "container: %s\n",
                    error, identifier, path);
            } else {
                KQM_LOG_ERROR_IN(
                    "server_get_process_containers",
                    "sb_packbuff_pack_key_with_string_value() fails: %d; group ID: %s, group container: %s\n",
                    error, identifier, path);
            }
            return error;
        }
    }
    return 0;
}

}  // namespace

KqmKernelUpcallServer::KqmKernelUpcallServer(KqmClientConnection& connection) : m_connection(connection) {}

platform::Result<void> KqmKernelUpcallServer::start() {
    // Before any client is served: the daemon's own connection is shared with the command handlers.
    m_connection.setAllowOtherIdLookup(true);
    m_connection.setAllowGroupIdLookup(true);
    auto service =
        platform::KernelUpcall::checkIn(kKqmUpcallServiceName, platform::Queue::main(), kKqmUpcallRequestSize,
                                        [this](KernelMessage& request) -> std::optional<KernelMessage> {
                                            KernelMessage reply;
                                            demux_server(request, reply);
                                            if (reply.bytes.empty()) {
                                                return std::nullopt;  // not this service's: nothing to answer
                                            }
                                            return reply;
                                        });
    if (!service) {
        return service.error();
    }
    m_service = std::move(*service);
    return {};
}

bool KqmKernelUpcallServer::demux_server(KernelMessage& request, KernelMessage& reply) {
    const std::uint32_t id = request.word(kIdOffset);
    KQM_LOG_DEBUG("in demux_server(); request->msgh_id: %d", static_cast<int>(id));
    if (id != kKqmUpcallRequestMessageId && id != kKqmUpcallRequestMessageId + 1) {
        return false;
    }
    const std::uint32_t bits = request.word(kBitsOffset);
    reply.bytes.assign(kKqmUpcallErrorReplySize, 0);
    reply.outOfLine = std::vector<std::uint8_t>();
    reply.setWord(kBitsOffset, bits & kRemoteDispositionMask);
    reply.setWord(kSizeOffset, kKqmUpcallErrorReplySize);
    reply.setWord(kRemotePortOffset, request.word(kRemotePortOffset));
    reply.setWord(kLocalPortOffset, 0);
    reply.setWord(kIdOffset, id + kKqmUpcallReplyMessageIdOffset);
    putNdr(reply, kErrorNdrOffset);
    auto fail = [&reply](std::int32_t code) {
        reply.setWord(kErrorReturnCodeOffset, static_cast<std::uint32_t>(code));
        return true;
    };
    if (id == kKqmUpcallRequestMessageId + 1) {
        fail(kKqmUpcallBadId);
        return false;
    }
    KQM_LOG_DEBUG("handling incomming request for container_manager server");
    if ((bits & kKqmUpcallComplexBit) == 0 || request.word(kDescriptorCountOffset) != 1 ||
        request.word(kSizeOffset) != kKqmUpcallRequestSize) {
        return fail(kKqmUpcallBadArguments);
    }
    const std::uint32_t declared = request.word(kDescriptorSizeOffset);
    // The memory must be what the message says it is: all of it arrived, and no more.
    if (byteAt(request, kDescriptorTypeOffset) != kOutOfLineDescriptorType ||
        declared != request.word(kBufferSizeOffset) || !request.outOfLine ||
        request.outOfLine->size() != declared) {
        return fail(kKqmUpcallTypeError);
    }
    const std::size_t tokenOffset = kTrailerOffset + platform::kKernelUpcallAuditTokenTrailerOffset;
    const std::size_t tokenSize = platform::qlm::AuditToken::kWordCount * 4;
    if (request.word(kTrailerOffset) != 0 || request.word(kTrailerOffset + 4) < kAuditTrailerMinimumSize ||
        request.bytes.size() < tokenOffset + tokenSize) {
        return fail(kKqmUpcallTrailerError);
    }
    platform::qlm::AuditToken::Words words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = request.word(tokenOffset + 4 * i);
    }
    const platform::qlm::AuditToken token(words);
    if (token.pid() != 0) {
        return fail(kKqmUpcallFailure);
    }
    std::vector<std::uint8_t>& memory = *request.outOfLine;
    KQM_LOG_DEBUG("request size: %u (%p)", declared, static_cast<const void*>(memory.data()));
    KQM_LOG_DEBUG("request packbuff byte address:%p", static_cast<const void*>(memory.data()));
    std::vector<std::uint8_t> replyBytes;
    const std::int32_t code = server_get_process_containers(memory.data(), declared, token, replyBytes);
    // The request's memory is released here, once.
    request.outOfLine = std::vector<std::uint8_t>();
    request.setWord(kDescriptorAddressOffset, 0);
    request.setWord(kDescriptorSizeOffset, 0);
    KQM_LOG_DEBUG("container_manager server returns: %d", code);
    if (code != kKqmUpcallSuccess) {
        return fail(code);
    }
    reply.bytes.assign(kKqmUpcallRequestSize, 0);
    reply.setWord(kBitsOffset, (bits & kRemoteDispositionMask) | kKqmUpcallComplexBit);
    reply.setWord(kSizeOffset, kKqmUpcallRequestSize);
    reply.setWord(kRemotePortOffset, request.word(kRemotePortOffset));
    reply.setWord(kIdOffset, id + kKqmUpcallReplyMessageIdOffset);
    reply.setWord(kDescriptorCountOffset, 1);
    // The memory travels beside the message: no address crosses between processes.
    reply.setWord(kDescriptorAddressOffset, 0);
    reply.setWord(kDescriptorSizeOffset, static_cast<std::uint32_t>(replyBytes.size()));
    reply.bytes[kDescriptorDeallocateOffset] = 1;
    reply.bytes[kDescriptorCopyOffset] = 1;
    reply.bytes[kDescriptorTypeOffset] = kOutOfLineDescriptorType;
    putNdr(reply, kNdrOffset);
    reply.setWord(kBufferSizeOffset, static_cast<std::uint32_t>(replyBytes.size()));
    reply.outOfLine = std::move(replyBytes);
    return true;
}

std::int32_t KqmKernelUpcallServer::server_get_process_containers(const std::uint8_t* requestBytes,
                                                                  std::uint32_t requestSize,
                                                                  const platform::qlm::AuditToken&,
                                                                  std::vector<std::uint8_t>& replyBytes) {
    // The wrapper only reads: the memory is the message's.
    sb_packbuff* wrapped = sb_packbuff_init_with_buffer(const_cast<std::uint8_t*>(requestBytes), requestSize,
                                                        true, SB_PACKBUFF_DEALLOC_NONE);
    if (wrapped == nullptr) {
        KQM_LOG_ERROR("sb_packbuff_init() of request data fails");
        return kKqmUpcallNoMemory;
    }
    KqmUpcallRequest request;
    const std::int32_t read = KqmReadUpcallRequest(wrapped, request);
    sb_packbuff_free(wrapped);
    if (read != 0) {
        return read;
    }
    sb_packbuff* reply = sb_packbuff_new(kReplyBlockSize);
    if (reply == nullptr) {
        return kKqmUpcallNoMemory;
    }

    const std::optional<std::string>& identifier =
        request.containerId ? request.containerId : request.codeSignatureId;
    KqmClientConnection& connection = m_connection;
    bool success = true;
    std::shared_ptr<KqmMetadata> data;
    if (identifier) {
        KqmContainerClass containerClass =
            connection.environment().codeSigningMapping->dataContainerTypeForIdentifier(*identifier);
        if (isAcceptedDataClass(containerClass)) {
            if (request.containerType == 1 && containerClass != kKqmContainerClassPluginData) {
                KQM_LOG_NOTICE("SB Type: %u, Pqi Type: %llu.  Declaring this a plugin", request.containerType,
                               static_cast<unsigned long long>(containerClass));
                containerClass = kKqmContainerClassPluginData;
            } else if (request.containerType == 0 && containerClass != kKqmContainerClassApplicationData) {
                KQM_LOG_NOTICE("SB type is app, but Pqi type is %llu",
                               static_cast<unsigned long long>(containerClass));
            }
        } else {
            KQM_LOG_ERROR("Invalid data container class for %@: %llu", *identifier,
                          static_cast<unsigned long long>(containerClass));
            containerClass =
                request.containerType == 1 ? kKqmContainerClassPluginData : kKqmContainerClassApplicationData;
            KQM_LOG_NOTICE("SB Type: %u, falling back to class: %llu", request.containerType,
                           static_cast<unsigned long long>(containerClass));
        }
        std::uint64_t error = 0;
        data = connection.createOrLookupContainerForUser(request.personaId, identifier, true, containerClass,
                                                         false, true, &error);
        if (!data) {
            KQM_LOG_ERROR("createOrLookupContainerForUser: Failed with error: %llu",
                          static_cast<unsigned long long>(error));
            success = false;
        }
    }
    std::shared_ptr<KqmMetadata> system;
    if (request.systemContainerId) {
        std::uint64_t error = 0;
        system = connection.createOrLookupContainerForUser(kSystemUserId, request.systemContainerId, true,
                                                           kKqmContainerClassSystem, false, true, &error);
        if (!system) {
            KQM_LOG_ERROR("createOrLookupContainerForUser:(system container) Failed with error: %llu",
                          static_cast<unsigned long long>(error));
            success = false;
        }
    }
    std::map<std::string, std::string> groups;
    for (const std::string& group : request.groupIds) {
        std::uint64_t error = 0;
        auto made = connection.createOrLookupContainerForUser(
            request.personaId, group, true, kKqmContainerClassAppGroup, false, true, &error);
        if (!made) {
            KQM_LOG_ERROR("createOrLookupGroupContainersForUser: Failed with error: %llu",
                          static_cast<unsigned long long>(error));
            success = false;
            continue;
        }
        groups.insert_or_assign(group, made->url().native());
    }
    std::map<std::string, std::string> systemGroups;
    for (const std::string& group : request.systemGroupIds) {
        std::uint64_t error = 0;
        auto made = connection.createOrLookupContainerForUser(
            kSystemUserId, group, true, kKqmContainerClassSystemGroup, false, true, &error);
        if (!made) {
            KQM_LOG_ERROR("createOrLookupContainerForUser:(system group container) Failed with error: %llu",
                          static_cast<unsigned long long>(error));
            success = false;
            continue;
        }
        systemGroups.insert_or_assign(group, made->url().native());
    }

    if (success) {
        std::optional<std::string> dataPath;
        std::optional<std::string> tempPath;
        if (data) {
            dataPath = data->url().native();
            tempPath = (data->url() / "tmp").native();
        }
        std::optional<std::string> home;
        if (request.personaId != 0) {
            if (auto perUser = connection.environment().configuration->getPerUserConfigurationForUserId(
                    request.personaId);
                perUser && perUser->userHomeDirectory()) {
                home = perUser->userHomeDirectory()->native();
            }
        } else {
            home = connection.environment().configuration->homeDirectory().native();
            while (home->size() > 1 && home->back() == '/') {
                home->pop_back();
            }
        }
        const std::string none = "(null)";
        KQM_LOG_DEBUG("UPCALL-Containers for %@(%u):", identifier ? *identifier : none, request.personaId);
        KQM_LOG_DEBUG("dataContainerURL: %@", dataPath.value_or(none));
        KQM_LOG_DEBUG("tempContainerURL: %@", tempPath.value_or(none));
        KQM_LOG_DEBUG("homeDirURL: %@", home.value_or(none));
        KQM_LOG_DEBUG("groupURLs: %@", pathsValue(groups));
        KQM_LOG_DEBUG("systemContainerURL: %@", system ? system->url().native() : none);
        KQM_LOG_DEBUG("systemGroupURLs: %@", pathsValue(systemGroups));

        int error = 0;
        if (home) {
            error = packPath(reply, CM_KERN_REPLY_HOME_DIR_PATH, *home);
        }
        if (!error && dataPath) {
            error = packPath(reply, CM_KERN_REPLY_DATA_CONTAINER_PATH, *dataPath);
        }
        if (!error && tempPath) {
            error = packPath(reply, CM_KERN_REPLY_TEMP_DIR_PATH, *tempPath);
        }
        if (!error) {
            error = packPairs(reply, CM_KERN_REPLY_APP_GROUP_ID, CM_KERN_REPLY_APP_GROUP_PATH, groups, false);
        }
        if (!error && system) {
            error = packPath(reply, CM_KERN_REPLY_SYSTEM_CONTAINER_PATH, system->url().native());
        }
        if (!error) {
            error = packPairs(reply, CM_KERN_REPLY_SYSTEM_GROUP_ID, CM_KERN_REPLY_SYSTEM_GROUP_PATH,
                              systemGroups, true);
        }
        success = error == 0;
    }
    const std::uint32_t status = success ? 1 : 0;
    if (int error = sb_packbuff_pack_uint32(reply, CM_KERN_REPLY_STATUS, status)) {
        KQM_LOG_ERROR("sb_packbuff_pack_uint32() fails: %d; type: %u, value: %u\n", error,
                      static_cast<unsigned>(CM_KERN_REPLY_STATUS), status);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sb_packbuff_get_bytes(reply));
    const std::uint32_t used = sb_packbuff_get_size(reply);
    std::int32_t code = kKqmUpcallSuccess;
    try {
        replyBytes.assign(bytes, bytes + used);
        KQM_LOG_DEBUG("packbuff bytes: %p, reply bytes: %p, reply size: %u", static_cast<const void*>(bytes),
                      static_cast<const void*>(replyBytes.data()), used);
    } catch (const std::bad_alloc&) {
        KQM_LOG_ERROR("vm_read(%p, %lu) fails: %d", static_cast<const void*>(bytes),
                      static_cast<unsigned long>(used), kKqmUpcallNoMemory);
        code = kKqmUpcallNoMemory;
    }
    sb_packbuff_free(reply);
    return code;
}

}  // namespace svx::containers
