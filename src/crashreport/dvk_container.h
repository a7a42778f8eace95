// One open container of a chunked stackshot walk (a task or a thread), and the stack of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/value.h"

namespace svx::crashreport {

inline constexpr std::uint32_t kMurrowenContainerTask = 0x903;
inline constexpr std::uint32_t kMurrowenContainerThread = 0x904;

class DvkContainer {
  public:
    // From a container-begin item: its container type (0 for an item of another type) and its
    // flags as the tag.
    DvkContainer(std::uint32_t itemType, std::uint32_t containerType, std::uint64_t tag);

    std::uint32_t type() const { return m_type; }
    std::uint64_t tag() const { return m_tag; }
    // The container's report entries; none once omitted.
    platform::Value::Dict* data() { return m_data ? &*m_data : nullptr; }
    void omit() { m_data.reset(); }
    std::int32_t pid() const { return m_pid; }
    void setPid(std::int32_t pid) { m_pid = pid; }
    platform::Value::Dict& truncatedThreads() { return m_truncated_threads; }
    // A task's threads, by identifier, gathered while it is open.
    platform::Value::Dict& threadsById() { return m_threadsById; }

  private:
    std::uint32_t m_type;
    std::uint64_t m_tag;
    std::optional<platform::Value::Dict> m_data;
    std::int32_t m_pid = 0;
    platform::Value::Dict m_truncated_threads;
    platform::Value::Dict m_threadsById;
};

class DvkContainerStack {
  public:
    void push(std::unique_ptr<DvkContainer> container) { m_containers.push_back(std::move(container)); }
    std::unique_ptr<DvkContainer> pop();
    DvkContainer* top() const { return m_containers.empty() ? nullptr : m_containers.back().get(); }
    DvkContainer* parent() const {
        return m_containers.size() < 2 ? nullptr : m_containers[m_containers.size() - 2].get();
    }
    bool empty() const { return m_containers.empty(); }
    std::size_t size() const { return m_containers.size(); }

  private:
    std::vector<std::unique_ptr<DvkContainer>> m_containers;
};

}  // namespace svx::crashreport
