#include "services/mapsnapshot/snapshot_service.h"

#include <algorithm>

#include "platform/lumbrec.h"
#include "services/mapsnapshot/map_framework.h"

namespace svx::mapsnapshot {

using platform::qlm::Connection;

SnapshotService::Collaborators SnapshotService::Collaborators::production() {
    Collaborators c;
    c.mainQueue = &platform::Queue::main();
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

SnapshotService::SnapshotService(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    m_connectionToSnapshotRequest.reserve(5);
}

std::shared_ptr<SnapshotService> SnapshotService::init(Collaborators collaborators) {
    collaborators.loadMapFramework();
    return std::make_shared<SnapshotService>(std::move(collaborators));
}

void SnapshotService::requestSnapshotWithOptions(NqkMapSnapshotOptions options,
                                                 std::shared_ptr<Connection> connection,
                                                 CompletionHandler completionHandler) {
    m_collaborators.mainQueue->async([self = shared_from_this(), options = std::move(options),
                                      connection = std::move(connection),
                                      handler = std::move(completionHandler)]() mutable {
        self->receive(std::move(options), std::move(connection), std::move(handler));
    });
}

void SnapshotService::receive(NqkMapSnapshotOptions options, std::shared_ptr<Connection> connection,
                              CompletionHandler completionHandler) {
    auto renderer = m_collaborators.makeRenderer(options.size, options.scale, *m_collaborators.mainQueue);
    renderer->configureWithOptions(options.dictionary);
    auto request = std::make_shared<SnapshotRequest>(
        SnapshotRequest{connection, std::move(renderer), std::move(completionHandler)});
    {
        std::lock_guard lock(m_lock);
        // A later request of the same connection takes the entry; the earlier one stays queued.
        if (connection)
            m_connectionToSnapshotRequest[connection.get()] = {connection, request};
        m_pendingSnapshotRequests.push_back(std::move(request));
    }
    startNextSnapshotterIfPossible();
}

void SnapshotService::startNextSnapshotterIfPossible() {
    std::lock_guard lock(m_lock);
    while (!m_pendingSnapshotRequests.empty()) {
        // Compared as unsigned: a negative width sets no bound.
        const auto width = static_cast<std::uint64_t>(m_collaborators.queueWidth());
        if (m_activeSnapshotters.size() >= width)
            break;
        std::shared_ptr<SnapshotRequest> request = std::move(m_pendingSnapshotRequests.front());
        m_pendingSnapshotRequests.pop_front();
        m_activeSnapshotters.push_back(request->snapshotCreator);
        std::weak_ptr<SnapshotService> weak = weak_from_this();
        request->snapshotCreator->renderSnapshot(
            [weak, connection = request->connection, renderer = request->snapshotCreator,
             handler = request->completionHandler](std::optional<platform::SvqMapSnapshot> snapshot,
                                                   std::optional<platform::Error> error) mutable {
                auto self = weak.lock();
                if (!self)
                    return;
                self->renderFinished(connection, renderer, handler, std::move(snapshot), std::move(error));
                // The completion lets go of the renderer before the next one starts.
                renderer.reset();
                self->startNextSnapshotterIfPossible();
            });
    }
}

void SnapshotService::renderFinished(const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<platform::SvqMapSnapshotCreator>& renderer,
                                     const CompletionHandler& completionHandler,
                                     std::optional<platform::SvqMapSnapshot> snapshot,
                                     std::optional<platform::Error> error) {
    {
        std::lock_guard lock(m_lock);
        // Whichever request the entry holds by now: a later end of the connection cancels nothing.
        if (connection)
            m_connectionToSnapshotRequest.erase(connection.get());
        std::erase(m_activeSnapshotters, renderer);
    }
    completionHandler(std::move(snapshot), std::move(error));
}

void SnapshotService::cancelSnapshotForConnection(std::shared_ptr<Connection> connection) {
    m_collaborators.mainQueue->async(
        [self = shared_from_this(), connection = std::move(connection)] { self->cancel(connection); });
}

void SnapshotService::cancel(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<SnapshotRequest> request;
    {
        std::lock_guard lock(m_lock);
        auto it = m_connectionToSnapshotRequest.find(connection.get());
        if (it == m_connectionToSnapshotRequest.end())
            return;
        request = std::move(it->second.second);
        m_connectionToSnapshotRequest.erase(it);
        std::erase(m_pendingSnapshotRequests, request);
        std::erase(m_activeSnapshotters, request->snapshotCreator);
    }
    request->snapshotCreator->cancel();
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
