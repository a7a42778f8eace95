// The device certificate (PCRT) of the collection library. Linux has no such library: the
// certificate is the DER file TessivarPCRTPath() under the root, trusted only when it is a regular
// file of root's that nobody else can write, holding one DER SEQUENCE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace svx::platform {

inline constexpr std::size_t kTessivarMaxCertificateSize = 64 * 1024;

// 0 and a buffer the caller frees with TessivarFreeBuffer, or an errno-style status: ENOENT
// without a certificate, EACCES for one that cannot be trusted, EINVAL when it is no DER item.
int TessivarCopyPCRT(std::uint8_t** out, std::size_t* out_len);
void TessivarFreeBuffer(std::uint8_t* buffer);
// $SORVEX_ROOT/etc/sorvex/pcrt.der
std::filesystem::path TessivarPCRTPath();

}  // namespace svx::platform
