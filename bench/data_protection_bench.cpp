// Command 21's change of a data container of 10,000 files (100 directories of 100 files under
// "Documents") to class 1, which sets every directory and file, beside an nftw(3) loop that sets
// the same attribute on the same tree, physically and on one device. Before each round every class
// is cleared, so both sides change every item. The attribute is a trusted. one: root only.
#include <fcntl.h>
#include <ftw.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "comparison.h"
#include "containers/core/errors.h"
#include "containers/test_environment.h"

namespace {

namespace fs = std::filesystem;
using svx::containers::KqmTestInstances;

constexpr const char* kWhat = "command 21 change of a 10,000-file container to class 1";
constexpr const char* kReference = "nftw loop setting the attribute";
constexpr const char* kAttribute = "trusted.svx.protection-class";
constexpr int kDirectories = 100;
constexpr int kFiles = 100;
constexpr int kItems = kDirectories * (kFiles + 1);

// Removes every class of the tree, so that the next round sets them all again.
int clearClass(const char* path, const struct stat*, int, struct FTW*) {
    (void)::lremovexattr(path, kAttribute);
    return 0;
}

int setClassOne(const char* path, const struct stat*, int type, struct FTW*) {
    if (type != FTW_F && type != FTW_DP) {
        return 0;
    }
    const unsigned char value[4] = {1, 0, 0, 0};
    return ::lsetxattr(path, kAttribute, value, sizeof value, 0) == 0 ? 0 : -1;
}

struct Container {
    svx::platform::ScopedTestRoot root;
    KqmTestInstances instances;
    std::shared_ptr<svx::containers::KqmMetadata> record;

    bool make() {
        std::uint64_t code = svx::containers::kKqmSuccess;
        record = instances.ownConnection.createOrLookupContainerForUser(
            svx::containers::kKqmMobileUserId, std::string("com.example.bench"), true,
            svx::containers::kKqmContainerClassApplicationData, false, true, &code);
        if (!record) {
            return false;
        }
        for (int d = 0; d < kDirectories; ++d) {
            const fs::path dir = record->url() / "Documents" / ("d" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < kFiles; ++f) {
                std::ofstream(dir / ("f" + std::to_string(f))) << "x";
            }
        }
        return true;
    }
    // Every class gone, and none recorded for the container.
    void reset() {
        ::nftw(record->url().c_str(), clearClass, 64, FTW_PHYS | FTW_MOUNT);
        record->setInfo(std::nullopt);
    }
    std::optional<double> change() {
        reset();
        std::uint64_t result = 0;
        const double start = svxbench::now();
        instances.dataProtectionManager.setDataProtectionOnDataContainerForUser(
            svx::containers::kKqmMobileUserId, std::string("com.example.bench"),
            svx::containers::kKqmContainerClassApplicationData, 1, false, false,
            [&result](std::uint64_t code) { result = code; });
        const double seconds = svxbench::now() - start;
        if (result != svx::containers::kKqmSuccess) {
            std::fprintf(stderr, "the change failed with %llu\n", static_cast<unsigned long long>(result));
            return std::nullopt;
        }
        return seconds / kItems;
    }
    std::optional<double> reference() {
        reset();
        const double start = svxbench::now();
        if (::nftw((record->url() / "Documents").c_str(), setClassOne, 64,
                   FTW_PHYS | FTW_MOUNT | FTW_DEPTH) != 0) {
            std::perror("nftw");
            return std::nullopt;
        }
        return (svxbench::now() - start) / kItems;
    }
};

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "protection classes are trusted. attributes: the change is skipped\n");
        svxbench::printRow(kWhat, "-", kReference, "skipped", "-");
        return 0;
    }
    Container container;
    if (!container.make()) {
        svxbench::printRow(kWhat, "-", kReference, "failed", "-");
        return 1;
    }
    svxbench::run(
        {kWhat, kReference, [&] { return container.change(); }, [&] { return container.reference(); }});
    return 0;
}
