/*
 * Loads and stores a dictionary as a property list file: reading takes whichever form decode
 * recognises and fails unless the top object is a dictionary, while writing produces the binary
 * form.
 */
#include <cerrno>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform::plist {

Result<Value::Dict> readDictionaryFile(const std::filesystem::path& path, std::size_t maxSize) {
    auto bytes = files::readFile(path, maxSize);
    if (!bytes) {
        // A file that does not exist reads as an empty dictionary; other read errors are returned.
        if (bytes.error().domain() == files::kFileErrorDomain && bytes.error().code() == ENOENT)
            return Value::Dict{};
        return bytes.error();
    }
    auto decoded = decode(*bytes);
    if (!decoded)
        return decoded.error();
    auto dict = std::move(*decoded).takeDict();
    if (!dict)
        return Error::withDescription(kPlistErrorDomain, kPlistErrorNotADictionary,
                                      "The top object of " + path.string() + " is not a dictionary");
    return std::move(*dict);
}

Result<void> writeDictionaryFile(const std::filesystem::path& path, Value::Dict dict, mode_t mode) {
    // Encoding first means a refused value leaves directories and files untouched.
    auto bytes = encodeBinary(Value(std::move(dict)));
    if (!bytes)
        return bytes.error();
    if (auto made = Roots::makeDirectory(path.parent_path(), 0755); !made)
        return made.error();
    return files::writeAtomically(path, *bytes, mode);
}

}  // namespace svx::platform::plist
