// The object every accepted connection's requests reach: one shared first-in first-out queue of
// requests for all connections, at most "SnapshotServiceQueueWidth" renderers at once (read at
// every start), and cancellation of all a connection's requests when the connection ends. Requests
// waiting to render are bounded per connection and per user: one past either is answered at once
// with kSnapshotServiceErrorTooManyRequests. All its work runs on the main queue, which is also
// every renderer's home queue.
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
// Waiting requests: a client asks for a few snapshots at a time, a user's clients for some more.
inline constexpr std::size_t kSnapshotServiceMaxWaitingPerConnection = 16;
inline constexpr std::size_t kSnapshotServiceMaxWaitingPerUser = 64;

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
    // From the connection's invalidation: drops its waiting requests and cancels its renderers.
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
                        const SnapshotRequest* request,
                        const std::shared_ptr<platform::SvqMapSnapshotCreator>& renderer,
                        const CompletionHandler& completionHandler,
                        std::optional<platform::SvqMapSnapshot> snapshot,
                        std::optional<platform::Error> error);
    void cancel(const std::shared_ptr<platform::qlm::Connection>& connection);

    // Every request of one connection not yet finished, waiting or rendering.
    struct ConnectionRequests {
        std::shared_ptr<platform::qlm::Connection> connection;
        std::vector<std::shared_ptr<SnapshotRequest>> requests;
        std::size_t waiting = 0;
    };
    // The request leaves the waiting counts of its connection and user (it started or went).
    void leaveWaiting(const SnapshotRequest& request);

    const Collaborators m_collaborators;
    // Not recursive: a renderer never completes from inside renderSnapshot().
    mutable std::mutex m_lock;
    // By the connection's identity; each entry holds its connection.
    std::unordered_map<const platform::qlm::Connection*, ConnectionRequests> m_connectionToSnapshotRequests;
    std::unordered_map<uid_t, std::size_t> m_waitingPerUser;
    std::deque<std::shared_ptr<SnapshotRequest>> m_pendingSnapshotRequests;
    std::vector<std::shared_ptr<platform::SvqMapSnapshotCreator>> m_activeSnapshotters;
};

}  // namespace svx::mapsnapshot
