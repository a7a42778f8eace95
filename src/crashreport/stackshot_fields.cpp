#include "crashreport/stackshot_fields.h"

#include "platform/format.h"
#include "platform/text.h"

namespace svx::crashreport {

using platform::Value;

Value threadStateNames(std::uint32_t state) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {0x01, "TH_WAIT"},      {0x02, "TH_SUSP"},       {0x04, "TH_RUN"},  {0x08, "TH_UNINT"},
        {0x10, "TH_TERMINATE"}, {0x20, "TH_TERMINATE2"}, {0x80, "TH_IDLE"},
    };
    Value::Array names;
    for (const auto& [bit, name] : kNames) {
        if (state & bit) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::string qosName(std::uint32_t qos) {
    static constexpr const char* kNames[] = {
        "QOS_CLASS_UNSPECIFIED", "QOS_CLASS_MAINTENANCE",    "QOS_CLASS_BACKGROUND",      "QOS_CLASS_UTILITY",
        "QOS_CLASS_DEFAULT",     "QOS_CLASS_USER_INITIATED", "QOS_CLASS_USER_INTERACTIVE"};
    if (qos < std::size(kNames)) {
        return kNames[qos];
    }
    return platform::format("QOS_CLASS_UNKNOWN (%u)", qos);
}

Value schedFlagNames(std::uint32_t flags) {
    static constexpr const char* kLow[] = {
        "TH_SFLAG_FAIRSHARE_TRIPPED", "TH_SFLAG_FAILSAFE",    "TH_SFLAG_THROTTLED",
        "TH_SFLAG_PROMOTED",          "TH_SFLAG_ABORT",       "TH_SFLAG_ABORTSAFELY",
        "TH_SFLAG_DEPRESS",           "TH_SFLAG_POLLDEPRESS", "TH_SFLAG_PRI_UPDATE",
        "TH_SFLAG_EAGERPREEMPT",      "TH_SFLAG_RW_PROMOTED"};
    Value::Array names;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        const std::uint32_t mask = 1u << bit;
        if (!(flags & mask)) {
            continue;
        }
        if (bit < std::size(kLow)) {
            names.emplace_back(kLow[bit]);
        } else if (bit == 12) {
            names.emplace_back("TH_SFLAG_PENDING_THROTTLE_DEMOTION");
        } else if (bit == 13) {
            names.emplace_back("TH_SFLAG_PENDING_THROTTLE_PROMOTION");
        } else {
            names.emplace_back(platform::format("TH_SFLAG_UNKNOWN_0x%04X", mask));
        }
    }
    return names;
}

double absoluteToSeconds(std::uint64_t t, std::uint32_t numer, std::uint32_t denom) {
    if (denom == 0) {
        return static_cast<double>(t) / 1000000000.0;
    }
    const std::uint64_t nanoseconds = t * numer / denom;
    return static_cast<double>(nanoseconds) / 1000000000.0;
}

std::optional<std::string> fieldText(std::span<const std::uint8_t> field) {
    std::size_t length = 0;
    while (length < field.size() && field[length] != 0) {
        ++length;
    }
    std::string text(reinterpret_cast<const char*>(field.data()), length);
    if (!platform::isValidUTF8(text)) {
        return std::nullopt;
    }
    return text;
}

Value::Dict memoryStatusSection(std::span<const std::uint8_t> r, std::int32_t jetsamLevel,
                                std::uint32_t pageSize) {
    auto u32 = [&](std::size_t at) { return Value(fieldAt<std::uint32_t>(r, at)); };
    Value::Dict pressure;
    if (r[60] != 0) {
        pressure = {{"pagesWanted", u32(52)}, {"pagesReclaimed", u32(56)}};
    }
    return {{"memoryStatus", Value::Dict{{"jetsamLevel", jetsamLevel},
                                         {"memoryPages", Value::Dict{{"free", u32(4)},
                                                                     {"active", u32(8)},
                                                                     {"inactive", u32(12)},
                                                                     {"purgeable", u32(16)},
                                                                     {"wired", u32(20)},
                                                                     {"speculative", u32(24)},
                                                                     {"throttled", u32(28)},
                                                                     {"fileBacked", u32(32)}}},
                                         {"compressions", u32(36)},
                                         {"decompressions", u32(40)},
                                         {"compressorSize", u32(44)},
                                         {"busyBufferCount", Value(fieldAt<std::int32_t>(r, 48))},
                                         {"memoryPressure", pressure},
                                         {"pageSize", pageSize}}}};
}

}  // namespace svx::crashreport
