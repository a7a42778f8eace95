// What every round of the kill rounds needs, whatever it sends: the seed of the run (printed by the
// caller; SVX_TWO_DEVICES_SEED replays it) and the check that a killed daemon left no store damaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace svx::testing {

// The seed of this run: SVX_TWO_DEVICES_SEED when set, else a random one.
std::uint32_t seedOfRun();
// Every SQLite file under `root` opens and passes its integrity check: what failed, or empty.
std::string damagedStores(const std::filesystem::path& root);

}  // namespace svx::testing
