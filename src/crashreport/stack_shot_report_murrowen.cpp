// The chunked (Murrowen) layout: a stream of typed items, containers for tasks and threads.
#include <optional>

#include "crashreport/stack_shot_report.h"
#include "crashreport/stackshot_fields.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx::crashreport {

using platform::Value;

namespace {

constexpr std::uint32_t kBufferEnd = 0xF19158ED;
// An item header is a 4-byte type, a 4-byte payload size and 8 bytes of flags. The size counts the
// payload alone, so the next item starts at 16 + size.
constexpr std::size_t kItemHeaderSize = 16;
// The process name takes whatever follows the pid at offset 84, so this offset is also the least
// size of a task snapshot. One of exactly 88 bytes has an empty name field.
constexpr std::size_t kTaskSnapshotNameOffset = 88;
// The last field read is the single byte at offset 102, hence 103 as the least size.
constexpr std::size_t kThreadSnapshotSize = 103;
// The last pair read by ioStats starts at 144 and takes 16 bytes, which makes 160.
constexpr std::size_t kIoStatsSize = 160;
constexpr std::size_t kMemoryStatsSize = 61;
constexpr std::size_t kCustomNameSize = 32;

// A shared cache as BinaryImageCatalog::targetSharedCache takes it. The walk keeps one for the
// whole buffer and one for the task being read.
struct CacheTarget {
    ImageUUID uuid{};
    std::uint64_t slide = 0;
};

// Copies without a bounds check: the caller must have made sure that the whole UUID lies within
// `bytes` from `offset` on.
ImageUUID uuidAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    ImageUUID uuid{};
    std::memcpy(uuid.data(), bytes.data() + offset, uuid.size());
    return uuid;
}

// Reads two neighbouring 64-bit fields, 16 bytes from `at`, and relies on the caller's size check.
Value pairOf(std::span<const std::uint8_t> p, std::size_t at) {
    return Value::Array{Value(fieldAt<std::uint64_t>(p, at)), Value(fieldAt<std::uint64_t>(p, at + 8))};
}

// Needs kIoStatsSize bytes, which the caller checks before the call.
Value ioStats(std::span<const std::uint8_t> p) {
    Value::Array priorities;
    // The two halves of a priority's pair are not neighbours: four first values lie at 32 to 63
    // and four second values at 64 to 95. Priority 1 thus pairs offset 40 with offset 72, and
    // pairOf cannot be used.
    for (std::size_t i = 0; i < 4; ++i) {
        priorities.push_back(Value::Array{Value(fieldAt<std::uint64_t>(p, 32 + 8 * i)),
                                          Value(fieldAt<std::uint64_t>(p, 64 + 8 * i))});
    }
    return Value::Dict{{"reads", pairOf(p, 0)},       {"writes", pairOf(p, 16)}, {"paging", pairOf(p, 96)},
                       {"nonpaging", pairOf(p, 112)}, {"data", pairOf(p, 128)},  {"metadata", pairOf(p, 144)},
                       {"priorities", priorities}};
}

}  // namespace

// Walks the items once, front to back, and hands sections to `block` as soon as they are complete,
// so a buffer that breaks off still yields the tasks closed before the break. What an item means
// depends on the containers open around it and on state left by earlier items. Null `tuning` is
// allowed here.
void StackShotReport::decodeMurrowenWithBlock(const SectionWriter& block, const Value* tuning,
                                              BinaryImageCatalog& catalog) {
    if (!m_ss_trace_buffer || m_ss_trace_length == 0) {
        return;
    }
    const std::span<const std::uint8_t> buffer(m_ss_trace_buffer, m_ss_trace_length);
    // The size test has to come first, because the magic number is read from the first four bytes.
    if (buffer.size() < 4 || fieldAt<std::uint32_t>(buffer, 0) != kMurrowenBufferBegin) {
        notes().push_back("non-parseable kc snapshot buffer");
        return;
    }
    // Without a tuning dictionary, or with a value that does not read as a boolean, the option
    // counts as off.
    auto tuningTrue = [&](const char* key) {
        return tuning && tuning->asDict() && (*tuning)[key].asBool().value_or(false);
    };

    DvkContainerStack stack;
    // The images of the task being read. Frame lookups use this list, so a task's image arrays
    // must come before its threads.
    BinaryImageList images;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timebase;
    std::uint32_t pageSize = 0;
    // Comes from an item outside any container and serves the tasks that bring no cache of their
    // own.
    std::optional<CacheTarget> globalCache;
    std::optional<CacheTarget> taskCache;
    // Both sums start from the task snapshot's own times and grow with each kept thread until the
    // task container ends.
    std::uint64_t userSum = 0;
    std::uint64_t systemSum = 0;
    // True between the section that opens the process list and the one that closes it.
    bool processByPidOpen = false;
    int threads = 0;
    int truncatedThreads = 0;
    // Until a timebase item is read the ratio is 1/1, so the raw count is taken as nanoseconds.
    auto seconds = [&](std::uint64_t t) {
        return timebase ? absoluteToSeconds(t, timebase->first, timebase->second)
                        : absoluteToSeconds(t, 1, 1);
    };
    // Called on both ways out of the walk. It sends the closing section only if the opening one
    // was sent, so the two come as a pair or not at all.
    auto closeProcesses = [&] {
        if (processByPidOpen) {
            block(Value::Dict{{"", 3040}});
            processByPidOpen = false;
        }
    };

    std::size_t pos = 0;
    // Why the walk stopped before the buffer's end item; empty while it goes on.
    std::string fault;
    auto stop = [&](const char* why) { fault = why; };

    // The loop ends through a fault or through the return in the buffer end item. Reaching the
    // last byte is not a regular end: without an end item the next header is reported as missing.
    while (fault.empty()) {
        // `pos` never exceeds the buffer size, since an item is passed only after its size was
        // checked, so this subtraction cannot wrap.
        if (buffer.size() - pos < kItemHeaderSize) {
            stop("item header past the end");
            break;
        }
        const auto type = fieldAt<std::uint32_t>(buffer, pos);
        const auto size = fieldAt<std::uint32_t>(buffer, pos + 4);
        const auto flags = fieldAt<std::uint64_t>(buffer, pos + 8);
        // Compares with the bytes left instead of adding the size to `pos`. With 100 bytes and an
        // item at 60, a payload of up to 24 fits and 25 stops the walk.
        if (size > buffer.size() - pos - kItemHeaderSize) {
            stop("item past the end");
            break;
        }
        // Handlers see just their item's payload, so their checks against `size` are enough to
        // keep reads out of the next item.
        const std::span<const std::uint8_t> p = buffer.subspan(pos + kItemHeaderSize, size);
        // `pos` moves on before the item is handled; the start is kept so that a fault can be
        // reported at the item that caused it.
        const std::size_t itemStart = pos;
        pos += kItemHeaderSize + size;
        // The innermost open container, or null outside any. It is fetched anew for each item
        // because begin and end items change the stack.
        DvkContainer* top = stack.top();

        switch (type) {
            // The begin item at offset 0 passes through the loop like any other, since the walk
            // starts there and not behind it.
            case kMurrowenBufferBegin:
            case 0x35:
            case 0x90F:
                break;
            case kBufferEnd:
                if (!stack.empty()) {
                    // The break leaves the switch only; the loop then ends because `fault` is set.
                    stop("containers left open");
                    break;
                }
                closeProcesses();
                if (truncatedThreads) {
                    notes().push_back(
                        platform::format("%d of %d threads had unmapped pages causing truncated backtraces",
                                         truncatedThreads, threads));
                }
                return;
            case 0x01:
            case 0x02:
            case 0x03: {
                // A custom field starts with a 32-byte name. A number must follow in full, while
                // text may be missing altogether, so 32 bytes are enough for type 0x01.
                const std::size_t need = type == 0x01   ? kCustomNameSize
                                         : type == 0x02 ? kCustomNameSize + 4
                                                        : kCustomNameSize + 8;
                if (size < need) {
                    stop("custom field too short");
                    break;
                }
                const auto name = fieldText(p.first(kCustomNameSize));
                // Stays a default Value when the text cannot be read; the field is still added.
                Value value;
                if (type == 0x01) {
                    if (auto text = fieldText(p.subspan(kCustomNameSize))) {
                        value = *text;
                    }
                } else if (type == 0x02) {
                    value = Value(fieldAt<std::uint32_t>(p, kCustomNameSize));
                } else {
                    value = Value(fieldAt<std::uint64_t>(p, kCustomNameSize));
                }
                addCustomField(name, value, stack);
                break;
            }
            case 0x13: {
                if (size < 4) {
                    stop("container begin too short");
                    break;
                }
                // The payload gives the container's type. The header's flags are its tag, which
                // the end item must repeat.
                auto container = std::make_unique<DvkContainer>(type, fieldAt<std::uint32_t>(p, 0), flags);
                // A cache named inside the previous task must not carry over; without one of its
                // own this task uses the global cache.
                if (container->type() == kMurrowenContainerTask) {
                    taskCache.reset();
                }
                // The threads of an omitted task are read but leave no trace, not even used images.
                if (container->type() == kMurrowenContainerThread && top && !top->data()) {
                    container->omit();
                }
                stack.push(std::move(container));
                break;
            }
            case 0x14: {
                auto container = stack.pop();
                if (!container) {
                    stop("container end without a container");
                    break;
                }
                // Nesting is checked by tag: an end item closes the innermost container and no
                // other.
                if (container->tag() != flags) {
                    stop("container end of another container");
                    break;
                }
                // The container has been popped, so the top is now the one around it.
                DvkContainer* parent = stack.top();
                if (container->type() == kMurrowenContainerThread) {
                    Value::Dict* thread = container->data();
                    // A thread gets its id from its snapshot. Without a snapshot, or in an omitted
                    // task, it is dropped here. Should two threads share an id, the later one
                    // replaces the earlier.
                    if (thread && parent && parent->data() && thread->count("id")) {
                        const auto id = (*thread)["id"].asUInt().value_or(0);
                        parent->threadsById()[platform::format("%llu", static_cast<unsigned long long>(id))] =
                            std::move(*thread);
                    }
                } else if (container->type() == kMurrowenContainerTask && container->data()) {
                    Value::Dict& task = *container->data();
                    // Threads gather in the container while the task is open and replace the empty
                    // dictionary set by the task snapshot only now.
                    task["threadById"] = std::move(container->threadsById());
                    // Has to run before the next task snapshot, which clears `images`.
                    resampleTruncatedBacktracesForTask(container->pid(), container->truncatedThreads(),
                                                       catalog, images);
                    task["userTimeTask"] = seconds(userSum);
                    task["systemTimeTask"] = seconds(systemSum);
                    // The list is opened by the first task that is really reported, so when the
                    // filter drops every process there is neither an opening nor a closing
                    // section.
                    if (!processByPidOpen) {
                        block(Value::Dict{{"processByPid", 3041}});
                        processByPidOpen = true;
                    }
                    const bool highlighted = container->pid() == m_pid || isFrontmost(container->pid());
                    block(Value::Dict{{platform::format("%d", container->pid()), task},
                                      {"3043", highlighted ? 1 : 0}});
                }
                break;
            }
            case 0x32:
                if (size < 8) {
                    stop("timebase too short");
                    break;
                }
                // Thread times are converted as soon as their snapshot is read, so this item
                // affects only the threads after it. Task totals are converted when the task ends.
                timebase = std::pair{fieldAt<std::uint32_t>(p, 0), fieldAt<std::uint32_t>(p, 4)};
                break;
            case 0x33:
                if (size < 8) {
                    stop("capture time too short");
                    break;
                }
                m_capture_absoluteTime = fieldAt<std::uint64_t>(p, 0);
                break;
            case 0x901:
                // Tested before the size and the place, so with the option off even a malformed
                // item is passed over.
                if (!tuningTrue("ioStats")) {
                    break;
                }
                if (!top || size < kIoStatsSize) {
                    stop("I/O statistics outside a container or too short");
                    break;
                }
                if (Value::Dict* data = top->data()) {
                    (*data)["ioStats"] = ioStats(p);
                }
                break;
            case 0x902:
                if (size < kMemoryStatsSize) {
                    stop("memory statistics too short");
                    break;
                }
                // Uses the page size and jetsam level read so far; items 0x910 and 0x911 must come
                // earlier to have an effect here.
                block(memoryStatusSection(p, m_jetsamLevel, pageSize));
                break;
            case 0x905: {
                if (!top || top->type() != kMurrowenContainerTask) {
                    stop("task snapshot outside a task");
                    break;
                }
                if (size < kTaskSnapshotNameOffset) {
                    stop("task snapshot too short");
                    break;
                }
                // Drops the previous task's images even if this task is then omitted. An image
                // array placed before the snapshot would be lost as well.
                images.clear();
                const auto pid = fieldAt<std::int32_t>(p, 84);
                // Set before the filter is asked, because the image arrays of an omitted task
                // still need the pid to tell whether it is the kernel's.
                top->setPid(pid);
                if (!processKept(pid, tuning)) {
                    top->omit();
                    break;
                }
                // Chosen after the filter, so a missing cache stops the walk only for a task that
                // is to be reported.
                const std::optional<CacheTarget>& cache = taskCache ? taskCache : globalCache;
                if (!cache) {
                    stop("task snapshot without shared cache information");
                    break;
                }
                // A second snapshot in a task an earlier one left out keeps it out.
                if (!top->data()) {
                    break;
                }
                Value::Dict& task = *top->data();
                task["threadById"] = Value::Dict{};
                task["pid"] = pid;
                task["procname"] = fieldText(p.subspan(kTaskSnapshotNameOffset)).value_or("");
                task["pageFaults"] = Value(fieldAt<std::uint32_t>(p, 60));
                task["pageIns"] = Value(fieldAt<std::uint32_t>(p, 64));
                task["copyOnWriteFaults"] = Value(fieldAt<std::uint32_t>(p, 68));
                task["timesThrottled"] = Value(fieldAt<std::uint32_t>(p, 72));
                task["timesDidThrottle"] = Value(fieldAt<std::uint32_t>(p, 76));
                // Zero is expressed by leaving the key out, as with the resident size below.
                if (const auto suspend = fieldAt<std::uint32_t>(p, 56)) {
                    task["suspendCount"] = Value(suspend);
                }
                if (fieldAt<std::uint64_t>(p, 8) & 0x20) {
                    task["frozen"] = 1;
                }
                if (const auto resident = fieldAt<std::uint64_t>(p, 40)) {
                    task["residentMemoryBytes"] = Value(static_cast<unsigned long long>(resident));
                }
                if (isFrontmost(pid)) {
                    task["frontmost"] = 1;
                }
                // Assigned, not added, which also discards the previous task's totals. The thread
                // snapshots that follow add to these values.
                userSum = fieldAt<std::uint64_t>(p, 16);
                systemSum = fieldAt<std::uint64_t>(p, 24);
                // Must be set before this task's threads are read, as their frames are looked up
                // at once. It also switches back to the global cache after a task that had its
                // own.
                catalog.targetSharedCache(cache->uuid, cache->slide);
                break;
            }
            case 0x906: {
                if (!top || top->type() != kMurrowenContainerThread) {
                    stop("thread snapshot outside a thread");
                    break;
                }
                if (size < kThreadSnapshotSize) {
                    stop("thread snapshot too short");
                    break;
                }
                Value::Dict* thread = top->data();
                // A thread of an omitted task is neither counted nor added to the times, so the
                // closing note speaks of reported threads only.
                if (!thread) {
                    break;
                }
                auto& t = *thread;
                t["id"] = Value(static_cast<unsigned long long>(fieldAt<std::uint64_t>(p, 0)));
                t["state"] = threadStateNames(fieldAt<std::uint32_t>(p, 88));
                // Zero means there is no wait event, and the key is left out; the continuation
                // below is treated alike.
                if (const auto wait = fieldAt<std::uint64_t>(p, 8)) {
                    t["waitEvent"] = catalog.searchFrame(wait, images);
                }
                t["schedPriority"] = fieldAt<std::int16_t>(p, 98);
                t["basePriority"] = fieldAt<std::int16_t>(p, 96);
                if (p[101]) {
                    t["qosRequested"] = qosName(p[101]);
                }
                if (p[102]) {
                    t["qosOverride"] = qosName(p[102]);
                }
                if (p[100]) {
                    t["qosEffective"] = qosName(p[100]);
                }
                if (const auto sched = fieldAt<std::uint32_t>(p, 92)) {
                    t["schedFlags"] = schedFlagNames(sched);
                }
                if (const auto continuation = fieldAt<std::uint64_t>(p, 16)) {
                    t["continuation"] = catalog.searchFrame(continuation, images);
                }
                // Marks the thread itself and counts it for the note written at the buffer's end,
                // such as "1 of 2 threads".
                if (fieldAt<std::uint64_t>(p, 64) & 0x80) {
                    t["notice"] = kTruncatedBacktraceNotice;
                    ++truncatedThreads;
                }
                const auto user = fieldAt<std::uint64_t>(p, 48);
                const auto system = fieldAt<std::uint64_t>(p, 56);
                userSum += user;
                systemSum += system;
                ++threads;
                t["userTime"] = seconds(user);
                t["systemTime"] = seconds(system);
                break;
            }
            case 0x908: {
                if (size < 24) {
                    stop("shared cache information too short");
                    break;
                }
                const CacheTarget target{uuidAt(p, 8), fieldAt<std::uint64_t>(p, 0)};
                // Only remembered here; the catalog is pointed at it when a kept task's snapshot
                // is read.
                if (!top) {
                    globalCache = target;
                    break;
                }
                // Once a finished thread is stored its frames have been looked up, and a different
                // cache would come too late for them.
                if (top->type() != kMurrowenContainerTask || !top->threadsById().empty()) {
                    stop("shared cache information out of place");
                    break;
                }
                taskCache = target;
                // Takes effect at once, so it also works when this item follows the task snapshot.
                catalog.targetSharedCache(target.uuid, target.slide);
                break;
            }
            case 0x909:
                if (!top || top->type() != kMurrowenContainerThread) {
                    stop("thread name outside a thread");
                    break;
                }
                if (Value::Dict* thread = top->data()) {
                    (*thread)["name"] = fieldText(p).value_or("<unprintable>");
                }
                break;
            case 0x90E:
                if (isInternalInstall()) {
                    block(Value::Dict{{"bootArgs", fieldText(p).value_or("")}});
                }
                break;
            case 0x910:
                if (size < 4) {
                    stop("page size too short");
                    break;
                }
                pageSize = fieldAt<std::uint32_t>(p, 0);
                break;
            case 0x911:
                if (size < 4) {
                    stop("jetsam level too short");
                    break;
                }
                m_jetsamLevel = fieldAt<std::int32_t>(p, 0);
                break;
            case 0x11: {
                // The flags hold the element type in the upper half and the count in the lower.
                // 0x0000090D00000003 means three elements of type 0x90D, which at 16 bytes each
                // need 48 bytes.
                const auto elementType = static_cast<std::uint32_t>(flags >> 32);
                const auto count = static_cast<std::uint32_t>(flags);
                std::size_t elementSize = 0;
                switch (elementType) {
                    // Image elements are an address followed by a 16-byte UUID: 4 + 16 bytes here
                    // and 8 + 16 in the next type.
                    case 0x30:
                        elementSize = 20;
                        break;
                    case 0x31:
                        elementSize = 24;
                        break;
                    case 0x907:
                        elementSize = 4;
                        break;
                    case 0x90A:
                    case 0x90C:
                        elementSize = 8;
                        break;
                    case 0x90B:
                    case 0x90D:
                        elementSize = 16;
                        break;
                    default:
                        SVX_LOG_INFO("Stackshot",
                                     "Unknown MURROWEN ARRAY type %X, count %d, size %d, flags %llX",
                                     elementType, static_cast<int>(count), static_cast<int>(size),
                                     static_cast<unsigned long long>(flags));
                        break;
                }
                // An unknown element type leaves the size at 0. The item has been logged and is
                // skipped without stopping the walk.
                if (elementSize == 0) {
                    break;
                }
                // Multiplied in 64 bits: 0x10000000 elements of 16 bytes would wrap to 0 in 32
                // bits and pass. The check also bounds the memory reserved for frames below.
                if (static_cast<std::uint64_t>(count) * elementSize > size) {
                    stop("array count past its item");
                    break;
                }
                const bool taskArray = elementType == 0x30 || elementType == 0x31 || elementType == 0x907;
                const std::uint32_t needed = taskArray ? kMurrowenContainerTask : kMurrowenContainerThread;
                if (!top || top->type() != needed) {
                    stop("array outside its container");
                    break;
                }
                if (elementType == 0x30 || elementType == 0x31) {
                    // Images of an omitted task are not needed, except those of pid 0: kernel
                    // addresses can turn up in the threads of other tasks.
                    if (!top->data() && top->pid() != 0) {
                        break;
                    }
                    for (std::uint32_t i = 0; i < count; ++i) {
                        const std::size_t at = i * elementSize;
                        const std::uint64_t address = elementType == 0x30 ? fieldAt<std::uint32_t>(p, at)
                                                                          : fieldAt<std::uint64_t>(p, at);
                        // The UUID fills the last 16 bytes of the element in both layouts. An
                        // element has no size field, so 0 is passed and sizes are inferred once
                        // the whole list is there.
                        addImage(images, uuidAt(p, at + elementSize - 16), address, 0);
                    }
                    sortByAddressAndSetInferredSizes(images);
                    // The catalog takes over the kernel's images, so they can still be found after
                    // this list has been cleared for the next task.
                    if (top->pid() == 0) {
                        catalog.setKernelImages(images);
                        images.clear();
                    }
                } else if (elementType == 0x907) {
                    if (Value::Dict* task = top->data()) {
                        Value::Array pids;
                        for (std::uint32_t i = 0; i < count; ++i) {
                            pids.emplace_back(fieldAt<std::int32_t>(p, i * 4));
                        }
                        (*task)["donatingPids"] = pids;
                    }
                } else if (Value::Dict* thread = top->data()) {
                    Value::Array frames;
                    frames.reserve(count);
                    const bool wide = elementType == 0x90B || elementType == 0x90D;
                    for (std::uint32_t i = 0; i < count; ++i) {
                        // Narrow frames hold a 32-bit address in an 8-byte element and wide ones a
                        // 64-bit address in 16 bytes; the rest of the element is not read.
                        const std::uint64_t address = wide ? fieldAt<std::uint64_t>(p, i * elementSize)
                                                           : fieldAt<std::uint32_t>(p, i * elementSize);
                        frames.push_back(catalog.searchFrame(address, images));
                    }
                    const bool kernel = elementType == 0x90A || elementType == 0x90B;
                    (*thread)[kernel ? "kernelFrames" : "userFrames"] = std::move(frames);
                }
                break;
            }
            // An unknown item is skipped by its size, so new item types do not end the walk.
            default:
                SVX_LOG_INFO("Stackshot", "Unknown MURROWEN %X, size %d, flags %llX", type,
                             static_cast<int>(size), static_cast<unsigned long long>(flags));
                break;
        }
        // Puts the offset back to the faulty item's header for the note below.
        if (!fault.empty()) {
            pos = itemStart;
        }
    }
    closeProcesses();
    notes().push_back(platform::format("kc snapshot buffer ends early (%@ at offset %zu)", fault, pos));
}

}  // namespace svx::crashreport
