// Reading the sensor processor's full history ring (64 KiB of 64-byte records, each a 40-byte
// history record) beside memcpy of the ring's bytes: the reader checks every header field and
// record length and copies each payload out, the reference only moves the bytes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "comparison.h"
#include "plugins/hardware/spu_data_queue_accessor.h"

namespace {

using svx::hardware::DataQueue;
using svx::hardware::SPUDataQueue;
using svx::hardware::SPUDataQueueAccessor;

constexpr std::uint32_t kAreaSize = 64 * 1024;
constexpr std::size_t kPayload = 40;
constexpr int kBatch = 200;

struct Sink {
    std::uint8_t* at;
};

void copyOut(void* reference, std::uint32_t, const std::uint8_t* payload, std::uint32_t length,
             std::uint32_t) {
    auto* sink = static_cast<Sink*>(reference);
    std::memcpy(sink->at, payload, length);
    sink->at += length;
}

// A ring filled until the writer finds it full, with the head at 0.
std::vector<std::uint8_t> fullRing() {
    std::vector<std::uint8_t> region(DataQueue::kHeaderSize + kAreaSize, 0);
    std::memcpy(region.data(), &kAreaSize, 4);
    SPUDataQueueAccessor writer(region.data(), region.size());
    std::uint8_t payload[kPayload] = {};
    payload[4] = 196;
    const SPUDataQueue::Piece piece{payload, sizeof payload};
    while (writer.enqueue(1, 2, &piece, 1)) {
    }
    return region;
}

}  // namespace

int main() {
    std::vector<std::uint8_t> ring = fullRing();
    const std::vector<std::uint8_t> pristine = ring;
    std::vector<std::uint8_t> out(kAreaSize);
    svxbench::Comparison c{
        "history ring dequeueAll, full 64 KiB ring",
        "memcpy of its bytes",
        [&]() -> std::optional<double> {
            double total = 0;
            for (int i = 0; i < kBatch; ++i) {
                std::memcpy(ring.data() + DataQueue::kHeadOffset, pristine.data() + DataQueue::kHeadOffset,
                            4);
                Sink sink{out.data()};
                const double start = svxbench::now();
                SPUDataQueueAccessor reader(ring.data(), ring.size());
                reader.dequeueAll(&copyOut, &sink);
                total += svxbench::now() - start;
                if (sink.at == out.data())
                    return std::nullopt;
            }
            return total / kBatch;
        },
        [&]() -> std::optional<double> {
            double total = 0;
            for (int i = 0; i < kBatch; ++i) {
                std::memcpy(ring.data() + DataQueue::kHeadOffset, pristine.data() + DataQueue::kHeadOffset,
                            4);
                const double start = svxbench::now();
                std::memcpy(out.data(), ring.data() + DataQueue::kHeaderSize, kAreaSize);
                total += svxbench::now() - start;
            }
            return total / kBatch;
        },
    };
    svxbench::run(c);
    return 0;
}
