// Five 4 MiB chunked stackshots made into saved reports, beside a bare walk of their items (each
// item's header and each array element read once). A report builds a map per process and thread
// and serialises it; the walk builds nothing.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "comparison.h"
#include "crashreport/stack_shot_report.h"
#include "platform/crash_report.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace {

using svx::platform::Value;

constexpr std::size_t kStackshots = 5;
// A lower limit, since tasks are added whole. One task takes 9228 bytes, so a buffer ends with 455
// tasks and 4,198,812 bytes.
constexpr std::size_t kTargetSize = 4u << 20;
constexpr int kThreadsPerTask = 20;
constexpr int kFramesPerThread = 16;
constexpr int kImagesPerTask = 20;

// Appends the lowest byte first whatever the host: 0x903 becomes 03 09 00 00. bareWalk reads the
// fields back in host order, so the two agree on a little-endian machine.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes a 16-byte header (type, payload size, flags) and then the payload without padding. The
// size must be exact, because a reader finds the next item by adding it to the position.
void item(std::vector<std::uint8_t>& out, std::uint32_t type, const std::vector<std::uint8_t>& payload,
          std::uint64_t flags = 0) {
    put32(out, type);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    put64(out, flags);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> makeStackshot() {
    std::vector<std::uint8_t> out;
    item(out, 0x59A25807, {});
    std::vector<std::uint8_t> cache;
    put64(cache, 0x1000);
    // Grows the payload from 8 to 24 bytes; just the 16 new bytes get the fill value.
    cache.resize(24, 0x40);
    item(out, 0x908, cache);
    // Shared by tasks and threads, so no tag repeats within a buffer: the first task has 1, its
    // threads 2 to 21, and the second task 22.
    std::uint64_t tag = 1;
    for (std::int32_t pid = 1; out.size() < kTargetSize; ++pid) {
        const std::uint64_t taskTag = tag++;
        std::vector<std::uint8_t> type;
        put32(type, 0x903);
        // Items 0x13 and 0x14 with the same tag in their flags enclose what belongs together.
        // Thread pairs lie inside their task's pair, so each must be closed before the task is.
        item(out, 0x13, type, taskTag);
        std::vector<std::uint8_t> task(120, 0);
        std::memcpy(task.data() + 84, &pid, 4);
        // Copies the eight letters without a terminator; the zeroed bytes after them end the
        // string.
        std::memcpy(task.data() + 88, "BenchApp", 8);
        item(out, 0x905, task);
        std::vector<std::uint8_t> images;
        for (int i = 0; i < kImagesPerTask; ++i) {
            put64(images, 0x100000000ull + static_cast<std::uint64_t>(i) * 0x100000);
            // Each element is 24 bytes, an 8-byte address and 16 bytes filled with the index, so
            // the images of one task differ from each other.
            images.resize(images.size() + 16, static_cast<std::uint8_t>(i));
        }
        // The low half of the flags holds the element count and the high half the element type. A
        // reader gets the element size by division: 480 bytes over 20 images is 24.
        item(out, 0x11, images, (0x31ull << 32) | kImagesPerTask);
        for (int t = 0; t < kThreadsPerTask; ++t) {
            const std::uint64_t threadTag = tag++;
            std::vector<std::uint8_t> threadType;
            put32(threadType, 0x904);
            item(out, 0x13, threadType, threadTag);
            std::vector<std::uint8_t> thread(104, 0);
            // Unique across the buffer, as t stays below 1000: thread 3 of pid 2 gets 2003.
            const std::uint64_t id = static_cast<std::uint64_t>(pid) * 1000 + static_cast<std::uint64_t>(t);
            std::memcpy(thread.data(), &id, 8);
            thread[88] = 0x01;
            item(out, 0x906, thread);
            std::vector<std::uint8_t> frames;
            for (int f = 0; f < kFramesPerThread; ++f) {
                // The last frame is at 0x1000F00F0, below the second image's start at 0x100100000,
                // so every frame address lies in the first image's range.
                put64(frames, 0x100000000ull + static_cast<std::uint64_t>(f) * 0x10010);
                put64(frames, 0);
            }
            item(out, 0x11, frames, (0x90Dull << 32) | kFramesPerThread);
            item(out, 0x14, {}, threadTag);
        }
        item(out, 0x14, {}, taskTag);
    }
    item(out, 0xF19158ED, {});
    return out;
}

// What any reader of the layout must do at the least.
std::uint64_t bareWalk(const std::vector<std::uint8_t>& buffer) {
    std::uint64_t sum = 0;
    std::size_t pos = 0;
    // Each step moves on by at least the header's 16 bytes, so the walk ends even if the closing
    // item is absent.
    while (pos + 16 <= buffer.size()) {
        std::uint32_t type = 0, size = 0;
        std::uint64_t flags = 0;
        // memcpy because items are not aligned to 8 bytes: a 4-byte payload shifts all that
        // follows.
        std::memcpy(&type, &buffer[pos], 4);
        std::memcpy(&size, &buffer[pos + 4], 4);
        std::memcpy(&flags, &buffer[pos + 8], 8);
        if (type == 0x11) {
            const std::uint32_t count = static_cast<std::uint32_t>(flags);
            // The count is the low 32 bits of the flags; zero is caught before the division. A
            // frames item has 256 bytes and 16 elements, so the loop reads the first 8 of every 16
            // bytes.
            const std::size_t element = count ? size / count : 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint64_t word = 0;
                std::memcpy(&word, &buffer[pos + 16 + i * element], 8);
                sum += word;
            }
        }
        // Adding the type makes the result depend on items without an array as well.
        sum += type;
        pos += 16 + size;
        if (type == 0xF19158ED)
            break;
    }
    return sum;
}

}  // namespace

int main() {
    // Declared first, so it is destroyed after everything else in main.
    svx::platform::ScopedTestRoot root;
    const auto folder = svx::platform::Roots::devicePath(svx::platform::kOmbrelkLogsDevicePath).value();
    std::filesystem::create_directories(folder);
    std::vector<std::vector<std::uint8_t>> stackshots;
    // Built once before any timing, then read by both sides in each round.
    for (std::size_t i = 0; i < kStackshots; ++i)
        stackshots.push_back(makeStackshot());

    // Volatile, so the compiler has to store each sum and cannot drop the walk as unused.
    volatile std::uint64_t sink = 0;
    svxbench::run({"five 4 MiB stackshots to reports", "bare walk of their items",
                   [&]() -> std::optional<double> {
                       const double start = svxbench::now();
                       const std::int64_t code = 0xBADBAD;
                       for (std::size_t i = 0; i < stackshots.size(); ++i) {
                           svx::crashreport::StackShotReport report(std::string("BenchApp"), "bench",
                                                                    std::span(&code, 1));
                           report.useStackshotBuffer(stackshots[i].data(),
                                                     static_cast<std::uint32_t>(stackshots[i].size()),
                                                     std::nullopt, 0, 0, static_cast<std::uint32_t>(i));
                           // Writing the file is part of the measured time, and so is removing it
                           // below, which keeps reports from piling up over the rounds. A failed
                           // save gives the round no result.
                           auto saved = report.saveToDir();
                           if (!saved)
                               return std::nullopt;
                           std::filesystem::remove(*saved);
                       }
                       return svxbench::now() - start;
                   },
                   [&]() -> std::optional<double> {
                       const double start = svxbench::now();
                       for (const auto& buffer : stackshots)
                           sink = sink + bareWalk(buffer);
                       // Like the other side, this returns the time for all five buffers together,
                       // not for one.
                       return svxbench::now() - start;
                   }});
    return 0;
}
