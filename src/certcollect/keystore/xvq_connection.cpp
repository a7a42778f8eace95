#include "certcollect/keystore/xvq_connection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/digest.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx::certcollect {

namespace fostrel = platform::fostrel;

namespace {

constexpr const char* kLogCategory = "keystore";

struct ConnectionState {
    std::mutex mutex;  // guards the wait hook; the connection itself is set on the client queue
    XvqServiceWait wait;
    std::unique_ptr<fostrel::UserClient> client;
    std::atomic<xvq_connection_t> handle{0};
};

ConnectionState& state() {
    static ConnectionState* s = new ConnectionState;
    return *s;
}

platform::Queue& clientQueue() {
    static std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial(kXvqClientQueueName);
    return *queue;
}

bool waitForService(fostrel::MatchNotification& notification, double seconds) {
    XvqServiceWait wait;
    {
        std::lock_guard lock(state().mutex);
        wait = state().wait;
    }
    return wait ? wait(notification, seconds) : notification.wait(seconds);
}

std::unique_ptr<fostrel::UserClient> openService(const std::optional<fostrel::Service>& service) {
    std::unique_ptr<fostrel::UserClient> client;
    if (service)
        fostrel::UserClient::open(*service, 0, &client);
    return client;
}

// The open steps without the check by selector 0.
std::unique_ptr<fostrel::UserClient> openUserClient() {
    if (auto client = openService(fostrel::serviceAtPath(kXvqServicePath)))
        return client;
    if (auto client = openService(fostrel::firstMatchingService(kXvqServiceName)))
        return client;
    auto notification = fostrel::MatchNotification::add(fostrel::kFirstMatchNotification, kXvqServiceName);
    if (!notification)
        return nullptr;
    // What the notification yields at once, then one wait of at most 30 s for the first match.
    while (auto service = notification->next()) {
        if (auto client = openService(service))
            return client;
    }
    if (waitForService(*notification, kXvqServiceWaitSeconds)) {
        while (auto service = notification->next()) {
            if (auto client = openService(service))
                return client;
        }
    }
    return nullptr;
}

fostrel::UserClient* currentClient() {
    return state().handle.load() != 0 ? state().client.get() : nullptr;
}

}  // namespace

void xvq_set_service_wait(XvqServiceWait wait) {
    std::lock_guard lock(state().mutex);
    state().wait = std::move(wait);
}

void xvq_set_connection_for_testing(std::unique_ptr<fostrel::UserClient> client) {
    clientQueue().sync([&] {
        state().client = std::move(client);
        state().handle.store(state().client ? 1 : 0);
    });
}

xvq_connection_t copy_xvq_client_connection() {
    auto client = openUserClient();
    if (!client)
        return 0;
    if (client->callMethod(0, {}, nullptr) != fostrel::kKernSuccess)
        return 0;
    state().client = std::move(client);
    state().handle.store(1);
    return 1;
}

xvq_connection_t get_xvq_client_connection() {
    clientQueue().sync([] {
        if (state().handle.load() == 0)
            copy_xvq_client_connection();
    });
    const xvq_connection_t handle = state().handle.load();
    if (handle == 0)
        SVX_LOG_ERROR(kLogCategory, "failed to open connection to %s", kXvqServiceName);
    return handle;
}

int xvq_call(std::uint32_t selector, std::span<const std::uint64_t> scalars_in,
             std::span<const std::uint8_t> struct_in, std::span<std::uint64_t> scalars_out,
             std::uint32_t* scalar_count, std::span<std::uint8_t> struct_out, std::size_t* struct_size) {
    if (get_xvq_client_connection() == 0)
        return kXvqGeneralError;
    fostrel::UserClient* client = currentClient();
    if (client == nullptr)
        return kXvqGeneralError;
    fostrel::MethodOutputs outputs;
    const auto status =
        client->callMethod(selector, {scalars_in, struct_in, scalars_out, struct_out}, &outputs);
    if (status != fostrel::kKernSuccess)
        return static_cast<int>(status);
    if (scalar_count != nullptr)
        *scalar_count = outputs.scalarCount;
    if (struct_size != nullptr)
        *struct_size = outputs.structSize;
    return kXvqSuccess;
}

int xvq_set_notification_port(std::uint32_t type, std::uint64_t port) {
    if (get_xvq_client_connection() == 0)
        return kXvqGeneralError;
    fostrel::UserClient* client = currentClient();
    return client ? static_cast<int>(client->setNotificationPort(type, port)) : kXvqGeneralError;
}

bool xvq_is_single_der_item(const std::uint8_t* der, std::size_t der_len) {
    return der != nullptr && der_len > 0 && der_skip_any(der, der + der_len) == der + der_len;
}

int xvq_key_operation(std::int32_t handle, const std::uint8_t* der, std::size_t der_len, std::uint8_t** out,
                      std::size_t* out_len) {
    if (!xvq_is_single_der_item(der, der_len))
        return kXvqBadArgument;
    const std::uint64_t scalar = static_cast<std::uint64_t>(static_cast<std::int64_t>(handle));
    std::vector<std::uint8_t> received(kXvqReceiveSize);
    std::size_t size = 0;
    int status =
        xvq_call(kXvqKeyOperationSelector, {&scalar, 1}, {der, der_len}, {}, nullptr, received, &size);
    if (status == kXvqSuccess && out != nullptr) {
        auto* copy = static_cast<std::uint8_t*>(std::malloc(size > 0 ? size : 1));
        if (copy == nullptr) {
            status = kXvqErrorNoMemory;
        } else {
            std::memcpy(copy, received.data(), size);
            *out = copy;
            if (out_len != nullptr)
                *out_len = size;
        }
    }
    // The answer may hold key material.
    secure_clear(received.size(), received.data());
    return status;
}

}  // namespace svx::certcollect
