#include "platform/network_availability.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace svx::platform
