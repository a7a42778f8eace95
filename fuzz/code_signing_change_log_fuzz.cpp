// Feeds hostile bytes to the code-signing map's change-log parser as a log found beside the map at
// start. Parsing must not crash; the valid part it reports lies within the bytes, and the records
// it accepts, written again, parse back to the same changes and the same length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "containers/code_signing_change_log.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "code_signing_change_log_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::containers::KqmCodeSigningChangeLog;
    const KqmCodeSigningChangeLog::Contents read = KqmCodeSigningChangeLog::parse(std::span(data, size));
    if (read.validLength > size)
        fail("the valid part runs past the bytes");
    svx::platform::Value::Data again;
    for (const KqmCodeSigningChangeLog::Change& change : read.changes) {
        const svx::platform::Value::Data record = KqmCodeSigningChangeLog::record(change);
        again.insert(again.end(), record.begin(), record.end());
    }
    const KqmCodeSigningChangeLog::Contents reread = KqmCodeSigningChangeLog::parse(again);
    if (reread.validLength != again.size() || reread.changes.size() != read.changes.size())
        fail("written records do not read back whole");
    for (std::size_t i = 0; i < read.changes.size(); ++i) {
        if (!(reread.changes[i].set == read.changes[i].set) || reread.changes[i].removed != read.changes[i].removed)
            fail("a written record reads back changed");
    }
    return 0;
}
