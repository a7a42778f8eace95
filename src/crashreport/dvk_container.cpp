#include "crashreport/dvk_container.h"

namespace svx::crashreport {

namespace {
constexpr std::uint32_t kContainerBegin = 0x13;
}

DvkContainer::DvkContainer(std::uint32_t itemType, std::uint32_t containerType, std::uint64_t tag)
    : m_type(itemType == kContainerBegin ? containerType : 0), m_tag(tag), m_data(platform::Value::Dict{}) {}

std::unique_ptr<DvkContainer> DvkContainerStack::pop() {
    if (m_containers.empty()) {
        return nullptr;
    }
    auto last = std::move(m_containers.back());
    m_containers.pop_back();
    return last;
}

}  // namespace svx::crashreport
