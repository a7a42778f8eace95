// Decodes hostile bytes as a chunked stackshot, with and without the I/O statistics switch: the
// walk must stay inside the buffer whatever the items claim.
#include <cstddef>
#include <cstdint>

#include "crashreport/stack_shot_report.h"

namespace {

using svx::platform::Value;

void decode(const std::uint8_t* data, std::size_t size, const Value* tuning) {
    svx::crashreport::StackShotReport report(std::string("fuzz"), "", {});
    report.useStackshotBuffer(data, static_cast<std::uint32_t>(size), Value::Array{1}, 0, 0, 0);
    svx::crashreport::BinaryImageCatalog catalog;
    std::size_t sections = 0;
    report.decodeMurrowenWithBlock([&](const Value::Dict&) { ++sections; }, tuning, catalog);
    (void)catalog.reportUsedImages();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Value ioStats(Value::Dict{{"ioStats", true}, {"allPids", false}});
    decode(data, size, nullptr);
    decode(data, size, &ioStats);
    return 0;
}
