// Decodes hostile bytes as a legacy stackshot: every record's counts must stay inside the buffer.
#include <cstddef>
#include <cstdint>

#include "crashreport/stack_shot_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::platform::Value;
    svx::crashreport::StackShotReport report(std::string("fuzz"), "", {});
    report.useStackshotBuffer(data, static_cast<std::uint32_t>(size), Value::Array{42}, 0, 0, 0);
    svx::crashreport::BinaryImageCatalog catalog;
    report.decodeTraceWithBlock([](const Value::Dict&) {}, nullptr, catalog);
    (void)catalog.reportUsedImages();
    return 0;
}
