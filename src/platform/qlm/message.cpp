/*
 * Stores a message as two maps, body values and open descriptors, and keeps a key in at most one
 * of them: the setters drop the key from the other map before or after storing. Descriptors are
 * duplicated on the way in from a raw number and again on the way out, so the caller's and the
 * message's copies close independently. Replies are tied to their request by message ID, and two
 * printers render the content, one in full and one by shape only.
 */
#include "platform/qlm_message.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace svx::platform::qlm {

UniqueFd UniqueFd::duplicate(int fd) {
    if (fd < 0) {
        return UniqueFd();
    }
    // A failed fcntl gives -1 and leaves its reason in errno, which setDescriptor reads right
    // after this returns.
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

void Message::setBody(Value::Dict body) {
    m_body = std::move(body);
    // With descriptors a and b, a new body holding b and c leaves only descriptor a.
    for (auto it = m_descriptors.begin(); it != m_descriptors.end();) {
        it = m_body.contains(it->first) ? m_descriptors.erase(it) : std::next(it);
    }
}

const Value& Message::operator[](std::string_view key) const {
    // Static because a reference to it is returned for absent keys.
    static const Value kNull;
    auto it = m_body.find(key);
    return it == m_body.end() ? kNull : it->second;
}

void Message::set(std::string key, Value value) {
    // This lookup has to come before the insertion below, which moves key away.
    if (auto it = m_descriptors.find(key); it != m_descriptors.end()) {
        m_descriptors.erase(it);
    }
    m_body.insert_or_assign(std::move(key), std::move(value));
}

void Message::remove(std::string_view key) {
    if (auto it = m_body.find(key); it != m_body.end()) {
        m_body.erase(it);
    }
    if (auto it = m_descriptors.find(key); it != m_descriptors.end()) {
        m_descriptors.erase(it);
    }
}

Result<void> Message::setDescriptor(std::string key, int fd) {
    UniqueFd copy = UniqueFd::duplicate(fd);
    if (!copy) {
        // A negative fd never reaches fcntl, so errno would be stale here.
        int error = fd < 0 ? EBADF : errno;
        return Error(kQLMErrorDomain, kQLMErrorBadDescriptor,
                     {{kErrorDescriptionKey, Value("Cannot duplicate descriptor " + std::to_string(fd) +
                                                   " for key \"" + key + "\": " + std::strerror(error))},
                      {"errno", Value(error)}});
    }
    setDescriptor(std::move(key), std::move(copy));
    return {};
}

void Message::setDescriptor(std::string key, UniqueFd fd) {
    if (auto it = m_body.find(key); it != m_body.end()) {
        m_body.erase(it);
    }
    // Shared ownership lets several holders use one descriptor, which closes when the last of them
    // lets go.
    m_descriptors.insert_or_assign(std::move(key), std::make_shared<const UniqueFd>(std::move(fd)));
}

int Message::copyDescriptor(std::string_view key) const {
    auto it = m_descriptors.find(key);
    if (it == m_descriptors.end()) {
        return -1;
    }
    // The caller owns the result and must close it; -1 means either no such key or a failed
    // duplication.
    return UniqueFd::duplicate(it->second->get()).release();
}

bool Message::hasDescriptor(std::string_view key) const {
    return m_descriptors.find(key) != m_descriptors.end();
}

std::vector<std::string> Message::descriptorKeys() const {
    std::vector<std::string> keys;
    keys.reserve(m_descriptors.size());
    for (const auto& [key, fd] : m_descriptors) {
        keys.push_back(key);
    }
    return keys;
}

std::optional<Message> Message::createReply() const {
    // An ID of 0 counts as none, so there would be nothing for a reply to refer to.
    if (!m_wantsReply || m_messageID == 0) {
        return std::nullopt;
    }
    Message reply;
    reply.m_replyToID = m_messageID;
    return reply;
}

std::string Message::description() const {
    std::string out = Value(m_body).description();
    if (!m_descriptors.empty()) {
        out += " descriptors:";
        for (const auto& [key, fd] : m_descriptors) {
            out += " " + key;
        }
    }
    return out;
}

namespace {

// A value's kind, with its length where it has one.
std::string shapeOf(const Value& value) {
    // Contents never appear, only sizes: a five-byte string gives "string(5 bytes)".
    switch (value.kind()) {
        case Value::Kind::String:
            return "string(" + std::to_string(value.asString()->size()) + " bytes)";
        case Value::Kind::Data:
            return "data(" + std::to_string(value.asData()->size()) + " bytes)";
        case Value::Kind::Array:
        case Value::Kind::Dict:
            return std::string(value.kindName()) + "(" + std::to_string(value.size()) + ")";
        default:
            return value.kindName();
    }
}

}  // namespace

std::string Message::summary() const {
    constexpr std::size_t kMaxKeys = 32;
    constexpr std::size_t kMaxKeyBytes = 64;
    std::string out = "{";
    std::size_t shown = 0;
    for (const auto& [key, value] : m_body) {
        // With 40 keys, 32 are printed, followed by " ... 8 more".
        if (shown == kMaxKeys) {
            out += " ... " + std::to_string(m_body.size() - shown) + " more";
            break;
        }
        out += shown++ == 0 ? "" : ", ";
        // A client's key: printable ASCII only, so it can neither fake a line nor run on.
        for (std::size_t i = 0; i < key.size() && i < kMaxKeyBytes; ++i) {
            // Bytes from 0x80 up become '?' whether char is signed or not: they fail one
            // comparison or the other.
            out += key[i] >= 0x20 && key[i] < 0x7F ? key[i] : '?';
        }
        out += key.size() > kMaxKeyBytes ? "..." : "";
        out += ": " + shapeOf(value);
    }
    out += "}";
    // Descriptors are only counted, so their unfiltered key names stay out of the text.
    if (!m_descriptors.empty()) {
        out += " descriptors: " + std::to_string(m_descriptors.size());
    }
    return out;
}

}  // namespace svx::platform::qlm
