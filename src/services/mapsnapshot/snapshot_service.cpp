/*
 * Queues snapshot requests and runs a limited number of renderers at a time, on the main queue.
 * The public calls only hop to that queue: a request is checked against the waiting bounds, given
 * a configured renderer and put at the back of the line, then the start loop fills the free
 * places. A finished render leaves the tables, answers its client and runs the start loop again;
 * so does a cancellation, without answering. The tables and counts share m_lock, which is released
 * before client handlers or a renderer's cancel() are called.
 */
#include "services/mapsnapshot/snapshot_service.h"

#include <algorithm>

#include "platform/lumbrec.h"
#include "services/mapsnapshot/map_framework.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace svx::mapsnapshot {

using platform::qlm::Connection;

SnapshotService::Collaborators SnapshotService::Collaborators::production() {
    Collaborators c;
    c.mainQueue = &platform::Queue::main();
    // The renderer gets the main queue as its home, the same queue that receive() and cancel() run
    // on.
    c.makeRenderer = [](platform::SvqSize size, double scale, platform::Queue& home) {
        return platform::SvqMapSnapshotCreator::initWithSize(size, scale, home);
    };
    c.queueWidth = [] {
        return platform::LqoGetDefaultInteger(kSnapshotServiceQueueWidthKey,
                                              kSnapshotServiceDefaultQueueWidth);
    };
    c.loadMapFramework = [] { MapFramework::loadOnce(); };
    return c;
}

// Checked in the order of declaration, and only the first gap is named.
std::optional<std::string> SnapshotService::Collaborators::missing() const {
    if (!mainQueue)
        return "mainQueue";
    if (!makeRenderer)
        return "makeRenderer";
    if (!queueWidth)
        return "queueWidth";
    if (!loadMapFramework)
        return "loadMapFramework";
    return std::nullopt;
}

// Room for five connections up front, so the table does not rehash for the first few.
SnapshotService::SnapshotService(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    m_connectionToSnapshotRequests.reserve(5);
}

// The framework is loaded before the collaborators are moved away, since the function called here
// is one of them. The service has to be owned by a shared_ptr, because its methods use
// shared_from_this() and weak_from_this().
std::shared_ptr<SnapshotService> SnapshotService::init(Collaborators collaborators) {
    collaborators.loadMapFramework();
    return std::make_shared<SnapshotService>(std::move(collaborators));
}

void SnapshotService::requestSnapshotWithOptions(NqkMapSnapshotOptions options,
                                                 std::shared_ptr<Connection> connection,
                                                 CompletionHandler completionHandler) {
    // Holding self keeps the service alive until the queued work has run. The lambda is mutable so
    // that the captured values can be moved on instead of copied.
    m_collaborators.mainQueue->async([self = shared_from_this(), options = std::move(options),
                                      connection = std::move(connection),
                                      handler = std::move(completionHandler)]() mutable {
        self->receive(std::move(options), std::move(connection), std::move(handler));
    });
}

void SnapshotService::receive(NqkMapSnapshotOptions options, std::shared_ptr<Connection> connection,
                              CompletionHandler completionHandler) {
    // Without a connection there is no peer to ask: such a request is neither counted nor entered
    // in the connection table, and just takes its turn in the queue.
    const uid_t user = connection ? connection->peer().uid : 0;
    bool refused = false;
    {
        std::lock_guard lock(m_lock);
        if (connection) {
            auto entry = m_connectionToSnapshotRequests.find(connection.get());
            auto waiting = m_waitingPerUser.find(user);
            // Either bound is enough to refuse. With 16 requests waiting on a connection the 17th
            // is refused, and with 64 waiting for a user the 65th is, whichever of the user's
            // connections it comes on. Requests already rendering do not count.
            refused = (entry != m_connectionToSnapshotRequests.end() &&
                       entry->second.waiting >= kSnapshotServiceMaxWaitingPerConnection) ||
                      (waiting != m_waitingPerUser.end() && waiting->second >= kSnapshotServiceMaxWaitingPerUser);
        }
    }
    // Answered outside the lock and before a renderer is made, so a refused request leaves nothing
    // behind in the tables.
    if (refused) {
        completionHandler(std::nullopt,
                          platform::Error::withDescription(kSnapshotServiceErrorDomain,
                                                           kSnapshotServiceErrorTooManyRequests,
                                                           "Too many snapshot requests are waiting"));
        return;
    }
    auto renderer = m_collaborators.makeRenderer(options.size, options.scale, *m_collaborators.mainQueue);
    // Configured before it is queued, so the start loop only has to call renderSnapshot().
    renderer->configureWithOptions(options.dictionary);
    auto request = std::make_shared<SnapshotRequest>(
        SnapshotRequest{connection, std::move(renderer), std::move(completionHandler), user});
    {
        std::lock_guard lock(m_lock);
        if (connection) {
            // The first request of a connection creates its entry. The entry's shared_ptr keeps
            // the connection alive, so the raw pointer used as key cannot come to mean another
            // connection while the entry exists.
            ConnectionRequests& entry = m_connectionToSnapshotRequests[connection.get()];
            entry.connection = connection;
            entry.requests.push_back(request);
            // Every request counts as waiting first, even when a place is free; the start loop
            // takes it off again at once in that case.
            ++entry.waiting;
            ++m_waitingPerUser[user];
        }
        m_pendingSnapshotRequests.push_back(std::move(request));
    }
    // Called after the block has released m_lock, which the start loop takes itself.
    startNextSnapshotterIfPossible();
}

// The caller holds m_lock. It must be called once for each request that leaves the pending queue,
// or the bounds drift from what is really waiting.
void SnapshotService::leaveWaiting(const SnapshotRequest& request) {
    if (!request.connection)
        return;
    auto entry = m_connectionToSnapshotRequests.find(request.connection.get());
    if (entry != m_connectionToSnapshotRequests.end() && entry->second.waiting > 0)
        --entry->second.waiting;
    auto user = m_waitingPerUser.find(request.user);
    // A user's count is removed when it reaches zero, so the table holds only users with something
    // waiting.
    if (user != m_waitingPerUser.end() && --user->second == 0)
        m_waitingPerUser.erase(user);
}

// Starts requests from the front of the queue until the width is reached or none wait. m_lock is
// held throughout, renderSnapshot() included, so a renderer that completed inside that call would
// deadlock in renderFinished().
void SnapshotService::startNextSnapshotterIfPossible() {
    std::lock_guard lock(m_lock);
    while (!m_pendingSnapshotRequests.empty()) {
        // Compared as unsigned: a negative width sets no bound.
        const auto width = static_cast<std::uint64_t>(m_collaborators.queueWidth());
        if (m_activeSnapshotters.size() >= width)
            break;
        std::shared_ptr<SnapshotRequest> request = std::move(m_pendingSnapshotRequests.front());
        m_pendingSnapshotRequests.pop_front();
        leaveWaiting(*request);
        m_activeSnapshotters.push_back(request->snapshotCreator);
        // Weak, because the service holds the active renderers and a renderer may hold its
        // completion: a strong reference would close a circle. If the service is gone when the
        // render ends, the client's handler is not called.
        std::weak_ptr<SnapshotService> weak = weak_from_this();
        request->snapshotCreator->renderSnapshot(
            [weak, connection = request->connection, identity = request.get(), renderer = request->snapshotCreator,
             handler = request->completionHandler](std::optional<platform::SvqMapSnapshot> snapshot,
                                                   std::optional<platform::Error> error) mutable {
                auto self = weak.lock();
                if (!self)
                    return;
                self->renderFinished(connection, identity, renderer, handler, std::move(snapshot),
                                     std::move(error));
                // The completion lets go of the renderer before the next one starts.
                renderer.reset();
                self->startNextSnapshotterIfPossible();
            });
    }
}

void SnapshotService::renderFinished(const std::shared_ptr<Connection>& connection,
                                     const SnapshotRequest* request,
                                     const std::shared_ptr<platform::SvqMapSnapshotCreator>& renderer,
                                     const CompletionHandler& completionHandler,
                                     std::optional<platform::SvqMapSnapshot> snapshot,
                                     std::optional<platform::Error> error) {
    {
        std::lock_guard lock(m_lock);
        // Only this request leaves its connection's entry: the end of the connection still cancels
        // the others. `request` is compared, never followed: it may be gone.
        if (auto entry = connection ? m_connectionToSnapshotRequests.find(connection.get())
                                    : m_connectionToSnapshotRequests.end();
            entry != m_connectionToSnapshotRequests.end()) {
            std::erase_if(entry->second.requests, [request](const auto& r) { return r.get() == request; });
            // The last request to finish takes the entry with it, which lets go of the connection.
            if (entry->second.requests.empty())
                m_connectionToSnapshotRequests.erase(entry);
        }
        // After a cancellation the renderer is no longer listed, so a late completion finds
        // nothing here and frees no second place.
        std::erase(m_activeSnapshotters, renderer);
    }
    // Runs with the lock released, so a handler may call back into the service.
    completionHandler(std::move(snapshot), std::move(error));
}

// Goes through the same queue as the requests, so the tables are worked on there and not on the
// connection's queue.
void SnapshotService::cancelSnapshotForConnection(std::shared_ptr<Connection> connection) {
    m_collaborators.mainQueue->async(
        [self = shared_from_this(), connection = std::move(connection)] { self->cancel(connection); });
}

void SnapshotService::cancel(const std::shared_ptr<Connection>& connection) {
    std::vector<std::shared_ptr<SnapshotRequest>> requests;
    {
        std::lock_guard lock(m_lock);
        auto it = m_connectionToSnapshotRequests.find(connection.get());
        if (it == m_connectionToSnapshotRequests.end())
            return;
        // The requests are taken out of the entry so that their renderers can be cancelled after
        // the lock is released; a cancel() that ran the completion would need m_lock again.
        requests = std::move(it->second.requests);
        for (const auto& request : requests) {
            // Something is erased only if the request was still waiting. One that is rendering has
            // already left the counts and must not be taken off twice.
            if (std::erase(m_pendingSnapshotRequests, request))
                leaveWaiting(*request);
            std::erase(m_activeSnapshotters, request->snapshotCreator);
        }
        // Erased after the loop, because leaveWaiting() looks the entry up to lower its count.
        m_connectionToSnapshotRequests.erase(connection.get());
    }
    // Renderers of requests that never started are cancelled too. The handlers of those requests
    // are not called: their client gets no answer.
    for (const auto& request : requests)
        request->snapshotCreator->cancel();
    // The places the cancelled renderers held go to whoever waits.
    startNextSnapshotterIfPossible();
}

std::size_t SnapshotService::pendingCount() const {
    std::lock_guard lock(m_lock);
    return m_pendingSnapshotRequests.size();
}

std::size_t SnapshotService::activeCount() const {
    std::lock_guard lock(m_lock);
    return m_activeSnapshotters.size();
}

}  // namespace svx::mapsnapshot
