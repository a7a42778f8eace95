#include "daemon/locallink/controller/retired_service_statistics.h"

#include <mutex>

namespace svx {

namespace {

std::mutex& statisticsLock() {
    static std::mutex lock;
    return lock;
}

SVXRetiredServiceStatistics::Table& retiredTable() {
    static SVXRetiredServiceStatistics::Table table;
    return table;
}

}  // namespace

std::optional<SVXServiceStatistics> SVXRetiredServiceStatistics::takeStatisticsForService(
    const std::string& service) {
    std::lock_guard guard(statisticsLock());
    auto& table = retiredTable();
    const auto it = table.find(service);
    if (it == table.end())
        return std::nullopt;
    SVXServiceStatistics statistics = it->second;
    table.erase(it);
    return statistics;
}

void SVXRetiredServiceStatistics::addStatisticsForService(const std::string& service,
                                                          const SVXServiceStatistics& statistics) {
    std::lock_guard guard(statisticsLock());
    SVXServiceStatistics& entry = retiredTable()[service];
    entry.setPacketsSent(entry.packetsSent() + statistics.packetsSent());
    entry.setPacketsReceived(entry.packetsReceived() + statistics.packetsReceived());
    entry.setBytesSent(entry.bytesSent() + statistics.bytesSent());
    entry.setBytesReceived(entry.bytesReceived() + statistics.bytesReceived());
}

void SVXRetiredServiceStatistics::withTable(const std::function<void(Table&)>& work) {
    std::lock_guard guard(statisticsLock());
    work(retiredTable());
}

}  // namespace svx
