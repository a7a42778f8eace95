#include "fake_user_client_service.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace svx::testing {

namespace fostrel = platform::fostrel;

FakeUserClientService::~FakeUserClientService() {
    // A client that is still open loses its service, as when the driver goes away.
    for (int socket : m_serviceSockets)
        ::shutdown(socket, SHUT_RDWR);
    for (std::thread& thread : m_threads)
        thread.join();
    for (int socket : m_serviceSockets)
        ::close(socket);
}

std::shared_ptr<fostrel::RegistryEntry> FakeUserClientService::entry(
    std::vector<std::string> classNames, platform::Value::Dict properties,
    std::shared_ptr<fostrel::RegistryEntry> parent) {
    auto entry = std::make_shared<fostrel::RegistryEntry>(std::move(classNames), std::move(properties),
                                                          std::move(parent));
    entry->setOpener(
        [this](std::uint32_t type, std::unique_ptr<fostrel::Connection>* out) { return open(type, out); });
    return entry;
}

fostrel::KernReturn FakeUserClientService::open(std::uint32_t type,
                                                std::unique_ptr<fostrel::Connection>* out) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fostrel::kKernError;
    {
        std::lock_guard lock(m_mutex);
        m_serviceSockets.push_back(pair[1]);
        m_threads.emplace_back([this, socket = pair[1]] {
            fostrel::serveConnection(
                socket, [this](const fostrel::Request& request, platform::qlm::UniqueFd* memory) {
                    return handle(request, memory);
                });
        });
    }
    std::unique_ptr<fostrel::UserClient> client;
    const auto status = fostrel::UserClient::openOnSocket(platform::qlm::UniqueFd(pair[0]), type, &client);
    if (status == fostrel::kKernSuccess)
        *out = std::move(client);
    return status;
}

fostrel::Reply FakeUserClientService::handle(const fostrel::Request& request,
                                             platform::qlm::UniqueFd* memory) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    fostrel::Reply reply;
    switch (request.kind) {
        case fostrel::RequestKind::Open:
            reply.status = m_openStatus;
            break;
        case fostrel::RequestKind::Call:
            if (auto it = m_answers.find(request.selector); it != m_answers.end())
                reply = it->second;
            break;
        case fostrel::RequestKind::NotificationPort:
            m_ports[request.type] = request.port;
            break;
        case fostrel::RequestKind::MapMemory: {
            if (auto it = m_mapStatus.find(request.type); it != m_mapStatus.end()) {
                reply.status = it->second;
                break;
            }
            auto region = m_regions.find(request.type);
            if (region == m_regions.end()) {
                reply.status = fostrel::kKernBadArgument;
                break;
            }
            memory->reset(::dup(region->second.fd.get()));
            reply.memorySize = region->second.view.size();
            break;
        }
    }
    return reply;
}

void FakeUserClientService::setAnswer(std::uint32_t selector, fostrel::Reply reply) {
    std::lock_guard lock(m_mutex);
    m_answers[selector] = std::move(reply);
}

std::span<std::uint8_t> FakeUserClientService::addMemory(std::uint32_t type, std::size_t size) {
    platform::qlm::UniqueFd fd(::memfd_create("fake-user-client", MFD_CLOEXEC));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return {};
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED)
        return {};
    std::lock_guard lock(m_mutex);
    Region& region = m_regions[type];
    region.fd = std::move(fd);
    region.view = fostrel::MappedMemory(address, size);
    return {region.view.data(), size};
}

void FakeUserClientService::setMapStatus(std::uint32_t type, fostrel::KernReturn status) {
    std::lock_guard lock(m_mutex);
    m_mapStatus[type] = status;
}

std::vector<fostrel::Request> FakeUserClientService::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<fostrel::Request> FakeUserClientService::calls() const {
    std::vector<fostrel::Request> calls;
    for (const auto& request : requests()) {
        if (request.kind == fostrel::RequestKind::Call)
            calls.push_back(request);
    }
    return calls;
}

bool FakeUserClientService::complete(const fostrel::Request& call, fostrel::KernReturn result,
                                     std::vector<std::uint64_t> arguments) {
    auto port = fostrel::NotificationPort::lookup(call.port);
    if (port == nullptr)
        return false;
    port->post(fostrel::NotificationPort::completionMessage(call.asyncReference, result, arguments));
    return true;
}

bool FakeUserClientService::post(std::uint32_t type, fostrel::NotificationPort::Message message) {
    std::uint64_t name;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_ports.find(type);
        if (it == m_ports.end())
            return false;
        name = it->second;
    }
    auto port = fostrel::NotificationPort::lookup(name);
    if (port == nullptr)
        return false;
    port->post(std::move(message));
    return true;
}

}  // namespace svx::testing
