// A data container's creation by the container manager (create-or-look-up with creation, in
// process, on a root of its own) beside the system calls of the same work made from C: the
// directory and its subdirectories with their modes and owners, the metadata file written,
// synced and renamed into place, the staging directory renamed into the class directory.
// Each creation is of a new identifier; both sides write to the same file system, into class
// directories that grow alike. The container manager marks its directories with trusted
// attributes, which only root may set: without root the row says "skipped".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "comparison.h"
#include "container_creation_syscalls.h"
#include "containers/test_environment.h"
#include "platform/device_users.h"

namespace {

namespace fs = std::filesystem;
using svx::containers::KqmClientConnection;
using svx::containers::KqmMetadata;

constexpr int kCreationsPerRound = 200;
constexpr std::uint32_t kUser = svx::platform::DeviceUsers::kMobileId;
constexpr svx::containers::KqmContainerClass kDataClass = 2;

class Ours {
  public:
    // A failed creation sends its staging directory to death row, emptied on a queue of its own.
    ~Ours() {
        m_instances.environment.deathrowQueue->sync([] {});
    }

    // The metadata file of a first container (its bytes are what the reference writes), or
    // nothing when the creation failed.
    std::optional<std::vector<char>> warmUp() {
        auto record = create();
        if (!record)
            return std::nullopt;
        std::ifstream in(KqmMetadata::metadataFileURL(record->url()), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    std::optional<double> round() {
        const double start = svxbench::now();
        for (int i = 0; i < kCreationsPerRound; ++i)
            if (!create())
                return std::nullopt;
        return (svxbench::now() - start) / kCreationsPerRound;
    }

  private:
    std::shared_ptr<KqmMetadata> create() {
        std::uint64_t error = 1;
        auto record = m_connection.createOrLookupContainerForUser(
            kUser, "com.example.bench." + std::to_string(m_next++), true, kDataClass, false, true, &error);
        if (!record || record->existed()) {
            std::fprintf(stderr, "creation failed: %llu\n", static_cast<unsigned long long>(error));
            return nullptr;
        }
        return record;
    }

    svx::containers::KqmTestInstances m_instances;
    KqmClientConnection m_connection{m_instances.environment, std::string("com.example.bench"), 0, true,
                                     std::nullopt};
    int m_next = 0;
};

class Reference {
  public:
    Reference(const fs::path& root, std::vector<char> metadata)
        : m_staging(root / "reference/Staging"),
          m_live(root / "reference/Application"),
          m_metadata(std::move(metadata)) {
        fs::create_directories(m_staging);
        fs::create_directories(m_live);
        const auto& users = svx::platform::DeviceUsers::shared();
        m_uid = users.hostUid(kUser).value_or(0);
        m_gid = users.hostGid(kUser).value_or(0);
    }

    std::optional<double> round() {
        const double start = svxbench::now();
        for (int i = 0; i < kCreationsPerRound; ++i) {
            // A name as long as a UUID's string.
            char name[40];
            std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d", m_next++);
            const std::string staging = (m_staging / name).native(), live = (m_live / name).native();
            if (int failed = svx_bench_create_container(staging.c_str(), live.c_str(), m_uid, m_gid,
                                                        m_metadata.data(), m_metadata.size());
                failed != 0) {
                std::fprintf(stderr, "the reference's creation failed: %s\n", std::strerror(failed));
                return std::nullopt;
            }
        }
        return (svxbench::now() - start) / kCreationsPerRound;
    }

  private:
    fs::path m_staging, m_live;
    std::vector<char> m_metadata;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_next = 0;
};

}  // namespace

int main() {
    constexpr const char* kWhat = "data container creation (create-or-look-up, in process)";
    constexpr const char* kReference = "its system calls in a C loop";
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the container manager's attributes need root: the creation is skipped\n");
        svxbench::printRow(kWhat, "-", kReference, "skipped", "-");
        return 0;
    }
    svx::platform::ScopedTestRoot root;
    Ours ours;
    const std::optional<std::vector<char>> metadata = ours.warmUp();
    if (!metadata) {
        svxbench::printRow(kWhat, "-", kReference, "failed", "-");
        return 1;
    }
    Reference reference(root.path(), *metadata);
    svxbench::run({kWhat, kReference, [&] { return ours.round(); }, [&] { return reference.round(); }});
    return 0;
}
