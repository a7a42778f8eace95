// One change of a data container's protection class: a walk of its standard items that sets the
// per-file class of their directories and files. When the platform refuses because the device is
// locked, the change can wait on the lock-state queue (which runs only while the device is
// unlocked) and run again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "containers/metadata.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace svx::containers {

class KqmClientConnection;

// Bits of a change's type.
inline constexpr std::int32_t kKqmProtectionChangeDirectories = 1;
inline constexpr std::int32_t kKqmProtectionChangeFiles = 2;
// Leaves files whose class is stronger (numerically lower) than the new one.
inline constexpr std::int32_t kKqmProtectionChangeKeepStrongerFiles = 4;

class KqmDataProtectionChangeOperation
    : public std::enable_shared_from_this<KqmDataProtectionChangeOperation> {
  public:
    using RetryStartBlock = std::function<void()>;
    using CompletionBlock = std::function<void(bool wasLocked, const std::optional<platform::Error>& error)>;

    // `ownConnection` looks the container up again before each attempt; retries go to
    // `lockStateQueue`.
    static std::shared_ptr<KqmDataProtectionChangeOperation>
    dataProtectionChangeOperationWithContainerMetadata(std::shared_ptr<KqmMetadata> metadata,
                                                       std::int32_t settingClass, bool retryingIfLocked,
                                                       std::int32_t changeType,
                                                       KqmClientConnection& ownConnection,
                                                       std::shared_ptr<platform::Queue> lockStateQueue);
    KqmDataProtectionChangeOperation(std::shared_ptr<KqmMetadata> metadata, std::int32_t newClass,
                                     bool retryingIfLocked, std::int32_t changeType,
                                     KqmClientConnection& ownConnection,
                                     std::shared_ptr<platform::Queue> lockStateQueue);

    const RetryStartBlock& retryStartBlock() const { return m_retryStartBlock; }
    void setRetryStartBlock(RetryStartBlock block) { m_retryStartBlock = std::move(block); }
    const CompletionBlock& completionBlock() const { return m_completionBlock; }
    void setCompletionBlock(CompletionBlock block) { m_completionBlock = std::move(block); }

    // Runs an attempt; its completion is called now or, after a refusal while locked with
    // retrying asked, after a later attempt on the lock-state queue.
    void performChangeOperation();

  private:
    // One attempt: success (possibly needing a retry) or its error.
    platform::Result<void> runChangeOperationNeedToRetry(bool* needToRetry);
    platform::Result<void> changeItems(const std::vector<std::filesystem::path>& items);

    std::shared_ptr<KqmMetadata> m_dataContainerMetadata;
    std::int32_t m_newDataProtectionClass;
    bool m_retryIfLocked;
    bool m_retried = false;
    std::int32_t m_operationType;
    RetryStartBlock m_retryStartBlock;
    CompletionBlock m_completionBlock;
    KqmClientConnection& m_ownConnection;
    std::shared_ptr<platform::Queue> m_lockStateQueue;
};

}  // namespace svx::containers
