// The installer's file digest (SHA-256) and signature-agnostic slice hash (SHA-1) of a 100 MiB fat
// executable, each beside OpenSSL's digest of the same file read the same way, and the disk usage of
// a tree of 50,000 files beside `du -s -B1`.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "comparison.h"
#include "installhelper/file_manager.h"
#include "installhelper/signature_agnostic_hasher.h"
#include "installhelper/utilities.h"

namespace {

namespace fs = std::filesystem;
namespace ih = svx::installhelper;

// Grows the vector before taking data(), because a resize can move the storage. memcpy keeps the
// host's byte order, so a little-endian machine writes the low byte first.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}

// Low word first, which on a little-endian host gives the same bytes as one 64-bit store: 0x10000
// becomes 00 00 01 00 00 00 00 00.
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

void putName(std::vector<std::uint8_t>& out, const char* name) {
    char field[16] = {};
    // strncpy pads with zeros up to the field's size, so "__LINKEDIT" gives 10 characters and 6
    // zeros. The insert below copies a fixed 16 bytes and needs no terminator.
    std::strncpy(field, name, sizeof field);
    out.insert(out.end(), field, field + 16);
}

// One slice: header, a __LINKEDIT segment and the signature command, `code` bytes, a signature.
std::vector<std::uint8_t> slice(bool is64, std::int32_t cputype, std::int32_t cpusubtype, std::size_t code) {
    // Command and size words (8), name (16), four address and size fields (32 or 16) and four
    // trailing words (16) make 72 or 56. The writes below must add up to this.
    const std::uint32_t segmentSize = is64 ? 72 : 56;
    const std::uint32_t sizeofcmds = segmentSize + 16;
    // Seven 32-bit words make 28 bytes; the 64-bit header has one more, the reserved word written
    // below.
    const std::uint32_t headerSize = is64 ? 32 : 28;
    const std::uint32_t signatureSize = 4096;
    std::vector<std::uint8_t> out;
    put32(out, is64 ? 0xFEEDFACF : 0xFEEDFACE);
    put32(out, static_cast<std::uint32_t>(cputype));
    put32(out, static_cast<std::uint32_t>(cpusubtype));
    put32(out, 2);
    // The number of load commands, after the file type 2 (an executable). It must match the
    // segment and signature commands written below, as sizeofcmds must match their bytes.
    put32(out, 2);
    put32(out, sizeofcmds);
    put32(out, 0);
    if (is64)
        put32(out, 0);
    put32(out, is64 ? 25 : 1);
    put32(out, segmentSize);
    putName(out, "__LINKEDIT");
    if (is64) {
        // Address, memory size, file offset and file size, eight bytes wide here and four in the
        // 32-bit form.
        put64(out, 0), put64(out, 0x10000), put64(out, 0), put64(out, signatureSize);
    } else {
        put32(out, 0), put32(out, 0x10000), put32(out, 0), put32(out, signatureSize);
    }
    // Maximum and initial protection, then no sections and no flags. With no section records, the
    // command ends here.
    put32(out, 7), put32(out, 5), put32(out, 0), put32(out, 0);
    // Counted from the slice's own start, not the fat file's. The 64-bit slice gives 32 + 88 +
    // 52,428,800 = 52,428,920, just past the code.
    const std::uint32_t dataoff = headerSize + sizeofcmds + static_cast<std::uint32_t>(code);
    put32(out, 29), put32(out, 16), put32(out, dataoff), put32(out, signatureSize);
    // The pattern covers code and signature in one run, so the slice ends exactly at dataoff +
    // signatureSize. The bytes start 7, 138, 13.
    for (std::size_t i = 0; i < code + signatureSize; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 131 + 7));
    return out;
}

// The fat header and its records are big-endian, unlike the slices, which stay in host order. The
// swap assumes a little-endian host.
std::uint32_t be(std::uint32_t v) {
    return __builtin_bswap32(v);
}

fs::path writeFatImage(const fs::path& dir) {
    const std::size_t half = 50 * 1024 * 1024;
    const auto a = slice(true, 12 | 0x01000000, 0, half);
    const auto b = slice(false, 12, 12, half);
    const fs::path path = dir / "fat";
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t header[2] = {be(0xCAFEBABE), be(2)};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    const std::uint32_t offsetA = 0x4000;
    // Rounds the first slice up to 16 KiB: 52,433,016 bytes become 52,445,184, so the second
    // starts at 52,461,568. That agrees with the alignment exponent 14 in the records, as 2^14 is
    // 16,384.
    const std::uint32_t offsetB = offsetA + ((static_cast<std::uint32_t>(a.size()) + 0x3FFF) & ~0x3FFFu);
    // Five words a slice: CPU type, subtype, offset, size and alignment exponent. The types must
    // repeat those given to slice() above.
    const std::uint32_t records[10] = {be(12 | 0x01000000),
                                       0,
                                       be(offsetA),
                                       be(static_cast<std::uint32_t>(a.size())),
                                       be(14),
                                       be(12),
                                       be(12),
                                       be(offsetB),
                                       be(static_cast<std::uint32_t>(b.size())),
                                       be(14)};
    out.write(reinterpret_cast<const char*>(records), 2 * 20);
    // The records end at byte 48. Seeking past the end leaves a gap that reads as zeros up to the
    // slice.
    out.seekp(offsetA);
    out.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    out.seekp(offsetB);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

// OpenSSL over the same file, read through the same 64 KiB reads.
svxbench::Round opensslFile(const EVP_MD* md, const fs::path& file) {
    // Captures by value, because the returned closure runs after this function's arguments are
    // gone.
    return [md, file]() -> std::optional<double> {
        const double start = svxbench::now();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, md, nullptr);
        std::vector<std::uint8_t> buffer(65536);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
        std::uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // The digest itself is dropped; it is computed so that the timing includes the finishing
        // step.
        EVP_DigestFinal_ex(context, out, &size);
        EVP_MD_CTX_free(context);
        ::close(fd);
        return svxbench::now() - start;
    };
}

fs::path makeTree(const fs::path& dir) {
    const fs::path tree = dir / "tree";
    for (int d = 0; d < 50; ++d) {
        const fs::path sub = tree / std::to_string(d);
        fs::create_directories(sub);
        for (int f = 0; f < 1000; ++f)
            std::ofstream(sub / std::to_string(f)) << "x";
    }
    return tree;
}

}  // namespace

int main() {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/installhelper-bench.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    const fs::path image = writeFatImage(dir);
    svxbench::run({"file digest (SHA-256) of a 100 MiB fat image", "OpenSSL SHA-256 of the file",
                   [image]() -> std::optional<double> {
                       const double start = svxbench::now();
                       if (!ih::PqiCreateSHA256Digest(image))
                           return std::nullopt;
                       return svxbench::now() - start;
                   },
                   opensslFile(EVP_sha256(), image)});
    svxbench::run({"signature-agnostic hash (SHA-1) of a 100 MiB fat image", "OpenSSL SHA-1 of the file",
                   [image]() -> std::optional<double> {
                       const double start = svxbench::now();
                       ih::PqiSignatureAgnosticHasher hasher(image, std::nullopt);
                       // Two hashes are expected, one for each slice, so a run that missed a slice
                       // yields no time.
                       if (!hasher.performHash().ok() || hasher.hashes().size() != 2)
                           return std::nullopt;
                       return svxbench::now() - start;
                   },
                   opensslFile(EVP_sha1(), image)});
    const fs::path tree = makeTree(dir);
    // Run through std::system, so the reference's time includes starting a shell and du as well as
    // the walk.
    const std::string du = "du -s -B1 '" + tree.string() + "' >/dev/null";
    svxbench::run({"disk usage of 50k files", "du -s -B1",
                   [tree]() -> std::optional<double> {
                       const double start = svxbench::now();
                       // The tree holds 50,000 non-empty files, so a result of zero is taken as a
                       // failure.
                       if (ih::PqiFileManager::defaultManager().diskUsageForURL(tree) == 0)
                           return std::nullopt;
                       return svxbench::now() - start;
                   },
                   [du]() -> std::optional<double> {
                       const double start = svxbench::now();
                       if (std::system(du.c_str()) != 0)
                           return std::nullopt;
                       return svxbench::now() - start;
                   }});
    // Comes after the last run, since the closures above read the image and the tree from this
    // directory.
    fs::remove_all(dir);
    return 0;
}
