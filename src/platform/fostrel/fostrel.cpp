/*
 * Finds services as Unix sockets in one runtime directory, exchanges framed requests and replies
 * with them, and lets a process offer such a service itself. A lookup turns a class name or
 * registry path into a Service; opening it checks the directory and the peer's user before an Open
 * request goes out. Later calls pass through one locked exchange that writes a frame and reads the
 * answer belonging to it. The serving side uses the same encoding in the opposite direction around
 * a handler. Match notifications watch the directory with inotify and repeat the lookup to learn
 * whether a service has appeared.
 */
#include "platform/fostrel.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/format.h"
#include "platform/roots.h"

namespace svx::platform::fostrel {

namespace {

constexpr const char* kErrorDomain = "SVXFostrelErrorDomain";
// A negative value means no override. Every uid_t fits in the non-negative half of the 64-bit
// type, so no real user collides with -1.
std::atomic<std::int64_t> gOwnUserForTesting{-1};

// Both the directory check and the peer check compare against this user, so an override changes
// the two together.
uid_t ownUser() {
    const std::int64_t forced = gOwnUserForTesting.load();
    return forced >= 0 ? static_cast<uid_t>(forced) : ::geteuid();
}

Error wireError(std::string description) {
    return Error::withDescription(kErrorDomain, 1, std::move(description));
}

// The service directory counts only when no user but root and this one can change it.
bool directoryIsTrusted(const std::filesystem::path& dir) {
    // lstat does not follow links, so a symbolic link in place of the directory fails S_ISDIR even
    // when it points to a real directory.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // An owner can change the mode at will, so the permission bits below mean something only once
    // the owner is known to be root or this user.
    if (st.st_uid != 0 && st.st_uid != ownUser())
        return false;
    // Mode 0755 leaves 0 after the mask and passes; 0775 leaves 0020 and is refused.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The name becomes a single file name in the service directory. Without '/' and without the names
// "." and "..", it cannot lead out of that directory.
bool validClassName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 127; hence the cast.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return name != "." && name != "..";
}

// Every lookup ends here. An invalid name, a refused directory and an absent socket all give
// nullopt, so callers cannot tell them apart.
std::optional<Service> serviceOfClass(std::string_view className) {
    if (!validClassName(className))
        return std::nullopt;
    const std::filesystem::path dir = serviceDirectory();
    if (!directoryIsTrusted(dir))
        return std::nullopt;
    const std::filesystem::path socketPath = dir / std::string(className);
    struct stat st {};
    // A symbolic link to a socket is refused too, because lstat reports the link itself.
    if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    return Service{std::string(className), socketPath};
}

// Takes either integer form. A negative number taken from the signed form keeps its bits: -1
// becomes 18446744073709551615, which uint32Of then refuses as out of range.
std::optional<std::uint64_t> unsignedOf(const Value& value) {
    if (auto u = value.asUInt())
        return *u;
    if (auto i = value.asInt())
        return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Null counts as an empty list because encodeReply leaves the key out when there are no scalars.
// Callers that need at least one number must check for that themselves.
Result<std::vector<std::uint64_t>> scalarsOf(const Value& value) {
    if (value.isNull())
        return std::vector<std::uint64_t>{};
    const Value::Array* array = value.asArray();
    if (array == nullptr || array->size() > kMaxScalars)
        return wireError("scalars are not an array of at most 16 numbers");
    std::vector<std::uint64_t> scalars;
    for (const Value& element : *array) {
        auto scalar = unsignedOf(element);
        if (!scalar)
            return wireError("a scalar is not a number");
        scalars.push_back(*scalar);
    }
    return scalars;
}

Value scalarsValue(const std::vector<std::uint64_t>& scalars) {
    Value::Array array;
    for (std::uint64_t scalar : scalars)
        array.emplace_back(static_cast<unsigned long long>(scalar));
    return Value(std::move(array));
}

// Null gives empty data, matching encodeReply, which omits an empty structure. The size limit is
// checked before the bytes are copied out.
Result<Value::Data> structOf(const Value& value) {
    if (value.isNull())
        return Value::Data{};
    const Value::Data* data = value.asData();
    if (data == nullptr || data->size() > kMaxStructSize)
        return wireError("the structure is not data of at most 1 MiB");
    return *data;
}

// Refuses larger numbers instead of truncating them: 4294967295 passes, while 4294967296 would
// otherwise turn into 0.
std::optional<std::uint32_t> uint32Of(const Value& value) {
    auto number = unsignedOf(value);
    if (!number || *number > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// Loops until exactly size bytes have arrived, since a stream socket may deliver them in pieces. A
// size of 0 succeeds without touching the socket, as for a frame with no body. End of stream
// partway counts as failure.
bool readFully(int socket, std::uint8_t* into, std::size_t size, qlm::UniqueFd* descriptor) {
    std::size_t done = 0;
    while (done < size) {
        iovec io{into + done, size - done};
        // The control buffer is supplied even when no descriptor is wanted, so that descriptors
        // sent anyway are received and closed in the loop below.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Received descriptors get close-on-exec at once, leaving no moment in which a concurrent
        // fork and exec could inherit them.
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the peer closed its end; on a negative result errno holds the reason.
        if (n <= 0)
            return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // Alignment padding can leave room for more than one descriptor, so the count comes
            // from the message length. On 64-bit Linux CMSG_LEN(0) is 16: a length of 20 gives one
            // descriptor, 24 gives two.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                // Copied bytewise because the control data need not be aligned for an int.
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // One descriptor is kept, and only when the caller takes one; the rest are closed.
                if (descriptor != nullptr && !descriptor->valid())
                    descriptor->reset(fd);
                else
                    ::close(fd);
            }
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path serviceDirectory() {
    return Roots::runtimeDir() / "fostrel";
}

// Only the last component selects the service; the ones between are not checked. The plane
// followed by "/a/b" looks up class "b", and "/a/" yields an empty name, which the lookup refuses.
std::optional<Service> serviceAtPath(std::string_view registryPath) {
    const std::string_view plane = kServicePlane;
    if (registryPath.substr(0, plane.size()) != plane)
        return std::nullopt;
    std::string_view path = registryPath.substr(plane.size());
    // The slash must follow the plane directly, so a longer word that merely begins with the
    // plane's name does not match.
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    return serviceOfClass(path.substr(path.rfind('/') + 1));
}

std::optional<Service> firstMatchingService(std::string_view className) {
    return serviceOfClass(className);
}

// Passing nullopt restores the effective user. The override is process-wide and stays until it is
// set again.
void setOwnUserForTesting(std::optional<uid_t> uid) {
    gOwnUserForTesting.store(uid ? std::int64_t{*uid} : -1);
}

// The kernel supplies these credentials, so the peer cannot choose them in its messages. For a
// client they are those of the process that called listen, recorded at that time.
bool peerIsTrusted(int socket) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    return cred.uid == 0 || cred.uid == ownUser();
}

// --- MappedMemory ---

MappedMemory::~MappedMemory() {
    // A null address marks an object that owns nothing, which is the state a move leaves behind,
    // so each mapping is released once.
    if (m_address != nullptr)
        ::munmap(m_address, m_size);
}

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : m_address(std::exchange(other.m_address, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
    // Without this test a self-move would unmap the memory and then keep its address.
    if (this != &other) {
        if (m_address != nullptr)
            ::munmap(m_address, m_size);
        m_address = std::exchange(other.m_address, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

// --- UserClient ---

KernReturn UserClient::open(const Service& service, std::uint32_t type, std::unique_ptr<UserClient>* out) {
    // Opens in two stages: this one connects by path, and openOnSocket checks the peer and
    // performs the handshake.
    if (out == nullptr)
        return kKernBadArgument;
    // Checked again at open: the directory may have changed since the lookup.
    if (!directoryIsTrusted(service.socketPath.parent_path()))
        return kKernNotPermitted;
    qlm::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return kKernNoMemory;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = service.socketPath.string();
    // The path must leave room for its terminating zero. On Linux sun_path has 108 bytes, so 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path)
        return kKernBadArgument;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return kKernError;
    return openOnSocket(std::move(socket), type, out);
}

// Takes ownership of a connected socket, which is closed on every failure. *out is assigned only
// after the service has accepted the Open request, so a failed open leaves the caller's pointer as
// it was.
KernReturn UserClient::openOnSocket(qlm::UniqueFd socket, std::uint32_t type,
                                    std::unique_ptr<UserClient>* out) {
    if (out == nullptr || !socket)
        return kKernBadArgument;
    // Checked before the first byte is sent, so a peer running as another user receives no
    // request.
    if (!peerIsTrusted(socket.get()))
        return kKernNotPermitted;
    std::unique_ptr<UserClient> client(new UserClient(std::move(socket)));
    Request request;
    request.kind = RequestKind::Open;
    request.type = type;
    auto answer = client->exchange(encodeRequest(request), nullptr);
    if (!answer)
        return kKernError;
    auto reply = parseReply(*answer);
    if (!reply)
        return kKernError;
    if (reply->status != kKernSuccess)
        return reply->status;
    *out = std::move(client);
    return kKernSuccess;
}

// The lock covers both the write and the read, so calls from several threads take turns and each
// reads its own answer. A slow service therefore holds up every other call on this client.
Result<Value::Dict> UserClient::exchange(Value::Dict request, qlm::UniqueFd* descriptor) {
    std::lock_guard lock(m_callMutex);
    if (!m_socket)
        return wireError("the user client is closed");
    const std::uint64_t id = m_nextMessageID++;
    auto written = writeFrame(m_socket.get(), id, 0, std::move(request));
    // A failed write skips the read, which could otherwise block waiting for an answer to a
    // request that was never fully sent.
    auto frame = written ? readFrame(m_socket.get(), descriptor) : Result<qlm::Frame>(written.error());
    // The answer must carry the reply flag and name this call's id: if call 7 receives a reply to
    // 6, the exchange fails and the connection is closed.
    if (frame && ((frame->header.flags & qlm::kFrameFlagReply) == 0 || frame->header.replyToID != id))
        frame = wireError("the answer does not answer the call");
    if (!frame) {
        // After a broken exchange the stream is out of step: no later answer could be trusted.
        m_socket.reset();
        return frame.error();
    }
    return std::move(frame->body);
}

KernReturn UserClient::callMethod(std::uint32_t selector, const MethodArguments& arguments,
                                  MethodOutputs* outputs) {
    // The kind stays at Request's default, which has to be Call, since encodeRequest sends the
    // selector and arguments for that kind only.
    Request request;
    request.selector = selector;
    return call(std::move(request), arguments, outputs);
}

KernReturn UserClient::callAsyncMethod(std::uint32_t selector, std::uint64_t wakePort,
                                       std::span<const std::uint64_t> reference,
                                       const MethodArguments& arguments, MethodOutputs* outputs) {
    // An empty reference is refused because encodeRequest tells an asynchronous call from a plain
    // one by the reference not being empty.
    if (reference.empty() || reference.size() > kMaxScalars)
        return kKernBadArgument;
    Request request;
    request.selector = selector;
    request.port = wakePort;
    request.asyncReference.assign(reference.begin(), reference.end());
    return call(std::move(request), arguments, outputs);
}

// Shared by both call forms. The output buffers and counts are written only on success; after any
// other result they hold what they held before.
KernReturn UserClient::call(Request request, const MethodArguments& arguments, MethodOutputs* outputs) {
    if (arguments.scalarsIn.size() > kMaxScalars || arguments.structIn.size() > kMaxStructSize)
        return kKernBadArgument;
    request.scalars.assign(arguments.scalarsIn.begin(), arguments.scalarsIn.end());
    request.structInput.assign(arguments.structIn.begin(), arguments.structIn.end());
    // Room for 20 scalars is announced as 16, the most that one reply may carry.
    request.scalarOutCount = static_cast<std::uint32_t>(std::min(arguments.scalarsOut.size(), kMaxScalars));
    request.structOutSize = arguments.structOut.size();
    auto answer = exchange(encodeRequest(request), nullptr);
    if (!answer)
        return kKernError;
    auto reply = parseReply(*answer);
    if (!reply)
        return kKernError;
    if (reply->status != kKernSuccess)
        return reply->status;
    // Outputs larger than the room the caller gave are refused, not cut.
    if (reply->scalars.size() > arguments.scalarsOut.size() ||
        reply->structOutput.size() > arguments.structOut.size())
        return kKernError;
    // Only the returned elements are overwritten. With room for 4 scalars and 2 returned, the last
    // two keep their old values and scalarCount says 2.
    std::copy(reply->scalars.begin(), reply->scalars.end(), arguments.scalarsOut.begin());
    std::copy(reply->structOutput.begin(), reply->structOutput.end(), arguments.structOut.begin());
    if (outputs != nullptr) {
        outputs->scalarCount = static_cast<std::uint32_t>(reply->scalars.size());
        outputs->structSize = reply->structOutput.size();
    }
    return kKernSuccess;
}

KernReturn UserClient::setNotificationPort(std::uint32_t type, std::uint64_t port) {
    Request request;
    request.kind = RequestKind::NotificationPort;
    request.type = type;
    request.port = port;
    auto answer = exchange(encodeRequest(request), nullptr);
    auto reply = answer ? parseReply(*answer) : Result<Reply>(answer.error());
    // A failed exchange and an unreadable reply both become kKernError; otherwise the service's
    // own status is passed on.
    return reply ? reply->status : kKernError;
}

KernReturn UserClient::mapMemory(std::uint32_t type, MappedMemory* out) {
    if (out == nullptr)
        return kKernBadArgument;
    Request request;
    request.kind = RequestKind::MapMemory;
    request.type = type;
    // Receives the descriptor sent with the answer, and closes it on every return from here on.
    qlm::UniqueFd memory;
    auto answer = exchange(encodeRequest(request), &memory);
    if (!answer)
        return kKernError;
    auto reply = parseReply(*answer);
    if (!reply)
        return kKernError;
    if (reply->status != kKernSuccess)
        return reply->status;
    // A zero length cannot be mapped, and touching whole pages past the end of a file raises
    // SIGBUS. The file may be larger than the named size: 8192 bytes with a memorySize of 4096
    // maps the first 4096.
    struct stat st {};
    // The size the service names must be what the descriptor really holds.
    if (!memory || reply->memorySize == 0 || ::fstat(memory.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < reply->memorySize)
        return kKernError;
    // MAP_SHARED lets both sides see each other's writes. The mapping stays valid after the
    // descriptor is closed on return.
    void* address = ::mmap(nullptr, reply->memorySize, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (address == MAP_FAILED)
        return kKernNoMemory;
    *out = MappedMemory(address, reply->memorySize);
    return kKernSuccess;
}

// --- MatchNotification ---

namespace {

// Watches the service directory or, while it is missing, the nearest of the two directories
// that lead to it, so that a service directory made later is noticed.
void watchTowardsServices(int watch) {
    std::filesystem::path dir = serviceDirectory();
    // Tries the service directory, then its parent, then its grandparent, and stops at the first
    // that can be watched. Adding a directory that is already watched updates that watch instead
    // of making a second one.
    for (int level = 0; level < 3 && !dir.empty(); ++level, dir = dir.parent_path()) {
        // IN_MOVED_TO reports the rename that ends listenAsService. IN_ATTRIB matters because a
        // change of owner or mode can decide whether the directory is accepted.
        if (::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0)
            break;
    }
}

}  // namespace

std::unique_ptr<MatchNotification> MatchNotification::add(std::string_view notificationType,
                                                          std::string_view className) {
    // Only the first-match type is supported; any other type, like an invalid class name, gives
    // null.
    if (notificationType != kFirstMatchNotification || !validClassName(className))
        return nullptr;
    qlm::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch)
        return nullptr;
    // The watch is in place before the caller can look for the first time, so a service appearing
    // between that look and a later wait leaves an event behind.
    watchTowardsServices(watch.get());
    return std::unique_ptr<MatchNotification>(
        new MatchNotification(std::string(className), std::move(watch)));
}

MatchNotification::~MatchNotification() = default;

namespace {

// Reads what the watch reported, and watches the service directory once it is there.
void drainWatch(int watch) {
    // The events themselves are discarded, as callers look at the directory afresh. The descriptor
    // is non-blocking, so read fails once the queue is empty and ends the loop.
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    // Repeated after every drain, because the reported event may be the creation of a directory
    // closer to the services than the one watched so far.
    watchTowardsServices(watch);
}

}  // namespace

// Yields the service at most once in the object's life. Draining comes before the lookup, so a
// change made after the lookup leaves the watch readable for the next wait.
std::optional<Service> MatchNotification::next() {
    drainWatch(m_watch.get());
    if (m_yielded)
        return std::nullopt;
    auto service = firstMatchingService(m_className);
    if (service)
        m_yielded = true;
    return service;
}

bool MatchNotification::wait(double seconds) const {
    // Other files come and go in the directory (a service binds under a temporary name first):
    // only a trusted service of the class ends the wait early.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
    // The class is looked up only after an event, so a service that was there before the watch
    // began is found by next(), not here. Returning true does not use up the match; next() still
    // has to fetch it.
    for (;;) {
        // Recomputed each round, so unrelated events and interrupted polls do not extend the total
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_watch.get(), POLLIN, 0};
        // The lower bound of 0 matters: a negative timeout would make poll wait without limit.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        drainWatch(m_watch.get());
        // Once next() has yielded the service, no event satisfies this test and the wait runs
        // until its deadline.
        if (!m_yielded && firstMatchingService(m_className))
            return true;
    }
}

// --- The wire ---

Value::Dict encodeRequest(const Request& request) {
    // Indexed by the numeric value of RequestKind, so the order must follow the enumeration, and
    // the words must match those parseRequest compares.
    static const char* const kinds[] = {"open", "call", "port", "map"};
    Value::Dict body;
    body["kind"] = Value(kinds[static_cast<int>(request.kind)]);
    body["type"] = Value(request.type);
    if (request.kind == RequestKind::Call) {
        body["selector"] = Value(request.selector);
        body["scalars"] = scalarsValue(request.scalars);
        body["struct"] = Value(request.structInput);
        body["scalarOutCount"] = Value(request.scalarOutCount);
        body["structOutSize"] = Value(static_cast<unsigned long long>(request.structOutSize));
        // The presence of "async" is what marks an asynchronous call for parseRequest; a plain
        // call carries neither this key nor a port.
        if (!request.asyncReference.empty()) {
            body["async"] = scalarsValue(request.asyncReference);
            body["port"] = Value(static_cast<unsigned long long>(request.port));
        }
    }
    if (request.kind == RequestKind::NotificationPort)
        body["port"] = Value(static_cast<unsigned long long>(request.port));
    return body;
}

// The inverse of encodeRequest, run on what a client sent, so each field is checked for type and
// range before it is used. The type is required for every kind, including those that ignore it.
Result<Request> parseRequest(const Value::Dict& body) {
    Request request;
    auto kind = body.find("kind");
    const std::string* text = kind != body.end() ? kind->second.asString() : nullptr;
    if (text == nullptr)
        return wireError("a request without a kind");
    if (*text == "open")
        request.kind = RequestKind::Open;
    else if (*text == "call")
        request.kind = RequestKind::Call;
    else if (*text == "port")
        request.kind = RequestKind::NotificationPort;
    else if (*text == "map")
        request.kind = RequestKind::MapMemory;
    else
        return wireError("a request of an unknown kind");
    const Value bodyValue(body);
    auto type = uint32Of(bodyValue["type"]);
    if (!type)
        return wireError("a request without a type");
    request.type = *type;
    if (request.kind == RequestKind::Call) {
        auto selector = uint32Of(bodyValue["selector"]);
        auto scalarOutCount = uint32Of(bodyValue["scalarOutCount"]);
        auto structOutSize = unsignedOf(bodyValue["structOutSize"]);
        auto scalars = scalarsOf(bodyValue["scalars"]);
        auto input = structOf(bodyValue["struct"]);
        // Scalars and structure may be null, which reads as empty; the selector and both output
        // sizes must be numbers.
        if (!selector || !scalarOutCount || !structOutSize || !scalars || !input)
            return wireError("a call with a missing or malformed field");
        request.selector = *selector;
        // Clamped here as well as in the client, since the number comes from the peer: 100 becomes
        // 16. structOutSize is passed on to the handler as received.
        request.scalarOutCount = std::min<std::uint32_t>(*scalarOutCount, kMaxScalars);
        request.structOutSize = *structOutSize;
        request.scalars = std::move(*scalars);
        request.structInput = std::move(*input);
        if (bodyValue.contains("async")) {
            auto reference = scalarsOf(bodyValue["async"]);
            auto port = unsignedOf(bodyValue["port"]);
            // The explicit test for empty is needed because scalarsOf accepts null as an empty
            // list.
            if (!reference || reference->empty() || !port)
                return wireError("an asynchronous call with a malformed reference or port");
            request.asyncReference = std::move(*reference);
            request.port = *port;
        }
    }
    if (request.kind == RequestKind::NotificationPort) {
        auto port = unsignedOf(bodyValue["port"]);
        if (!port)
            return wireError("a notification port that is not a number");
        request.port = *port;
    }
    return request;
}

// Writes only the fields that hold something besides the status; parseReply reads the omitted
// scalars and structure as empty.
Value::Dict encodeReply(const Reply& reply) {
    Value::Dict body;
    body["status"] = Value(reply.status);
    if (!reply.scalars.empty())
        body["scalars"] = scalarsValue(reply.scalars);
    if (!reply.structOutput.empty())
        body["struct"] = Value(reply.structOutput);
    if (reply.memorySize > 0)
        body["memorySize"] = Value(static_cast<unsigned long long>(reply.memorySize));
    return body;
}

// Fails on the first malformed field, so a caller gets either a fully checked reply or an error.
Result<Reply> parseReply(const Value::Dict& body) {
    const Value bodyValue(body);
    Reply reply;
    auto status = uint32Of(bodyValue["status"]);
    if (!status)
        return wireError("an answer without a 32-bit status");
    reply.status = *status;
    auto scalars = scalarsOf(bodyValue["scalars"]);
    if (!scalars)
        return scalars.error();
    auto output = structOf(bodyValue["struct"]);
    if (!output)
        return output.error();
    reply.scalars = std::move(*scalars);
    reply.structOutput = std::move(*output);
    if (const Value& size = bodyValue["memorySize"]; !size.isNull()) {
        auto memorySize = unsignedOf(size);
        // The bound is inclusive: 4294967296 passes and 4294967297 is refused.
        if (!memorySize || *memorySize > (std::uint64_t{1} << 32))
            return wireError("a memory size that is not a number up to 4 GiB");
        reply.memorySize = *memorySize;
    }
    return reply;
}

// A replyToID of 0 makes the frame a request that wants an answer, and any other value makes it a
// reply, so answering needs a message id other than 0. A negative descriptor means none is sent.
// The caller keeps its own descriptor, as the receiver gets a duplicate.
Result<void> writeFrame(int socket, std::uint64_t messageID, std::uint64_t replyToID, Value::Dict body,
                        int descriptor) {
    qlm::FrameHeader header;
    header.flags = replyToID != 0 ? qlm::kFrameFlagReply : qlm::kFrameFlagWantsReply;
    header.messageID = messageID;
    header.replyToID = replyToID;
    std::vector<std::string> descriptorKeys;
    // The frame has to name the descriptor, because readFrame drops one that arrives with an empty
    // key list.
    if (descriptor >= 0)
        descriptorKeys.push_back("memory");
    auto frame = qlm::encodeFrame(header, std::move(body), descriptorKeys);
    if (!frame)
        return frame.error();
    std::size_t done = 0;
    while (done < frame->size()) {
        iovec io{frame->data() + done, frame->size() - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        // Attached to the first piece only; if a partial send is continued, attaching it again
        // would deliver a second duplicate.
        if (done == 0 && descriptor >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
        }
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return wireError(format("writing a frame failed: %s", std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads the fixed-size header first, since it gives the length of the body. Both reads accept a
// descriptor, and readFully keeps only the first that arrives. With a null pointer, each received
// descriptor is closed.
Result<qlm::Frame> readFrame(int socket, qlm::UniqueFd* descriptor) {
    std::vector<std::uint8_t> bytes(qlm::kFrameHeaderSize);
    if (!readFully(socket, bytes.data(), bytes.size(), descriptor))
        return wireError("the peer went away");
    auto header = qlm::parseFrameHeader(bytes);
    if (!header)
        return header.error();
    if (header->descriptorCount > 1)
        return wireError("a frame with more than one descriptor");
    // The header bytes stay at the front, because parseFrame is given the whole frame.
    bytes.resize(header->frameSize());
    if (!readFully(socket, bytes.data() + qlm::kFrameHeaderSize, header->bodyLength, descriptor))
        return wireError("the peer went away");
    auto frame = qlm::parseFrame(bytes);
    if (!frame)
        return frame.error();
    // A descriptor the frame does not name is not taken.
    if (descriptor != nullptr && frame->descriptorKeys.empty())
        descriptor->reset();
    return frame;
}

// Answers one request at a time, in order of arrival, until the connection fails or a control
// frame comes. The socket is not closed here and remains the caller's. No descriptor is accepted
// from the client.
void serveConnection(int socket, const RequestHandler& handler) {
    for (;;) {
        auto frame = readFrame(socket, nullptr);
        if (!frame || frame->header.isControl())
            return;
        auto request = parseRequest(frame->body);
        Reply reply;
        // Made anew for each request, so memory handed over by the handler is closed once its
        // answer has been written.
        qlm::UniqueFd memory;
        // A malformed request inside an intact frame leaves the stream in step, so it is answered
        // with a status and the loop goes on.
        if (!request)
            reply.status = kKernBadArgument;
        else
            reply = handler(*request, &memory);
        // A size without a descriptor would promise memory that is not there, so it is removed
        // from the answer.
        if (!memory)
            reply.memorySize = 0;
        // The request's id serves both as the reply's own id and as the id answered, the latter
        // being what exchange compares.
        if (!writeFrame(socket, frame->header.messageID, frame->header.messageID, encodeReply(reply),
                        memory.get()))
            return;
    }
}

// Returns the listening socket; accepting connections and handing them to serveConnection is left
// to the caller.
Result<qlm::UniqueFd> listenAsService(std::string_view className) {
    if (!validClassName(className))
        return wireError("not a service class name");
    const std::filesystem::path dir = serviceDirectory();
    if (auto made = Roots::makeDirectory(dir, Roots::kSharedDirectoryMode); !made)
        return made.error();
    const std::string path = (dir / std::string(className)).string();
    // Bound under a temporary name and renamed once listening, so that a client woken by its
    // appearance never finds it refusing.
    const std::string bound = path + ".new";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The temporary name is the one measured because it is the one bound, being four characters
    // longer than the final path.
    if (bound.size() >= sizeof address.sun_path)
        return wireError("the socket path is too long");
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    qlm::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return wireError(format("socket failed: %s", std::strerror(errno)));
    ::unlink(bound.c_str());
    // The order matters: listen comes before rename, so the final name appears only when
    // connections can be queued. The rename replaces a socket file left under that name in one
    // step, and waiting clients see it as IN_MOVED_TO.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 16) != 0 || ::rename(bound.c_str(), path.c_str()) != 0)
        return wireError(format("binding %s failed: %s", path.c_str(), std::strerror(errno)));
    return socket;
}

}  // namespace svx::platform::fostrel
