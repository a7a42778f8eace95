// A delta update's manifest ("Wemd", versions 1 to 3): the header checked against what the
// installed bundle expects, then one command per entry of the installed tree that the update
// changes, in the order the tree is walked. The file comes with the update: every read is bounded
// by the mapping and by the field's own limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace svx::installhelper {

inline constexpr std::uint64_t kDeltaManifestMaxSize = 536870912;  // 512 MiB
inline constexpr std::size_t kDeltaManifestPathMax = 1023;

// What the installed bundle is, for the header's checks. A null one is one not given
// (the installation daemon's none).
struct DeltaManifestExpectations {
    const char* sourceVersion1 = nullptr;
    const char* sourceVersion2 = nullptr;
    const char* infoPlistHash = nullptr;
    const std::vector<std::string>* supportedDevices = nullptr;
};

struct DeltaManifestCommand {
    char command = 0;  // '+', '-', '=', '^' or 'x'
    std::string path;
    std::int64_t touchTime = 0;  // for '=' only
};

class DeltaManifest {
  public:
    ~DeltaManifest();
    DeltaManifest(const DeltaManifest&) = delete;
    DeltaManifest& operator=(const DeltaManifest&) = delete;

    // Opens the manifest at `path` (no link followed) and checks its header; none on failure
    // (logged, "Invalid manifest file at %s" for a bad header).
    static std::unique_ptr<DeltaManifest> open_delta_manifest(const char* path,
                                                              const DeltaManifestExpectations& expected);
    // A manifest over bytes already in memory (kept by the caller while this lives).
    static std::unique_ptr<DeltaManifest> openBytes(const std::uint8_t* bytes, std::uint64_t length,
                                                    const DeltaManifestExpectations& expected);

    // The next command record; false (logged) when the stream has no valid one.
    bool read_next_manifest_command(DeltaManifestCommand& command);

  private:
    DeltaManifest(const std::uint8_t* bytes, std::uint64_t length) : m_bytes(bytes), m_length(length) {}

    bool validate_stream(const DeltaManifestExpectations& expected);
    bool validate_supported_devices(const std::vector<std::string>* expected);
    bool read_bytes(void* out, std::uint64_t count);
    // Reads up to the terminator (a newline, or with `orTab` a tab too) that must come within
    // `maxLength` bytes; the terminator is consumed and not stored.
    bool read_string_to_terminator(std::string& out, std::size_t maxLength, bool orTab);

    const std::uint8_t* m_bytes;
    std::uint64_t m_length;
    std::uint64_t m_offset = 0;
    void* m_mapping = nullptr;  // the file's mapping, when this maps one
    int m_fd = -1;
};

}  // namespace svx::installhelper
