#include "platform/tessivar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// One DER SEQUENCE of definite length that fills the bytes exactly.
bool isOneDERSequence(const Value::Data& der) {
    if (der.size() < 2 || der[0] != 0x30)
        return false;
    std::size_t length = der[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 4 || der.size() < 2 + count)
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | der[2 + i];
        header += count;
    }
    return length == der.size() - header;
}

}  // namespace

std::filesystem::path TessivarPCRTPath() {
    auto path = Roots::devicePath("/etc/sorvex/pcrt.der");
    return path ? *path : std::filesystem::path();
}

int TessivarCopyPCRT(std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return EINVAL;
    *out = nullptr;
    *out_len = 0;
    auto der = files::readRootOwnedFile(TessivarPCRTPath(), kTessivarMaxCertificateSize);
    if (!der) {
        const int code = static_cast<int>(der.error().code());
        if (code != ENOENT)
            SVX_LOG_ERROR("Tessivar", "Ignoring the device certificate: %@",
                          der.error().localizedDescription());
        return code != 0 ? code : EIO;
    }
    if (!isOneDERSequence(*der)) {
        SVX_LOG_ERROR("Tessivar", "Ignoring the device certificate %s: not one DER item",
                      TessivarPCRTPath().string());
        return EINVAL;
    }
    auto* copy = static_cast<std::uint8_t*>(std::malloc(der->size()));
    if (copy == nullptr)
        return ENOMEM;
    std::memcpy(copy, der->data(), der->size());
    *out = copy;
    *out_len = der->size();
    return 0;
}

void TessivarFreeBuffer(std::uint8_t* buffer) {
    std::free(buffer);
}

}  // namespace svx::platform
