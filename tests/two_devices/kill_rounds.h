// What every round of the kill rounds needs, whatever it sends: the seed of the run (printed by the
// caller; SVX_TWO_DEVICES_SEED replays it) and the check that a killed daemon left no store damaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace svx::testing {

// The seed of this run: SVX_TWO_DEVICES_SEED when set, else a random one.
std::uint32_t seedOfRun();
// The SQLite files under `root`, found by their header.
std::vector<std::filesystem::path> storeFiles(const std::filesystem::path& root);
// Every SQLite file under `root` opens and passes its integrity check: what failed, or empty.
std::string damagedStores(const std::filesystem::path& root);

}  // namespace svx::testing
