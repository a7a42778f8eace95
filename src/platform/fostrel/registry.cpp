// The registry, ports and kernel data queue of fostrel.h's plug-in side.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>

#include "platform/fostrel.h"

namespace svx::platform::fostrel {

namespace {

// Maps port names to ports without owning them: the weak pointers let a port die when its last
// user drops it.
struct PortTable {
    std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<NotificationPort>> ports;
};

// The table is allocated once and never destroyed, so a port that goes away during program exit
// still finds a live mutex in its destructor.
PortTable& portTable() {
    static PortTable* table = new PortTable;
    return *table;
}

// Names count up from 0x1000 and are not handed out again, so an old name cannot come to mean a
// newer port.
std::atomic<std::uint64_t> gNextPortName{0x1000};

}  // namespace

// --- NotificationPort ---

NotificationPort::NotificationPort() : m_name(gNextPortName.fetch_add(1)) {}

std::shared_ptr<NotificationPort> NotificationPort::create() {
    std::shared_ptr<NotificationPort> port(new NotificationPort);
    PortTable& table = portTable();
    std::lock_guard lock(table.mutex);
    table.ports[port->m_name] = port;
    return port;
}

// A port whose last reference is gone may still be in the table until its destructor gets the
// lock. lock() then gives null, the same answer as for an unknown name.
std::shared_ptr<NotificationPort> NotificationPort::lookup(std::uint64_t name) {
    PortTable& table = portTable();
    std::lock_guard lock(table.mutex);
    auto it = table.ports.find(name);
    return it == table.ports.end() ? nullptr : it->second.lock();
}

// The port's own weak pointer has already expired when the destructor runs, so the entry goes. An
// entry that still leads to a live port is left alone.
NotificationPort::~NotificationPort() {
    PortTable& table = portTable();
    std::lock_guard lock(table.mutex);
    auto it = table.ports.find(m_name);
    if (it != table.ports.end() && it->second.expired())
        table.ports.erase(it);
}

void NotificationPort::setHandler(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

// Null takes the port off its queue, and messages then wait in m_pending. Messages posted before a
// queue was set get their drain scheduled here, since post() had nowhere to schedule one.
void NotificationPort::setDispatchQueue(Queue* queue) {
    std::shared_ptr<Queue> kept = queue != nullptr ? detail::retainQueue(*queue) : nullptr;
    bool pending;
    {
        std::lock_guard lock(m_mutex);
        m_queue = kept;
        pending = queue != nullptr && !m_pending.empty();
    }
    // The block holds the port weakly, so scheduled work does not keep a dropped port alive; its
    // waiting messages go with it.
    if (pending)
        queue->async([weak = weak_from_this()] {
            if (auto port = weak.lock())
                port->drain();
        });
}

// The message is stored first and the drain scheduled second, so the drain is sure to find it. One
// drain may take several messages, and the drains scheduled for those then find nothing and
// return.
void NotificationPort::post(Message message) {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(message));
        queue = m_queue;
    }
    if (queue != nullptr)
        queue->async([weak = weak_from_this()] {
            if (auto port = weak.lock())
                port->drain();
        });
}

void NotificationPort::drain() {
    for (;;) {
        Message message;
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            // Checked again for each message, because a handler may move the port to another
            // queue. This drain then stops, and the one that setDispatchQueue scheduled delivers
            // the rest there.
            if (m_pending.empty() || m_queue == nullptr || !m_queue->isCurrent())
                return;
            message = std::move(m_pending.front());
            m_pending.erase(m_pending.begin());
            handler = m_handler;
        }
        // The handler runs without the lock: it may post, or reschedule the port.
        if (handler)
            handler(message);
    }
}

// Registers the callout under a fresh token and returns the reference to send with the call. The
// token sits in the middle word, where completionMessage reads it back.
std::array<std::uint64_t, NotificationPort::kAsyncReferenceSize> NotificationPort::asyncReference(
    AsyncCallout callout, bool repeating) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t token = m_nextToken++;
    m_callouts[token] = Callout{std::move(callout), repeating};
    return {0, token, 0};
}

// Expects the words token, result, then arguments: {9, 5, 7, 8} calls the callout of token 9 with
// result 5 and arguments 7 and 8. Returns false for another message id, for fewer than two words
// and for a token that is not registered.
bool NotificationPort::dispatchAsyncCompletion(const Message& message) {
    if (message.id != kMessageAsyncCompletion || message.words.size() < 2)
        return false;
    Callout callout;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_callouts.find(message.words[0]);
        if (it == m_callouts.end())
            return false;
        // Copied before the erase, which destroys the map's own callout. Erasing before the call
        // means a second completion with a one-shot token finds nothing.
        callout = it->second;
        if (!callout.repeating)
            m_callouts.erase(it);
    }
    const auto result = static_cast<KernReturn>(message.words[1]);
    // The size check at the top keeps this subtraction from wrapping. Arguments past kMaxScalars
    // are left out.
    const std::size_t count = std::min<std::size_t>(message.words.size() - 2, kMaxScalars);
    // Called without the lock: a callout may start the next call on this port.
    if (callout.callout)
        callout.callout(result, std::span<const std::uint64_t>(message.words.data() + 2, count));
    return true;
}

// The counterpart of dispatchAsyncCompletion: it puts the words in the order read there. A
// reference of fewer than two words gives token 0.
NotificationPort::Message NotificationPort::completionMessage(std::span<const std::uint64_t> reference,
                                                              KernReturn result,
                                                              std::span<const std::uint64_t> arguments) {
    Message message;
    message.id = kMessageAsyncCompletion;
    message.words.push_back(reference.size() > 1 ? reference[1] : 0);
    message.words.push_back(result);
    message.words.insert(message.words.end(), arguments.begin(), arguments.end());
    return message;
}

// The caller's `out` holds the lasting reference, as the entry keeps only a weak one. Resetting it
// is how a client stops listening. On a bad argument `out` is left untouched.
KernReturn NotificationPort::addInterestNotification(const std::shared_ptr<RegistryEntry>& entry,
                                                     std::string_view type, InterestCallback callback,
                                                     void* reference, std::shared_ptr<Interest>* out) {
    if (entry == nullptr || callback == nullptr || out == nullptr || type != kGeneralInterest)
        return kKernBadArgument;
    auto interest = std::make_shared<Interest>(weak_from_this(), callback, reference);
    entry->addInterest(interest);
    *out = std::move(interest);
    return kKernSuccess;
}

// An interest message is not kept for later: if the port is gone or has no queue at this moment,
// it is lost, unlike one given to post(). `argument` is passed on as a bare pointer, so what it
// points to must last until the queue has run the block.
void NotificationPort::Interest::deliver(RegistryEntry* entry, std::uint32_t messageType, void* argument) {
    auto port = m_port.lock();
    if (port == nullptr)
        return;
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(port->m_mutex);
        queue = port->m_queue;
    }
    if (queue == nullptr)
        return;
    std::weak_ptr<RegistryEntry> weakEntry = entry->weak_from_this();
    // The interest may be dropped before its message runs: then the message is not heard.
    queue->async([self = weak_from_this(), weakEntry, messageType, argument] {
        auto interest = self.lock();
        auto target = weakEntry.lock();
        if (interest != nullptr && target != nullptr)
            interest->m_callback(interest->m_reference, target.get(), messageType, argument);
    });
}

// --- USBDeviceData ---

USBDeviceData* USBDeviceData::create(void*, std::uint64_t mapToken, std::uint64_t address,
                                     std::uint64_t capacity, ReleaseCallback release, void* object) {
    // When memory runs out the caller gets null and the release callback is not called, so the
    // mapping stays with the caller.
    auto* data = new (std::nothrow) USBDeviceData;
    if (data == nullptr)
        return nullptr;
    data->m_mapToken = mapToken;
    data->m_address = address;
    data->m_capacity = capacity;
    data->m_release = release;
    data->m_object = object;
    return data;
}

USBDeviceData* USBDeviceData::retain() {
    // Relaxed order is enough, because a caller can only retain through a reference it already
    // holds.
    m_references.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void USBDeviceData::release() {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes what other threads did before their release visible to the
    // callback and the delete.
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (m_release != nullptr)
        m_release(m_mapToken, m_object);
    delete this;
}

// --- RegistryEntry ---

bool RegistryEntry::conformsTo(std::string_view className) const {
    return std::find(m_classNames.begin(), m_classNames.end(), className) != m_classNames.end();
}

// Returns a copy, so the caller can use it after the lock is gone. A missing key and a stored null
// look the same.
Value RegistryEntry::property(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_properties.find(key);
    return it == m_properties.end() ? Value() : it->second;
}

// The nearest entry wins: the search starts here and climbs through the parents. A null stored
// lower down does not hide a parent's value. Only one entry's lock is held at a time.
Value RegistryEntry::searchProperty(std::string_view key) const {
    for (const RegistryEntry* entry = this; entry != nullptr; entry = entry->m_parent.get()) {
        Value value = entry->property(key);
        if (!value.isNull())
            return value;
    }
    return Value();
}

void RegistryEntry::setProperty(std::string_view key, Value value) {
    std::lock_guard lock(m_mutex);
    m_properties.insert_or_assign(std::string(key), std::move(value));
}

void RegistryEntry::setOpener(Opener opener) {
    std::lock_guard lock(m_mutex);
    m_opener = std::move(opener);
}

KernReturn RegistryEntry::openUserClient(std::uint32_t type, std::unique_ptr<Connection>* out) const {
    Opener opener;
    {
        std::lock_guard lock(m_mutex);
        // The opener is copied out and runs without the lock, so it may read or set properties on
        // this same entry.
        opener = m_opener;
    }
    if (!opener)
        return kKernError;
    return opener(type, out);
}

// Live interests are collected as strong references under the lock and delivered to after it is
// released. deliver() takes the port's mutex, so the two locks are never held together here.
// Callbacks run later, on each port's queue.
void RegistryEntry::messageClients(std::uint32_t messageType, void* argument) {
    std::vector<std::shared_ptr<NotificationPort::Interest>> interests;
    {
        std::lock_guard lock(m_mutex);
        // Dropped interests do not unregister themselves, so this is where the list sheds them.
        std::erase_if(m_interests, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : m_interests) {
            if (auto interest = weak.lock())
                interests.push_back(std::move(interest));
        }
    }
    for (const auto& interest : interests)
        interest->deliver(this, messageType, argument);
}

void RegistryEntry::addInterest(const std::shared_ptr<NotificationPort::Interest>& interest) {
    std::lock_guard lock(m_mutex);
    m_interests.push_back(interest);
}

// --- Registry ---

Registry& Registry::shared() {
    static Registry* registry = new Registry;
    return *registry;
}

void Registry::add(std::shared_ptr<RegistryEntry> entry) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

// Removes every occurrence: add() does not check for duplicates, so an entry added twice is listed
// twice.
void Registry::remove(const std::shared_ptr<RegistryEntry>& entry) {
    std::lock_guard lock(m_mutex);
    std::erase(m_entries, entry);
}

// The first entry in the order of adding wins. An empty dictionary asks for nothing and so matches
// the first entry, and a value with no dictionary under the key matches none. Each entry's mutex
// is taken while the registry's is held, so code that holds an entry's mutex must not call in
// here.
std::shared_ptr<RegistryEntry> Registry::matchingService(const Value& matching) const {
    const Value::Dict* wanted = matching[kPropertyMatchKey].asDict();
    if (wanted == nullptr)
        return nullptr;
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
        const bool all = std::all_of(wanted->begin(), wanted->end(), [&](const auto& pair) {
            return entry->property(pair.first) == pair.second;
        });
        if (all)
            return entry;
    }
    return nullptr;
}

// --- data_queue ---

namespace data_queue {

namespace {

// Reads the number low byte first, one byte at a time, so neither the alignment of the pointer nor
// the machine's byte order matters.
std::uint32_t load(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void store(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Four bytes of length plus the data rounded up to a multiple of 4: 3 bytes take 8, 9 take 16 and
// none take 4. In 64 bits even a length of 0xFFFFFFFF cannot wrap to a small size.
std::uint64_t entrySize(std::uint64_t length) {
    return 4 + ((length + 3) & ~std::uint64_t{3});
}

// Offsets into the entry area, which follows the header. Equal head and tail mean empty, so
// enqueue must never let the tail catch up with the head.
struct Header {
    std::uint32_t queueSize, head, tail;
};

// The header when it describes a queue inside the region, with head and tail inside it.
std::optional<Header> headerOf(std::span<std::uint8_t> region) {
    if (region.size() < kHeaderSize)
        return std::nullopt;
    // The fields are read once into a copy, so what is checked here is what the callers go on to
    // use.
    Header h{load(region.data()), load(region.data() + 4), load(region.data() + 8)};
    if (h.queueSize == 0 || h.queueSize > region.size() - kHeaderSize || h.head >= h.queueSize ||
        h.tail >= h.queueSize || h.head % 4 != 0 || h.tail % 4 != 0)
        return std::nullopt;
    return h;
}

}  // namespace

void initialize(std::span<std::uint8_t> region) {
    if (region.size() < kHeaderSize)
        return;
    std::memset(region.data(), 0, region.size());
    store(region.data(),
          static_cast<std::uint32_t>(std::min<std::size_t>(region.size() - kHeaderSize, UINT32_MAX)));
}

bool dataAvailable(std::span<std::uint8_t> region) {
    auto h = headerOf(region);
    return h && h->head != h->tail;
}

// Takes the oldest entry. On an error the head stays where it was, so the entry remains. A null
// buffer removes the entry without copying it.
KernReturn dequeue(std::span<std::uint8_t> region, void* buffer, std::uint32_t* size) {
    auto h = headerOf(region);
    if (!h)
        return kKernError;
    if (h->head == h->tail)
        return kKernUnderrun;
    std::uint8_t* area = region.data() + kHeaderSize;
    std::uint64_t head = h->head;
    // Happens when the queue size is not a multiple of 4: with size 30 and head 28 there is no
    // room for a length, so the entry is at 0.
    if (head + 4 > h->queueSize)
        head = 0;
    std::uint32_t length = load(area + head);
    // An entry that would run past the end was written at 0. With size 32 and head 24, a length of
    // 10 needs 16 bytes and 40 is over 32, so the length is read again at the start.
    if (head + entrySize(length) > h->queueSize) {
        head = 0;
        length = load(area);
    }
    // Checked after the possible wrap, so a length that fits nowhere ends here and not in the
    // copy.
    if (entrySize(length) > h->queueSize - head)
        return kKernError;
    if (size == nullptr)
        return kKernBadArgument;
    // Tells the caller the size it needs and keeps the entry, so it can come back with a larger
    // buffer or with null to discard it.
    if (buffer != nullptr && length > *size) {
        *size = length;
        return kKernNoSpace;
    }
    if (buffer != nullptr)
        std::memcpy(buffer, area + head + 4, length);
    *size = length;
    const std::uint64_t next = head + entrySize(length);
    // Landing exactly on the end becomes 0, because headerOf rejects a head equal to the queue
    // size.
    store(region.data() + 4, next == h->queueSize ? 0 : static_cast<std::uint32_t>(next));
    return kKernSuccess;
}

bool enqueue(std::span<std::uint8_t> region, std::span<const std::uint8_t> entry) {
    auto h = headerOf(region);
    if (!h || entry.size() > UINT32_MAX)
        return false;
    std::uint8_t* area = region.data() + kHeaderSize;
    const std::uint64_t size = entrySize(entry.size());
    std::uint64_t at = h->tail;
    if (h->tail < h->head) {
        // The free space lies between tail and head. Filling it to the last byte would make them
        // equal, which reads as empty, hence >= and not >.
        if (h->tail + size >= h->head)
            return false;
    } else if (h->tail + size > h->queueSize) {
        // The entry does not fit before the end, so it goes to the start and has to finish short
        // of the head.
        if (h->head == 0 || size >= h->head)
            return false;
        // The length is left at the old tail as well, so that dequeue reads it there, sees that it
        // cannot fit and wraps too.
        if (h->tail + 4 <= h->queueSize)
            store(area + h->tail, static_cast<std::uint32_t>(entry.size()));
        at = 0;
    } else if (h->tail + size == h->queueSize && h->head == 0) {
        // The entry would fit exactly, but the tail would wrap to 0 and meet the head.
        return false;
    }
    store(area + at, static_cast<std::uint32_t>(entry.size()));
    if (!entry.empty())
        std::memcpy(area + at + 4, entry.data(), entry.size());
    const std::uint64_t next = at + size;
    // The tail moves last, when the length and the bytes are in place, since moving it is what
    // makes the entry visible to dequeue.
    store(region.data() + 8, next == h->queueSize ? 0 : static_cast<std::uint32_t>(next));
    return true;
}

void drain(std::span<std::uint8_t> region, std::span<std::uint8_t> buffer,
           const std::function<void(const std::uint8_t* bytes, std::uint32_t length)>& entry) {
    // An entry takes at least 4 bytes, so a region cannot hold more than a quarter of its size in
    // entries. The limit ends the loop when damaged offsets make the head circle without meeting
    // the tail.
    const std::size_t most = region.size() / 4 + 1;
    for (std::size_t taken = 0; taken < most && dataAvailable(region); ++taken) {
        // Set anew on each turn, because dequeue overwrites it with the length of the entry.
        std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
        const KernReturn status = dequeue(region, buffer.data(), &size);
        if (status == kKernSuccess) {
            if (entry)
                entry(buffer.data(), size);
        } else if (status != kKernNoSpace || dequeue(region, nullptr, &size) != kKernSuccess) {
            // An entry too large for the buffer is discarded by the second dequeue and the loop
            // goes on. Other errors would come back on each turn, so they end it.
            break;
        }
    }
}

}  // namespace data_queue

}  // namespace svx::platform::fostrel
