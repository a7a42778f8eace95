// Small helpers of the installer model: loose values, Info.plist loading, file digests, the
// resource assertion, transactional tasks and property-list files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::installhelper {

// None for none; a string itself; otherwise its description.
std::optional<std::string> PqiStringifyObject(const platform::Value* object);
// Whether every element is of `kind` (numbers of any kind count as one class); true when empty.
bool PqiArrayContainsOnlyClass(const platform::Value::Array& array, platform::Value::Kind kind);
// A number's truth; `defaultValue` for anything else, strings included.
bool PqiBooleanValue(const platform::Value* object, bool defaultValue);
// An array of `kind` only as itself, a single object of `kind` as a one-element array, else none.
std::optional<platform::Value::Array> PqiArrayifyThing(const platform::Value* object,
                                                       platform::Value::Kind kind);
// Whether a component of the path, as split at "/", is exactly "..".
bool PqiContainsDotDotPathComponents(std::string_view path);

// The bundle's Info.plist as a map (with `keys`, only those of them that it has), or none (logged).
// Loading is serialised behind one process-wide lock.
std::optional<platform::Value::Dict> PqiLoadInfoPlist(const std::filesystem::path& bundle,
                                                      const std::optional<std::vector<std::string>>& keys);
// Largest Info.plist read.
inline constexpr std::size_t kPqiMaxInfoPlistSize = 16 * 1024 * 1024;

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, or none (logged).
std::optional<std::string> PqiCreateSHA256Digest(const std::filesystem::path& file);

// Nested pairs: the first turns the CPU-usage monitor off, the last restores its defaults.
void PqiAssertHighResourceUsage();
void PqiClearResourceAssertion();
// The process's assertion count, for tests.
int PqiResourceAssertionCount();

// Keeps the process alive (a transaction) while `block` runs on `queue`, without waiting.
void PqiRunTransactionalTask(platform::Queue& queue, std::function<void()> block);

// The property-list file's map; a file that cannot be read gives its read error, one that is no
// property list or no map the general error 2048 without info.
platform::Result<platform::Value::Dict> PqiDictionaryWithContentsOfURL(const std::filesystem::path& file);
enum class PqiPropertyListFormat { XML, Binary };
// Writes the map in `format`, atomically.
platform::Result<void> PqiWriteDictionaryToURL(const platform::Value::Dict& dict,
                                               const std::filesystem::path& file,
                                               PqiPropertyListFormat format);

}  // namespace svx::installhelper
