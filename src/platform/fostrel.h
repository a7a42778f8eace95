// Kernel user clients of the driver framework. On Linux a service is a Unix stream socket in
// $SORVEX_RUNTIME_DIR/fostrel/, named after its class, that speaks qlm_frame.h frames: a client
// opens a user client on it, calls external methods by selector with scalar and structure inputs
// and outputs, may pass a notification port and map memory the service shares.
//
// A service is whatever listens there, so the socket counts only when its directory can be
// changed by no user but root and this process's own, and when the process at the other end
// (SO_PEERCRED) runs as root or as this user. Every answer is outside input: its fields are
// checked, and its outputs against the caller's buffers, before anything is copied.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_frame.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform::fostrel {

// The driver framework's return codes.
using KernReturn = std::uint32_t;
inline constexpr KernReturn kKernSuccess = 0;
inline constexpr KernReturn kKernError = 0xe00002bc;
inline constexpr KernReturn kKernNoMemory = 0xe00002bd;
inline constexpr KernReturn kKernBadArgument = 0xe00002c2;
inline constexpr KernReturn kKernNotPermitted = 0xe00002e2;
inline constexpr KernReturn kKernNoInterface = 0x80000004;

inline constexpr const char* kFirstMatchNotification = "FxqServiceFirstMatch";
inline constexpr const char* kServicePlane = "FxqService:";
// What one call carries at most: scalars each way, and a structure input or output.
inline constexpr std::size_t kMaxScalars = 16;
inline constexpr std::size_t kMaxStructSize = 1024 * 1024;

// The directory of the service sockets.
std::filesystem::path serviceDirectory();

struct Service {
    std::string className;
    std::filesystem::path socketPath;
};

// The registry entry at a path of the service plane ("FxqService:/.../<class>"), or the first
// service of a class; nothing when there is none that can be trusted.
std::optional<Service> serviceAtPath(std::string_view registryPath);
std::optional<Service> firstMatchingService(std::string_view className);

// Memory a service maps into the client; unmapped when dropped.
class MappedMemory {
  public:
    MappedMemory() = default;
    MappedMemory(void* address, std::size_t size) : m_address(address), m_size(size) {}
    ~MappedMemory();
    MappedMemory(MappedMemory&& other) noexcept;
    MappedMemory& operator=(MappedMemory&& other) noexcept;
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(m_address); }
    std::size_t size() const { return m_size; }

  private:
    void* m_address = nullptr;
    std::size_t m_size = 0;
};

// The inputs and output buffers of one external method call.
struct MethodArguments {
    std::span<const std::uint64_t> scalarsIn;
    std::span<const std::uint8_t> structIn;
    std::span<std::uint64_t> scalarsOut;  // room for the scalar outputs
    std::span<std::uint8_t> structOut;    // room for the structure output
};
// What a call gave back: the counts written into the caller's buffers.
struct MethodOutputs {
    std::uint32_t scalarCount = 0;
    std::size_t structSize = 0;
};

struct Request;

// A user client as plug-ins call it (UserClient over a service socket is one).
class Connection {
  public:
    virtual ~Connection() = default;
    virtual KernReturn callMethod(std::uint32_t selector, const MethodArguments& arguments,
                                  MethodOutputs* outputs) = 0;
    // An asynchronous method: the service completes it later with a message to the wake port that
    // carries the reference array back (see NotificationPort::asyncReference).
    virtual KernReturn callAsyncMethod(std::uint32_t selector, std::uint64_t wakePort,
                                       std::span<const std::uint64_t> reference,
                                       const MethodArguments& arguments, MethodOutputs* outputs) = 0;
    // Hands the service the port, by name, that it posts notifications of `type` to.
    virtual KernReturn setNotificationPort(std::uint32_t type, std::uint64_t port,
                                           std::uint64_t reference) = 0;
    virtual KernReturn mapMemory(std::uint32_t type, MappedMemory* out) = 0;
};

// One open user client. Calls block until the service answers; a service that goes away mid-call
// gives kKernError. Calls from several threads take turns: each call is one request and its answer.
class UserClient final : public Connection {
  public:
    // Opens a user client of `type` on the service, after checking the socket's directory and peer.
    static KernReturn open(const Service& service, std::uint32_t type, std::unique_ptr<UserClient>* out);
    // Over an already connected socket (a socket pair in tests); the peer is checked the same way.
    static KernReturn openOnSocket(qlm::UniqueFd socket, std::uint32_t type,
                                   std::unique_ptr<UserClient>* out);

    KernReturn callMethod(std::uint32_t selector, const MethodArguments& arguments,
                          MethodOutputs* outputs) override;
    KernReturn callAsyncMethod(std::uint32_t selector, std::uint64_t wakePort,
                               std::span<const std::uint64_t> reference, const MethodArguments& arguments,
                               MethodOutputs* outputs) override;
    // Hands the service the port it posts notifications of `type` to.
    KernReturn setNotificationPort(std::uint32_t type, std::uint64_t port);
    // The reference value stays with the client: the wire carries the port alone.
    KernReturn setNotificationPort(std::uint32_t type, std::uint64_t port, std::uint64_t) override {
        return setNotificationPort(type, port);
    }
    KernReturn mapMemory(std::uint32_t type, MappedMemory* out) override;

  private:
    explicit UserClient(qlm::UniqueFd socket) : m_socket(std::move(socket)) {}
    Result<Value::Dict> exchange(Value::Dict request, qlm::UniqueFd* descriptor);
    KernReturn call(Request request, const MethodArguments& arguments, MethodOutputs* outputs);

    std::mutex m_callMutex;  // held for one request and its answer
    qlm::UniqueFd m_socket;
    std::uint64_t m_nextMessageID = 1;
};

// A first-match notification of a class: yields each trusted service of the class once, those
// already there first; fd() turns readable when the service directory changes.
class MatchNotification {
  public:
    static std::unique_ptr<MatchNotification> add(std::string_view notificationType,
                                                  std::string_view className);
    ~MatchNotification();

    std::optional<Service> next();
    int fd() const { return m_watch.get(); }
    // Waits until a trusted service of the class is there or `seconds` pass; false on timeout.
    bool wait(double seconds) const;

  private:
    MatchNotification(std::string className, qlm::UniqueFd watch)
        : m_className(std::move(className)), m_watch(std::move(watch)) {}
    std::string m_className;
    qlm::UniqueFd m_watch;
    bool m_yielded = false;
};

// --- The registry, ports and connections as plug-ins see them ---
//
// A plug-in is handed a registry entry of the service it serves and opens a connection on it. On a
// device without the hardware there is no such entry: the shared registry holds only what a host
// puts in it, and an entry opens a user client only through the opener its host gave it.

inline constexpr const char* kGeneralInterest = "FxqGeneralInterest";
inline constexpr const char* kPropertyMatchKey = "FxqPropertyMatch";
// The message a service sends its interested clients when its properties changed.
inline constexpr std::uint32_t kMessageServicePropertyChange = 0xe0000130;
inline constexpr std::uint32_t kMessageAsyncCompletion = 53;

class RegistryEntry;

// A port that messages are posted to by name; its handler runs on the queue it is scheduled on.
// Messages posted while it is not scheduled wait for the schedule.
class NotificationPort : public std::enable_shared_from_this<NotificationPort> {
  public:
    struct Message {
        std::uint32_t id = 0;
        std::vector<std::uint64_t> words;
    };
    using Handler = std::function<void(const Message& message)>;
    using InterestCallback = void (*)(void* reference, RegistryEntry* service, std::uint32_t messageType,
                                      void* argument);

    static std::shared_ptr<NotificationPort> create();
    // The port of a name, while it lives.
    static std::shared_ptr<NotificationPort> lookup(std::uint64_t name);
    ~NotificationPort();

    std::uint64_t name() const { return m_name; }
    void setHandler(Handler handler);
    // Null stops delivery until the next schedule.
    void setDispatchQueue(Queue* queue);
    void post(Message message);

    // Asynchronous completions. The reference array an asynchronous call sends names its callout by
    // a token of this port: the service's completion message (kMessageAsyncCompletion: the token,
    // the result, the arguments) is outside input and never carries an address to call. A
    // one-shot callout is forgotten once called; a repeating one lives as long as the port.
    using AsyncCallout = std::function<void(KernReturn result, std::span<const std::uint64_t> arguments)>;
    static constexpr std::size_t kAsyncReferenceSize = 3;
    std::array<std::uint64_t, kAsyncReferenceSize> asyncReference(AsyncCallout callout, bool repeating);
    // The callout dispatcher: calls the callout a completion message names; false for another
    // message, an unknown token or a message too short to be one.
    bool dispatchAsyncCompletion(const Message& message);
    // What a service sends to complete an asynchronous call.
    static Message completionMessage(std::span<const std::uint64_t> reference, KernReturn result,
                                     std::span<const std::uint64_t> arguments);

    // Interest notifications: the callback hears the entry's messages on this port's queue until
    // the returned notification is dropped.
    class Interest;
    KernReturn addInterestNotification(const std::shared_ptr<RegistryEntry>& entry, std::string_view type,
                                       InterestCallback callback, void* reference,
                                       std::shared_ptr<Interest>* out);

  private:
    NotificationPort();
    void drain();

    struct Callout {
        AsyncCallout callout;
        bool repeating;
    };
    const std::uint64_t m_name;
    std::mutex m_mutex;
    std::map<std::uint64_t, Callout> m_callouts;  // guarded by m_mutex
    std::uint64_t m_nextToken = 1;                // guarded by m_mutex
    Handler m_handler;                            // guarded by m_mutex
    std::shared_ptr<Queue> m_queue;               // kept while scheduled; guarded by m_mutex
    std::vector<Message> m_pending;               // guarded by m_mutex
};

class NotificationPort::Interest : public std::enable_shared_from_this<NotificationPort::Interest> {
  public:
    Interest(std::weak_ptr<NotificationPort> port, InterestCallback callback, void* reference)
        : m_port(std::move(port)), m_callback(callback), m_reference(reference) {}

    void deliver(RegistryEntry* entry, std::uint32_t messageType, void* argument);

  private:
    std::weak_ptr<NotificationPort> m_port;
    InterestCallback m_callback;
    void* m_reference;
};

// An entry of the service plane: its class, properties and parent, and how its user clients open.
class RegistryEntry : public std::enable_shared_from_this<RegistryEntry> {
  public:
    using Opener = std::function<KernReturn(std::uint32_t type, std::unique_ptr<Connection>* out)>;

    RegistryEntry(std::vector<std::string> classNames, Value::Dict properties,
                  std::shared_ptr<RegistryEntry> parent = nullptr)
        : m_classNames(std::move(classNames)),
          m_properties(std::move(properties)),
          m_parent(std::move(parent)) {}

    bool conformsTo(std::string_view className) const;
    // The entry's own class (the most derived one); empty for an entry of no class.
    std::string className() const { return m_classNames.empty() ? std::string() : m_classNames.front(); }
    // Null when the entry has no such property.
    Value property(std::string_view key) const;
    // The property of this entry or of the nearest parent that has it.
    Value searchProperty(std::string_view key) const;
    void setProperty(std::string_view key, Value value);
    const std::shared_ptr<RegistryEntry>& parent() const { return m_parent; }

    void setOpener(Opener opener);
    // No opener: kKernError, as a service that has no user client of the type.
    KernReturn openUserClient(std::uint32_t type, std::unique_ptr<Connection>* out) const;

    // Tells every interested client, on its port's queue.
    void messageClients(std::uint32_t messageType, void* argument);
    void addInterest(const std::shared_ptr<NotificationPort::Interest>& interest);

  private:
    const std::vector<std::string> m_classNames;
    mutable std::mutex m_mutex;
    Value::Dict m_properties;                                            // guarded by m_mutex
    Opener m_opener;                                                     // guarded by m_mutex
    std::vector<std::weak_ptr<NotificationPort::Interest>> m_interests;  // guarded by m_mutex
    const std::shared_ptr<RegistryEntry> m_parent;
};

// The entries a process can find: empty on a device without the hardware.
class Registry {
  public:
    static Registry& shared();
    void add(std::shared_ptr<RegistryEntry> entry);
    void remove(const std::shared_ptr<RegistryEntry>& entry);
    // The first entry whose properties hold every pair of the matching dictionary's
    // kPropertyMatchKey dictionary; null for none or a dictionary without that key.
    std::shared_ptr<RegistryEntry> matchingService(const Value& matching) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<RegistryEntry>> m_entries;  // guarded by m_mutex
};

// A buffer the kernel shares with the client, known to the kernel by its map token; counted by
// reference, and the release callback tells its owner when the last reference goes.
class USBDeviceData {
  public:
    using ReleaseCallback = void (*)(std::uint64_t mapToken, void* object);
    // allocator: there is one, the default.
    static USBDeviceData* create(void* allocator, std::uint64_t mapToken, std::uint64_t address,
                                 std::uint64_t capacity, ReleaseCallback release, void* object);
    USBDeviceData* retain();
    void release();
    std::uint64_t mapToken() const { return m_mapToken; }
    std::uint64_t address() const { return m_address; }
    std::uint64_t capacity() const { return m_capacity; }

  private:
    USBDeviceData() = default;
    std::atomic<std::uint32_t> m_references{1};
    std::uint64_t m_mapToken = 0;
    std::uint64_t m_address = 0;
    std::uint64_t m_capacity = 0;
    ReleaseCallback m_release = nullptr;
    void* m_object = nullptr;
};

// The platform's kernel data queue in shared memory: a 12-byte header (queue size Q, head, tail,
// 32-bit each, little-endian) and entries of a 32-bit size and the bytes, 4-byte aligned; an entry
// that does not fit before the end starts at 0. The region is the other side's: every field is
// checked against the mapping.
namespace data_queue {
inline constexpr KernReturn kKernNoSpace = 0xe00002db;
inline constexpr KernReturn kKernUnderrun = 0xe0000009;
inline constexpr std::size_t kHeaderSize = 12;
void initialize(std::span<std::uint8_t> region);
bool dataAvailable(std::span<std::uint8_t> region);
// Copies the next entry into buffer and consumes it; an entry larger than *size gives
// kKernNoSpace with *size its length, consumed only when buffer is null (which drops it).
KernReturn dequeue(std::span<std::uint8_t> region, void* buffer, std::uint32_t* size);
bool enqueue(std::span<std::uint8_t> region, std::span<const std::uint8_t> entry);
// Hands each entry that fits the buffer to `entry` and drops larger ones, until the queue is
// empty or an entry is malformed, and at most as many as the region has room for: a tail the
// head never meets does not hold the reader for ever.
void drain(std::span<std::uint8_t> region, std::span<std::uint8_t> buffer,
           const std::function<void(const std::uint8_t* bytes, std::uint32_t length)>& entry);
}  // namespace data_queue

// --- The wire, shared by clients and the services that answer them ---

enum class RequestKind { Open, Call, NotificationPort, MapMemory };

struct Request {
    RequestKind kind = RequestKind::Call;
    std::uint32_t type = 0;  // user-client, notification or memory type
    std::uint32_t selector = 0;
    std::vector<std::uint64_t> scalars;
    Value::Data structInput;
    std::uint32_t scalarOutCount = 0;  // room the client has for outputs
    std::uint64_t structOutSize = 0;
    std::uint64_t port = 0;                     // or the wake port of an asynchronous call
    std::vector<std::uint64_t> asyncReference;  // an asynchronous call's reference array
};

struct Reply {
    KernReturn status = kKernSuccess;
    std::vector<std::uint64_t> scalars;
    Value::Data structOutput;
    std::uint64_t memorySize = 0;  // with a memory descriptor beside the frame
};

Value::Dict encodeRequest(const Request& request);
Result<Request> parseRequest(const Value::Dict& body);
Value::Dict encodeReply(const Reply& reply);
// Checks every field: a status that is not a 32-bit code, more scalars than kMaxScalars or a
// structure over kMaxStructSize is an error.
Result<Reply> parseReply(const Value::Dict& body);

// Blocking frame I/O on a stream socket: one frame, with at most one descriptor beside it.
Result<void> writeFrame(int socket, std::uint64_t messageID, std::uint64_t replyToID, Value::Dict body,
                        int descriptor = -1);
Result<qlm::Frame> readFrame(int socket, qlm::UniqueFd* descriptor);

// The service side. Answers each request read from a connected socket with `handler` until the
// peer goes away or a frame is malformed (which ends the connection); a handler may put a memory
// descriptor into `memory` for a map request.
using RequestHandler = std::function<Reply(const Request& request, qlm::UniqueFd* memory)>;
void serveConnection(int socket, const RequestHandler& handler);
// Binds and listens on the socket of a service of `className` in the service directory, which is
// made (0755) when missing; a stale socket of the same name is replaced.
Result<qlm::UniqueFd> listenAsService(std::string_view className);

// Whether the peer of a connected socket may act as a service: root or this user.
bool peerIsTrusted(int socket);
// For tests: the user this process counts as its own (nothing: its effective user).
void setOwnUserForTesting(std::optional<uid_t> uid);

}  // namespace svx::platform::fostrel
