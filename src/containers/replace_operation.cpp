#include "containers/replace_operation.h"

#include <cstring>

#include "containers/core/errors.h"
#include "containers/core/property_lists.h"

namespace svx::containers {

using platform::Result;
using platform::Value;
namespace fs = std::filesystem;

void (*KqmReplaceOperation::stepHookForTesting)(KqmReplaceStep) = nullptr;

namespace {

Value pathValue(const std::optional<fs::path>& url) {
    return url ? Value(url->native()) : Value();
}

// A path a journal may name: absolute, without NUL and without "..", so that it names one place.
std::optional<fs::path> journalPath(const Value& value) {
    const std::string* text = value.asString();
    if (!text || text->empty() || text->front() != '/' || text->find('\0') != std::string::npos ||
        containsDotDotPathComponents(*text)) {
        return std::nullopt;
    }
    return fs::path(*text);
}

}  // namespace

Value::Dict KqmReplaceOperation::dictionary() const {
    return {{KqmReplaceOperationOldURL, Value(oldURL.native())},
            {KqmReplaceOperationNewURL, Value(newURL.native())},
            {KqmReplaceOperationStagingURL, Value(stagingURL.native())},
            {KqmReplaceOperationDestURL, Value(destURL.native())}};
}

Result<void> KqmReplaceOperation::writeToDiskReplaceAt(const fs::path& journal,
                                                       const std::optional<fs::path>& oldURL,
                                                       const std::optional<fs::path>& newURL,
                                                       const std::optional<fs::path>& stagingURL,
                                                       const std::optional<fs::path>& destURL) {
    if (!oldURL || !newURL || !stagingURL || !destURL) {
        return KQM_ERROR(kKqmErrorReplaceJournalInvalidArguments,
                         "Invalid Replace File Info: old: %@, new: %@, staging: %@, dest: %@",
                         pathValue(oldURL), pathValue(newURL), pathValue(stagingURL), pathValue(destURL));
    }
    const KqmReplaceOperation operation{*oldURL, *newURL, *stagingURL, *destURL};
    if (auto written = Kqm_writeToURL(operation.dictionary(), journal); !written) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorWriteFailed, &written.error(),
                                         "Failed to write replace dictionary to URL %@", journal.native());
    }
    return {};
}

Result<KqmReplaceOperation> KqmReplaceOperation::readAndValidateReplaceFileAtUrl(const fs::path& journal) {
    Result<Value::Dict> read = Kqm_dictionaryWithContentsOfURL(journal);
    if (!read) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalUnreadable, &read.error(),
                                         "Failed to read replace file at URL %@", journal.native());
    }
    const Value dict(std::move(*read));
    const Value& old = dict[KqmReplaceOperationOldURL];
    const Value& fresh = dict[KqmReplaceOperationNewURL];
    const Value& staging = dict[KqmReplaceOperationStagingURL];
    const Value& dest = dict[KqmReplaceOperationDestURL];
    std::optional<fs::path> paths[] = {journalPath(old), journalPath(fresh), journalPath(staging),
                                       journalPath(dest)};
    for (const std::optional<fs::path>& path : paths) {
        if (!path) {
            return KQM_ERROR(kKqmErrorReplaceJournalUnreadable,
                             "Invalid replace data: Old: %@, New: %@, Staging: %@, Dest: %@", old, fresh,
                             staging, dest);
        }
    }
    return KqmReplaceOperation{*paths[0], *paths[1], *paths[2], *paths[3]};
}

}  // namespace svx::containers
