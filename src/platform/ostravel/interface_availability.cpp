// The interfaces' availability flags, by name. Two live interfaces may share a name (descriptor
// pairs in tests): the flag lives until the last of them goes.
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ostravel.h"

namespace svx::platform {

namespace {

// Value-initialised by the table's operator[], so a new name starts at count 0 and flag 0 before
// the first registration raises the count.
struct AvailabilityEntry {
    std::size_t interfaces = 0;
    std::uint8_t availability = 0;
};

std::mutex& availabilityLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, AvailabilityEntry>& availabilityTable() {
    // Allocated once and not destroyed, so an interface that goes away during static destruction
    // can still unregister.
    static auto* table = new std::map<std::string, AvailabilityEntry>;
    return *table;
}

}  // namespace

void OqnVirtualInterface::registerAvailability(const std::string& name) {
    std::lock_guard lock(availabilityLock());
    // A second interface of the same name only raises the count; the flag already set for that
    // name stays.
    ++availabilityTable()[name].interfaces;
}

void OqnVirtualInterface::unregisterAvailability(const std::string& name) {
    std::lock_guard lock(availabilityLock());
    auto& table = availabilityTable();
    const auto found = table.find(name);
    // The count is lowered only when the name was found. With two interfaces of one name it goes 2
    // to 1 and the entry stays; the next call makes it 0 and erases the entry, so a later
    // interface of that name starts at 0 again.
    if (found != table.end() && --found->second.interfaces == 0)
        table.erase(found);
}

std::optional<std::uint8_t> OqnVirtualInterface::availabilityOfInterfaceNamed(const std::string& name) {
    std::lock_guard lock(availabilityLock());
    const auto& table = availabilityTable();
    const auto found = table.find(name);
    if (found == table.end()) {
        errno = ENXIO;
        return std::nullopt;
    }
    return found->second.availability;
}

bool OqnVirtualInterface::setAvailabilityOfInterfaceNamed(const std::string& name,
                                                          std::uint8_t availability) {
    std::lock_guard lock(availabilityLock());
    auto& table = availabilityTable();
    const auto found = table.find(name);
    if (found == table.end()) {
        errno = ENXIO;
        return false;
    }
    found->second.availability = availability;
    return true;
}

}  // namespace svx::platform
