// The sandbox's per-user state: where each container of an identifier lives, which the kernel's
// sandbox consults. Linux has no such sandbox: the state is recorded in memory (and readable, for
// tests and diagnostics), and every call succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace svx::platform {

// One item: an identifier, and the container path for it (none: remove the mapping).
struct SandboxUserStateItem {
    std::string identifier;
    std::optional<std::string> path;
};

class Sandbox {
  public:
    struct Call {
        std::uint32_t userId;
        std::uint64_t itemType;
        SandboxUserStateItem item;
        std::uint64_t flags;
    };

    static Sandbox& shared();

    // 0 on success, else an error number.
    int sandbox_set_user_state_item(std::uint32_t userId, std::uint64_t itemType,
                                    const SandboxUserStateItem& item, std::uint64_t flags);

    // The path mapped now for (user, item type, identifier).
    std::optional<std::string> mappingFor(std::uint32_t userId, std::uint64_t itemType,
                                          const std::string& identifier) const;
    std::vector<Call> calls() const;
    void reset();

  private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;  // the most recent kMaxCalls
    std::map<std::tuple<std::uint32_t, std::uint64_t, std::string>, std::string> m_mappings;
    static constexpr std::size_t kMaxCalls = 4096;
};

}  // namespace svx::platform
