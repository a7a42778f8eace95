// Feeds the collector what comes from outside: with the first byte even, a registration server's
// reply ("Name: value" header lines, a blank line, the body) to the reply reading; with it odd, a
// property list as the daemon's stored preferences file to the record reading. Nothing may crash,
// and records of the wrong kind read as absent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/session_manager.h"
#include "certcollect/collector/status_writer.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace {

using namespace svx;
using platform::Value;

void fail(const char* what) {
    std::fprintf(stderr, "brevand_reply_fuzz: %s\n", what);
    std::abort();
}

void readReply(const std::string& text) {
    const std::size_t split = text.find("\n\n");
    const std::string head = text.substr(0, split);
    const std::string body = split == std::string::npos ? "" : text.substr(split + 2);
    Value::Dict fields;
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(at, end - at);
        if (const std::size_t colon = line.find(": "); colon != std::string::npos)
            fields[line.substr(0, colon)] = Value(line.substr(colon + 2));
        at = end + 1;
    }
    (void)certcollect::BrvReplyHeaders::read(fields);
    (void)certcollect::BrvHeadersForLog(fields).description();
    (void)certcollect::BrvReplyBody::parse(Value::Data(body.begin(), body.end()));
}

void readRecords(std::span<const std::uint8_t> bytes) {
    static const auto scheduler = [] {
        auto made = std::make_shared<certcollect::BrvScheduler>("B");
        certcollect::BrvScheduler::setSharedForTesting(made);
        return made;
    }();
    const auto file = certcollect::BrvPreferencesUtil::preferencesPathURLForDomain(
        certcollect::kBrvNotBackedUpDomain, certcollect::kBrvInternalContainer);
    if (!file || !platform::files::writeAtomically(*file, bytes, 0600))
        return;
    certcollect::BrvPreferencesUtil::synchronizeDomain(certcollect::kBrvNotBackedUpDomain,
                                                       certcollect::kBrvInternalContainer, true);
    if (scheduler->currentRetryAttempt() < 0)
        fail("a negative attempt count");
    (void)scheduler->lastScheduledFireDate();
    (void)certcollect::BrvStatusWriter::savedInternalStatus();
}

}  // namespace

// The run's root, removed when the run ends.
char g_root[] = "/tmp/brevand_reply_fuzz.XXXXXX";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::mkdtemp(g_root) == nullptr)
        return 0;
    ::setenv("SORVEX_ROOT", g_root, 1);
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(g_root, error);
    });
    const auto file = certcollect::BrvPreferencesUtil::preferencesPathURLForDomain(
        certcollect::kBrvNotBackedUpDomain, certcollect::kBrvInternalContainer);
    if (file)
        (void)platform::Roots::makeDirectory(file->parent_path(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0)
        readReply(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    else
        readRecords(std::span(data + 1, size - 1));
    return 0;
}
