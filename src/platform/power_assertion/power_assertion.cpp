#include "platform/power_assertion.h"

#include <algorithm>
#include <mutex>

namespace svx::platform {

namespace {
std::mutex& heldMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
std::vector<const PowerAssertion*>& held() {
    static auto* list = new std::vector<const PowerAssertion*>();
    return *list;
}
}  // namespace

PowerAssertion::PowerAssertion(std::string name, double timeout)
    : m_name(std::move(name)), m_timeout(timeout) {
    std::lock_guard lock(heldMutex());
    held().push_back(this);
}

PowerAssertion::~PowerAssertion() {
    std::lock_guard lock(heldMutex());
    auto& list = held();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::shared_ptr<PowerAssertion> PowerAssertion::create(std::string name, double timeout) {
    return std::shared_ptr<PowerAssertion>(new PowerAssertion(std::move(name), timeout));
}

std::vector<std::string> PowerAssertion::heldAssertionNames() {
    std::lock_guard lock(heldMutex());
    std::vector<std::string> names;
    for (const PowerAssertion* assertion : held())
        names.push_back(assertion->name());
    return names;
}

}  // namespace svx::platform
