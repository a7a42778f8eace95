#include "platform/network_availability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd_watcher.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx::platform {

namespace {

std::mutex gResponderMutex;
YrxNetworkAvailability::Responder gResponder;

// A route whose destination (and, for IPv6, prefix length) is all zeros, on an interface other
// than the loopback (which carries the IPv6 unreachable entries).
bool fileListsDefaultRoute(const char* path, bool ipv6) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream stream(line);
        std::vector<std::string> fields;
        for (std::string field; stream >> field;)
            fields.push_back(field);
        if (ipv6) {
            if (fields.size() >= 10 && fields[0] == std::string(32, '0') && fields[1] == "00" &&
                fields.back() != "lo")
                return true;
        } else if (fields.size() >= 2 && fields[1] == "00000000" && fields[0] != "lo") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::shared_ptr<YrxNetworkAvailability> YrxNetworkAvailability::create(std::uint32_t flags, double timeout,
                                                                       double wifiTimeout) {
    return std::shared_ptr<YrxNetworkAvailability>(new YrxNetworkAvailability(flags, timeout, wifiTimeout));
}

bool YrxNetworkAvailability::hostHasDefaultRoute() {
    return fileListsDefaultRoute("/proc/net/route", false) ||
           fileListsDefaultRoute("/proc/net/ipv6_route", true);
}

void YrxNetworkAvailability::setResponderForTesting(Responder responder) {
    std::lock_guard lock(gResponderMutex);
    gResponder = std::move(responder);
}

void YrxNetworkAvailability::startWithCompletion(Completion completion) {
    if (!completion)
        return;
    Responder responder;
    {
        std::lock_guard lock(gResponderMutex);
        responder = gResponder;
    }
    SVX_LOG_DEBUG("NetworkAvailability", "Checking network availability (flags %u, time-outs %f and %f)",
                  m_flags, m_timeout, m_wifiTimeout);
    // Whoever answers, the report reaches the caller on the main queue, once.
    auto report = [self = shared_from_this(), completion = std::move(completion)](bool available) {
        Queue::main().async([self, completion, available] { completion(available); });
    };
    if (responder) {
        responder(m_flags, std::move(report));
        return;
    }
    report(hostHasDefaultRoute());
}

std::optional<std::uint32_t> YrxDefaultRouteReachability::flags() {
    if (::access("/proc/net/route", R_OK) != 0)
        return std::nullopt;
    return fileListsDefaultRoute("/proc/net/route", false) ? kYrxReachable : 0u;
}

struct YrxDefaultRouteReachability::State {
    int fd = -1;
    std::shared_ptr<FdWatcher> watcher;
    std::function<void(std::uint32_t)> changed;
    std::uint32_t last = 0;
    ~State() {
        if (watcher)
            watcher->cancel();
        if (fd >= 0)
            ::close(fd);
    }
};

std::unique_ptr<YrxDefaultRouteReachability> YrxDefaultRouteReachability::watch(
    Queue& queue, std::function<void(std::uint32_t flags)> changed) {
    auto state = std::make_shared<State>();
    state->fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (state->fd < 0)
        return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return nullptr;
    state->changed = std::move(changed);
    state->last = flags().value_or(0);
    // The messages only say that something changed: the tables are read again after each batch.
    std::weak_ptr<State> weak = state;
    state->watcher = FdWatcher::create(queue, state->fd, FdWatcher::Event::Readable, [weak] {
        const auto held = weak.lock();
        if (!held)
            return;
        char buffer[8192];
        while (::recv(held->fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        const std::uint32_t now = flags().value_or(0);
        if ((now & kYrxReachable) == (held->last & kYrxReachable))
            return;
        held->last = now;
        held->changed(now);
    });
    return std::unique_ptr<YrxDefaultRouteReachability>(new YrxDefaultRouteReachability(std::move(state)));
}

YrxDefaultRouteReachability::~YrxDefaultRouteReachability() = default;

}  // namespace svx::platform
