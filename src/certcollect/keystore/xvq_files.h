// Files of the key store's client (restore bags and the like). A save survives a crash: written
// to a temporary name beside the file, synced, renamed over it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::certcollect {

// 1 on success, 0 on failure (logged). The file is 0600; a symbolic link at the path is not
// followed but replaced.
int _xvq_save_file(const char* path, const std::uint8_t* bytes, std::size_t len);
// 1 with the whole file in a new std::malloc'd buffer, or 0.
int _xvq_load_file(const char* path, std::uint8_t** out, std::size_t* out_len);

}  // namespace svx::certcollect
