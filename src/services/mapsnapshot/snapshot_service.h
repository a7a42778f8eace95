// The object every accepted connection's requests reach: one shared first-in first-out queue of
// requests for all connections, at most "SnapshotServiceQueueWidth" renderers at once (read at
// every start), and cancellation of a connection's request when the connection ends. All its work
// runs on the main queue, which is also every renderer's home queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/qlm_connection.h"
#include "platform/queue.h"
#include "platform/stravik.h"
#include "services/mapsnapshot/map_snapshot_options.h"
#include "services/mapsnapshot/snapshot_request.h"

namespace svx::mapsnapshot {

inline constexpr const char* kSnapshotServiceQueueWidthKey = "SnapshotServiceQueueWidth";
inline constexpr std::int64_t kSnapshotServiceDefaultQueueWidth = 2;

class SnapshotService : public std::enable_shared_from_this<SnapshotService> {
  public:
    using CompletionHandler = platform::SvqMapSnapshotCreator::Completion;

    struct Collaborators {
        platform::Queue* mainQueue = nullptr;
        platform::SvqMapSnapshotCreator::Factory makeRenderer;
        std::function<std::int64_t()> queueWidth;
        std::function<void()> loadMapFramework;

        // The main queue, the device's renderer, the geographic defaults and the map framework
        // under the root.
        static Collaborators production();
        // What is missing, or nothing when every collaborator is set.
        std::optional<std::string> missing() const;
    };

    // Loads the map framework (once per process), then makes the empty tables.
    static std::shared_ptr<SnapshotService> init(Collaborators collaborators);

    // On the connection's queue: the rest runs on the main queue.
    void requestSnapshotWithOptions(NqkMapSnapshotOptions options,
                                    std::shared_ptr<platform::qlm::Connection> connection,
                                    CompletionHandler completionHandler);
    // From the connection's invalidation: drops its waiting request or cancels its renderer.
    void cancelSnapshotForConnection(std::shared_ptr<platform::qlm::Connection> connection);

    // For tests, on the main queue.
    std::size_t pendingCount() const;
    std::size_t activeCount() const;

    explicit SnapshotService(Collaborators collaborators);

  private:
    void receive(NqkMapSnapshotOptions options, std::shared_ptr<platform::qlm::Connection> connection,
                 CompletionHandler completionHandler);
    void startNextSnapshotterIfPossible();
    void renderFinished(const std::shared_ptr<platform::qlm::Connection>& connection,
                        const std::shared_ptr<platform::SvqMapSnapshotCreator>& renderer,
                        const CompletionHandler& completionHandler,
                        std::optional<platform::SvqMapSnapshot> snapshot,
                        std::optional<platform::Error> error);
    void cancel(const std::shared_ptr<platform::qlm::Connection>& connection);

    const Collaborators m_collaborators;
    // Not recursive: a renderer never completes from inside renderSnapshot().
    mutable std::mutex m_lock;
    // By the connection's identity; each entry holds its connection.
    std::unordered_map<const platform::qlm::Connection*, std::pair<std::shared_ptr<platform::qlm::Connection>,
                                                                   std::shared_ptr<SnapshotRequest>>>
        m_connectionToSnapshotRequest;
    std::deque<std::shared_ptr<SnapshotRequest>> m_pendingSnapshotRequests;
    std::vector<std::shared_ptr<platform::SvqMapSnapshotCreator>> m_activeSnapshotters;
};

}  // namespace svx::mapsnapshot
