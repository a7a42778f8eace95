// Feeds hostile bytes to the legacy entitlements file's reader as the stored file. Reading must not
// crash; the entries it accepts are unique, in order, none a special key, and reading back a file
// made of them gives the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "containers/legacy_entitlements_file.h"

namespace {

namespace fs = std::filesystem;
using svx::containers::KqmLegacyEntitlementsFile;
using svx::platform::Value;

// The abort is what makes libFuzzer record the input as a crash; the line on stderr tells which
// rule broke.
void fail(const char* what) {
    std::fprintf(stderr, "legacy_entitlements_fuzz: %s\n", what);
    std::abort();
}

// The file the entries were read from, as far as they tell.
Value::Dict fileOf(const KqmLegacyEntitlementsFile& read) {
    // Rebuilds one dictionary: each identifier maps to its entitlements, and the other facts go
    // into three side tables keyed by the same identifiers.
    Value::Dict file, children, placeholders, registered;
    for (const KqmLegacyEntitlementsFile::Entry& entry : read.entries()) {
        file.emplace(entry.identifier, Value(entry.entitlements));
        // An absent list writes no key while an empty one writes an empty array, so the two stay
        // distinct for the comparison.
        if (entry.childBundleIdentifiers) {
            children.emplace(entry.identifier, Value(Value::Array(entry.childBundleIdentifiers->begin(),
                                                                  entry.childBundleIdentifiers->end())));
        }
        // Only true is written, so a missing key has to read back as false.
        if (entry.placeholder) {
            placeholders.emplace(entry.identifier, Value(true));
        }
        registered.emplace(entry.identifier, Value(entry.registeredByCaller));
    }
    // emplace keeps an existing key, so an entry named like a special key would push its table
    // out; the caller rules such names out first. With no entries, the file is just three empty
    // tables, which must read back as no entries.
    file.emplace(svx::containers::kKqmLegacyChildPluginBundleIDsKey, Value(std::move(children)));
    file.emplace(svx::containers::kKqmLegacyPlaceholderEntitlementsKey, Value(std::move(placeholders)));
    file.emplace(svx::containers::kKqmLegacyEntitlementsRegisteredByCallerKey, Value(std::move(registered)));
    return file;
}

// Compares by position, so order counts too; the size check keeps the index valid for both lists.
bool sameEntries(const KqmLegacyEntitlementsFile& a, const KqmLegacyEntitlementsFile& b) {
    if (a.entries().size() != b.entries().size())
        return false;
    for (std::size_t i = 0; i < a.entries().size(); ++i) {
        const KqmLegacyEntitlementsFile::Entry& x = a.entries()[i];
        const KqmLegacyEntitlementsFile::Entry& y = b.entries()[i];
        if (x.identifier != y.identifier || !(Value(x.entitlements) == Value(y.entitlements)) ||
            x.childBundleIdentifiers != y.childBundleIdentifiers || x.placeholder != y.placeholder ||
            x.registeredByCaller != y.registeredByCaller)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id keeps fuzzers running side by side out of each other's directory.
    const fs::path base =
        fs::temp_directory_path() / ("legacy_entitlements_fuzz." + std::to_string(::getpid()));
    const fs::path file = base / svx::containers::kKqmLegacyEntitlementsFileName;
    fs::remove_all(base);
    fs::create_directories(base);
    {
        // The inner scope closes the stream, so the bytes are written out before the reader opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    svx::platform::Result<KqmLegacyEntitlementsFile> read = KqmLegacyEntitlementsFile::readAtURL(file);
    if (read) {
        const std::string* previous = nullptr;
        for (const KqmLegacyEntitlementsFile::Entry& entry : read->entries()) {
            if (entry.identifier.empty() ||
                entry.identifier == svx::containers::kKqmLegacyChildPluginBundleIDsKey ||
                entry.identifier == svx::containers::kKqmLegacyPlaceholderEntitlementsKey ||
                entry.identifier == svx::containers::kKqmLegacyEntitlementsRegisteredByCallerKey)
                fail("an entry without an identifier of its own");
            // Strictly rising order covers sorting and uniqueness at once: "a", "b", "b" fails at
            // the third entry, since "b" < "b" is false.
            if (previous && !(*previous < entry.identifier))
                fail("entries out of order or twice");
            previous = &entry.identifier;
        }
        if (!sameEntries(KqmLegacyEntitlementsFile::initWithDictionary(fileOf(*read)), *read))
            fail("the entries read back changed");
    }
    fs::remove_all(base);
    return 0;
}
