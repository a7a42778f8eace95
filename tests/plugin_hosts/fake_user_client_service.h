// The kernel side of a plug-in's user client, which Linux does not have: a service that answers
// each connection on a socket pair through fostrel's own serving loop, records every request,
// answers calls from a table, shares memory regions by type and posts to the ports it was given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/fostrel.h"

namespace svx::testing {

class FakeUserClientService {
  public:
    FakeUserClientService() = default;
    ~FakeUserClientService();
    FakeUserClientService(const FakeUserClientService&) = delete;
    FakeUserClientService& operator=(const FakeUserClientService&) = delete;

    // A registry entry whose user clients are connections to this service.
    std::shared_ptr<platform::fostrel::RegistryEntry> entry(
        std::vector<std::string> classNames, platform::Value::Dict properties = {},
        std::shared_ptr<platform::fostrel::RegistryEntry> parent = nullptr);

    void setAnswer(std::uint32_t selector, platform::fostrel::Reply reply);
    void setOpenStatus(platform::fostrel::KernReturn status) { m_openStatus = status; }
    // A region that map requests of the type get; the span is the service's own view of it.
    std::span<std::uint8_t> addMemory(std::uint32_t type, std::size_t size);
    void setMapStatus(std::uint32_t type, platform::fostrel::KernReturn status);

    // Requests received, in order (opens, calls, ports, maps).
    std::vector<platform::fostrel::Request> requests() const;
    std::vector<platform::fostrel::Request> calls() const;
    // Completes an asynchronous call as the kernel does: a completion message to its wake port.
    bool complete(const platform::fostrel::Request& call, platform::fostrel::KernReturn result,
                  std::vector<std::uint64_t> arguments);
    // Posts to the port last set for the notification type; false when there is none.
    bool post(std::uint32_t type, platform::fostrel::NotificationPort::Message message);

  private:
    platform::fostrel::KernReturn open(std::uint32_t type,
                                       std::unique_ptr<platform::fostrel::Connection>* out);
    platform::fostrel::Reply handle(const platform::fostrel::Request& request,
                                    platform::qlm::UniqueFd* memory);

    struct Region {
        platform::qlm::UniqueFd fd;
        platform::fostrel::MappedMemory view;
    };
    mutable std::mutex m_mutex;
    std::vector<platform::fostrel::Request> m_requests;
    std::map<std::uint32_t, platform::fostrel::Reply> m_answers;
    std::map<std::uint32_t, Region> m_regions;
    std::map<std::uint32_t, platform::fostrel::KernReturn> m_mapStatus;
    std::map<std::uint32_t, std::uint64_t> m_ports;
    platform::fostrel::KernReturn m_openStatus = platform::fostrel::kKernSuccess;
    std::vector<int> m_serviceSockets;
    std::vector<std::thread> m_threads;
};

}  // namespace svx::testing
