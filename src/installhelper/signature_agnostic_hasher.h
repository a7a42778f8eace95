// SHA-1 of every slice of an executable, leaving out what code signing changes (the signature,
// its size field and the sizes of the segment that holds it), so that an executable hashes the
// same before and after re-signing; and whether every slice carries a named section.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiSignatureAgnosticHasher {
  public:
    PqiSignatureAgnosticHasher(std::filesystem::path executable, std::optional<std::string> sectionName);
    ~PqiSignatureAgnosticHasher();
    PqiSignatureAgnosticHasher(const PqiSignatureAgnosticHasher&) = delete;
    PqiSignatureAgnosticHasher& operator=(const PqiSignatureAgnosticHasher&) = delete;

    platform::Result<void> performHash();
    // Packed CPU key -> 20-byte digest.
    const std::map<std::uint64_t, platform::Value::Data>& hashes() const { return m_hashes; }
    bool hasNamedSection() const { return m_hasNamedSection; }

    static std::uint64_t packedNumberForCPUType(std::int32_t cputype, std::int32_t cpusubtype);
    static void unpackPackedCpuTypeAndSubType(std::uint64_t packed, std::int32_t* cputype,
                                              std::int32_t* cpusubtype);

    // Largest sizeofcmds hashed, and the read buffer's size.
    static constexpr std::uint32_t kMaxSizeOfCommands = 4096;
    static constexpr std::size_t kReadBufferSize = 16384;

  private:
    platform::Result<void> hashSlice(std::uint64_t offset, std::uint64_t size,
                                     const std::vector<std::uint8_t>& headerAndCommands, std::uint64_t* key);

    const std::filesystem::path m_url;
    const std::optional<std::string> m_sectionName;
    int m_fd = -1;
    std::map<std::uint64_t, platform::Value::Data> m_hashes;
    std::uint32_t m_countOfSlicesWithNamedSection = 0;
    bool m_hasNamedSection = false;
};

}  // namespace svx::installhelper
