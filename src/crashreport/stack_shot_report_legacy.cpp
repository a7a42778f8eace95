// The legacy layout: a sequence of records, each starting with its magic.
#include <optional>

#include "crashreport/stack_shot_report.h"
#include "crashreport/stackshot_fields.h"
#include "platform/format.h"
#include "platform/kernel_diagnostics.h"

namespace svx::crashreport {

using platform::Value;

namespace {

constexpr std::uint32_t kTaskMagic = 0xDECAFBAD;
constexpr std::uint32_t kThreadMagic = 0xFEEDFACE;
constexpr std::size_t kMemoryRecordSize = 61;
// The fixed part of a task record; the load infos and then the donating pids follow it directly.
constexpr std::size_t kTaskRecordSize = 293;
// The fixed part of a thread record; the kernel frames and then the user frames follow it.
constexpr std::size_t kThreadRecordSize = 316;
// The name fills offsets 100 to 116 of a task record; the next field read starts at 117.
constexpr std::size_t kLegacyNameSize = 17;

// The caller makes sure that 16 bytes are left from `offset` on.
ImageUUID uuidAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    ImageUUID uuid{};
    std::memcpy(uuid.data(), bytes.data() + offset, uuid.size());
    return uuid;
}

// A task whose threads are still being collected. Thread records follow their task's record, so
// its section can be written only once the next task or the end of the buffer is reached.
struct PendingTask {
    std::int32_t pid = 0;
    Value::Dict task;
    Value::Dict threads;
    // Both sums start from the task record's own times and grow with each thread, in raw clock
    // units; they are turned into seconds once, at the end.
    std::uint64_t userSum = 0;
    std::uint64_t systemSum = 0;
};

}  // namespace

// Walks the buffer record by record. Each turn first works out the record's full length from its
// magic and counts and checks that it fits in what is left; only then are fields read at fixed
// offsets. Task records open a pending task, thread records add to it, and finishTask writes it
// out. Damage ends the walk with a note, but tasks decoded before it are still reported.
void StackShotReport::decodeTraceWithBlock(const SectionWriter& block, const Value* tuning,
                                           BinaryImageCatalog& catalog) {
    if (!m_ss_trace_buffer || m_ss_trace_length == 0) {
        return;
    }
    const std::span<const std::uint8_t> buffer(m_ss_trace_buffer, m_ss_trace_length);
    if (isInternalInstall()) {
        block(Value::Dict{{"bootArgs", bootArgs().value_or("<none>")}});
    }
    const std::uint32_t pageSize = platform::KernelDiagnostics::pageSize();
    const auto timebase = platform::KernelDiagnostics::timebase();
    auto seconds = [&](std::uint64_t t) { return absoluteToSeconds(t, timebase.numer, timebase.denom); };

    // Images of the task being decoded, sorted by address; wait events, continuations and frames
    // of its threads are looked up against them.
    BinaryImageList images;
    std::optional<PendingTask> pending;
    // Lets a second memory record pass without opening the group again, and has the closing marker
    // written only if the group was opened.
    bool processByPidOpen = false;
    int truncatedThreads = 0;
    // Does nothing without a pending task, so it can be called before each new task and once more
    // at the end.
    auto finishTask = [&] {
        if (!pending) {
            return;
        }
        // Has to come before the next line, which moves the threads away.
        resampleTruncatedBacktracesForTask(pending->pid, pending->threads, catalog, images);
        pending->task["threadById"] = std::move(pending->threads);
        pending->task["userTimeTask"] = seconds(pending->userSum);
        pending->task["systemTimeTask"] = seconds(pending->systemSum);
        const bool highlighted = pending->pid == m_pid || isFrontmost(pending->pid);
        block(Value::Dict{{platform::format("%d", pending->pid), std::move(pending->task)},
                          {"3043", highlighted ? 1 : 0}});
        pending.reset();
    };

    std::size_t pos = 0;
    while (pos < buffer.size()) {
        const std::size_t left = buffer.size() - pos;
        // Fewer than four bytes cannot hold a magic.
        if (left < 4) {
            notes().push_back(
                platform::format("snapshot buffer ends early (record past the end at offset %zu)", pos));
            break;
        }
        const std::span<const std::uint8_t> r = buffer.subspan(pos);
        const auto magic = fieldAt<std::uint32_t>(r, 0);
        std::size_t length = 0;
        if (magic == kLegacyStackshotMagic) {
            length = kMemoryRecordSize;
        } else if (magic == kTaskMagic && left >= kTaskRecordSize) {
            // A load info is an address of 4 or 8 bytes and a 16-byte UUID. With three 64-bit load
            // infos and two donating pids the record takes 293 + 72 + 8 = 373 bytes. The sum is
            // made in 64 bits, so large counts from a damaged record cannot wrap to a small
            // length; they fail the test against `left` instead.
            const std::uint64_t loadInfoSize = (fieldAt<std::uint32_t>(r, 80) & 1) ? 24 : 20;
            length = static_cast<std::size_t>(
                std::min<std::uint64_t>(kTaskRecordSize + fieldAt<std::uint32_t>(r, 56) * loadInfoSize +
                                            4ull * fieldAt<std::uint32_t>(r, 289),
                                        SIZE_MAX / 2));
        } else if (magic == kThreadMagic && left >= kThreadRecordSize) {
            // Bit 1 tells the width of the kernel frames and bit 0 that of the user frames. Ten
            // 64-bit kernel frames and five 32-bit user frames give 316 + 160 + 40 = 516 bytes.
            const std::uint8_t flags = r[68];
            const std::uint64_t kernelSize = (flags & 2) ? 16 : 8;
            const std::uint64_t userSize = (flags & 1) ? 16 : 8;
            length = static_cast<std::size_t>(
                std::min<std::uint64_t>(kThreadRecordSize + fieldAt<std::uint32_t>(r, 4) * kernelSize +
                                            fieldAt<std::uint32_t>(r, 8) * userSize,
                                        SIZE_MAX / 2));
        } else if (magic == kTaskMagic || magic == kThreadMagic) {
            // The magic is known, but the fixed part is cut off. Its full size exceeds `left`, so
            // the check below reports an early end and not an unknown magic.
            length = magic == kTaskMagic ? kTaskRecordSize : kThreadRecordSize;
        } else {
            // Without a known length the start of the next record cannot be found, so the walk
            // stops here.
            notes().push_back(
                platform::format("non-parseable snapshot buffer: unrecognized magic value %#x", magic));
            break;
        }
        if (length > left) {
            notes().push_back(
                platform::format("snapshot buffer ends early (record past the end at offset %zu)", pos));
            break;
        }
        const std::span<const std::uint8_t> record = r.first(length);
        // Advanced before the record is handled, because the branch for a task that is not kept
        // jumps straight to the next turn.
        pos += length;

        if (magic == kLegacyStackshotMagic) {
            block(memoryStatusSection(record, m_jetsamLevel, pageSize));
            if (!processByPidOpen) {
                block(Value::Dict{{"processByPid", 3041}});
                processByPidOpen = true;
            }
        } else if (magic == kTaskMagic) {
            // The previous task must be written before its image list is replaced. This also runs
            // when the new task is not kept, so the threads of that one find no pending task and
            // are skipped, not added to the wrong process.
            finishTask();
            const auto pid = fieldAt<std::int32_t>(record, 4);
            const bool kept = processKept(pid, tuning);
            const std::uint32_t flags = fieldAt<std::uint32_t>(record, 80);
            const std::uint32_t loadInfos = fieldAt<std::uint32_t>(record, 56);
            const std::uint32_t donating = fieldAt<std::uint32_t>(record, 289);
            const std::size_t loadInfoSize = (flags & 1) ? 24 : 20;
            // The kernel's images are read even when the kernel task itself is filtered out, since
            // the catalog takes them for the whole report.
            if (kept || pid == 0) {
                images.clear();
                for (std::uint32_t i = 0; i < loadInfos; ++i) {
                    const std::size_t at = kTaskRecordSize + i * loadInfoSize;
                    const std::uint64_t address =
                        (flags & 1) ? fieldAt<std::uint64_t>(record, at) : fieldAt<std::uint32_t>(record, at);
                    // The UUID is the last 16 bytes of the entry, at offset 4 or 8. The record has
                    // no image size, so 0 is passed and the sorting step below infers sizes from
                    // the addresses.
                    addImage(images, uuidAt(record, at + loadInfoSize - 16), address, 0);
                }
                sortByAddressAndSetInferredSizes(images);
                // The kernel's list moves to the catalog and is not also searched as a task's own
                // images.
                if (pid == 0) {
                    catalog.setKernelImages(images);
                    images.clear();
                }
            }
            if (!kept) {
                continue;
            }
            PendingTask task;
            task.pid = pid;
            auto& t = task.task;
            t["pid"] = pid;
            t["procname"] = fieldText(record.subspan(100, kLegacyNameSize)).value_or("");
            t["pageFaults"] = fieldAt<std::int32_t>(record, 68);
            t["pageIns"] = fieldAt<std::int32_t>(record, 72);
            t["copyOnWriteFaults"] = fieldAt<std::int32_t>(record, 76);
            t["timesThrottled"] = Value(fieldAt<std::uint32_t>(record, 117));
            t["timesDidThrottle"] = Value(fieldAt<std::uint32_t>(record, 121));
            if (const auto suspend = fieldAt<std::int32_t>(record, 60)) {
                t["suspendCount"] = suspend;
            }
            if (flags & 0x20) {
                t["frozen"] = 1;
            }
            if (const auto pages = fieldAt<std::int32_t>(record, 64)) {
                // Widened before multiplying: 2,000,000 pages of 4096 bytes are 8,192,000,000,
                // more than 32 bits hold.
                t["residentMemoryBytes"] = Value(static_cast<long long>(pages) * pageSize);
            }
            if (isFrontmost(pid)) {
                t["frontmost"] = 1;
            }
            if (donating) {
                Value::Array pids;
                // The pids start after the last load info; with three of 24 bytes that is 293 + 72
                // = 365.
                const std::size_t at = kTaskRecordSize + loadInfos * loadInfoSize;
                for (std::uint32_t i = 0; i < donating; ++i) {
                    pids.emplace_back(fieldAt<std::int32_t>(record, at + 4 * i));
                }
                t["donatingPids"] = pids;
            }
            // Set before this task's thread records arrive, as their addresses are looked up in
            // the same catalog.
            catalog.targetSharedCache(uuidAt(record, 32), fieldAt<std::uint64_t>(record, 48));
            task.userSum = fieldAt<std::uint64_t>(record, 16);
            task.systemSum = fieldAt<std::uint64_t>(record, 24);
            pending = std::move(task);
        } else if (pending) {
            const std::uint32_t kernelFrames = fieldAt<std::uint32_t>(record, 4);
            const std::uint32_t userFrames = fieldAt<std::uint32_t>(record, 8);
            const std::uint8_t flags = record[68];
            Value::Dict t;
            const auto id = fieldAt<std::uint64_t>(record, 28);
            t["id"] = Value(static_cast<unsigned long long>(id));
            t["state"] = threadStateNames(fieldAt<std::uint32_t>(record, 52));
            // Zero means there is no wait event, so the key is left out; the continuation below is
            // treated alike.
            if (const auto wait = fieldAt<std::uint64_t>(record, 12)) {
                t["waitEvent"] = catalog.searchFrame(wait, images);
            }
            t["schedPriority"] = fieldAt<std::int32_t>(record, 60);
            t["basePriority"] = fieldAt<std::int32_t>(record, 56);
            if (record[70]) {
                t["qosRequested"] = qosName(record[70]);
            }
            if (record[71]) {
                t["qosOverride"] = qosName(record[71]);
            }
            if (record[69]) {
                t["qosEffective"] = qosName(record[69]);
            }
            if (const auto sched = fieldAt<std::uint32_t>(record, 64)) {
                t["schedFlags"] = schedFlagNames(sched);
            }
            if (const auto continuation = fieldAt<std::uint64_t>(record, 20)) {
                t["continuation"] = catalog.searchFrame(continuation, images);
            }
            // The frames that are present are still decoded; the notice marks the thread, and the
            // count feeds a single note at the end.
            if (flags & 0x80) {
                t["notice"] = kTruncatedBacktraceNotice;
                ++truncatedThreads;
            }
            const auto user = fieldAt<std::uint64_t>(record, 36);
            const auto system = fieldAt<std::uint64_t>(record, 44);
            pending->userSum += user;
            pending->systemSum += system;
            t["userTime"] = seconds(user);
            t["systemTime"] = seconds(system);
            // Runs on from the kernel loop into the user loop, so the two must keep this order.
            // Just the address at the start of each frame is read; the rest of its 8 or 16 bytes
            // is stepped over.
            std::size_t at = kThreadRecordSize;
            const std::size_t kernelSize = (flags & 2) ? 16 : 8;
            const std::size_t userSize = (flags & 1) ? 16 : 8;
            Value::Array kernel;
            for (std::uint32_t i = 0; i < kernelFrames; ++i, at += kernelSize) {
                const std::uint64_t address =
                    (flags & 2) ? fieldAt<std::uint64_t>(record, at) : fieldAt<std::uint32_t>(record, at);
                kernel.push_back(catalog.searchFrame(address, images));
            }
            Value::Array user_;
            for (std::uint32_t i = 0; i < userFrames; ++i, at += userSize) {
                const std::uint64_t address =
                    (flags & 1) ? fieldAt<std::uint64_t>(record, at) : fieldAt<std::uint32_t>(record, at);
                // Zero addresses are left out of the user stack, while the kernel loop above keeps
                // them.
                if (address != 0) {
                    user_.push_back(catalog.searchFrame(address, images));
                }
            }
            t["kernelFrames"] = std::move(kernel);
            t["userFrames"] = std::move(user_);
            // Keyed by the id as text; a later record with the same id in this task replaces the
            // earlier one, though the times of both are in the sums.
            pending->threads[platform::format("%llu", static_cast<unsigned long long>(id))] = std::move(t);
        }
    }
    // The last task has no task record after it to trigger this, and a walk that stopped early may
    // have left one pending too.
    finishTask();
    if (processByPidOpen) {
        block(Value::Dict{{"", 3040}});
    }
    if (truncatedThreads) {
        notes().push_back(platform::format("%d thread(s) had unmapped pages causing truncated backtrace(s)",
                                           truncatedThreads));
    }
}

}  // namespace svx::crashreport
