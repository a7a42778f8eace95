#include "installhelper/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace svx::installhelper {

namespace {

// The kernel's table holds a line per mount: a few megabytes even on a host with thousands.
constexpr std::size_t kMaxMountInfoBytes = 16u << 20;
constexpr unsigned kLoopMajor = 7;

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > at) {
            fields.push_back(line.substr(at, stop - at));
        }
        at = stop + 1;
    }
    return fields;
}

// The kernel writes space, tab, newline and backslash in names as three octal digits after "\".
std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (field.size() - i < 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (std::size_t j = 1; j <= 3; ++j) {
            const char digit = field[i + j];
            if (digit < '0' || digit > '7') {
                return std::nullopt;
            }
            value = value * 8 + static_cast<unsigned>(digit - '0');
        }
        if (value > 0xFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
        i += 3;
    }
    return out;
}

std::optional<unsigned> number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<PqiMountEntry> parseLine(std::string_view line) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
        ++separator;
    }
    if (separator + 3 > fields.size() || !number(fields[0]) || !number(fields[1])) {
        return std::nullopt;
    }
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = number(device.substr(0, colon));
    const auto minor = number(device.substr(colon + 1));
    auto mountPoint = unescaped(fields[4]);
    auto source = unescaped(fields[separator + 2]);
    if (!major || !minor || !mountPoint || !source || mountPoint->empty() || mountPoint->front() != '/') {
        return std::nullopt;
    }
    return PqiMountEntry{*major, *minor, std::move(*mountPoint), std::string(fields[separator + 1]),
                         std::move(*source)};
}

std::optional<std::string> readAll(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxMountInfoBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::vector<PqiMountEntry> PqiParseMountInfo(std::string_view text) {
    std::vector<PqiMountEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (auto entry = parseLine(text.substr(at, stop - at))) {
            entries.push_back(std::move(*entry));
        }
        at = stop + 1;
    }
    return entries;
}

bool PqiIsLoopDeviceMount(const PqiMountEntry& entry) {
    if (entry.major == kLoopMajor) {
        return true;
    }
    constexpr std::string_view kLoop = "/dev/loop";
    const std::string_view source = entry.source;
    if (source.substr(0, kLoop.size()) != kLoop) {
        return false;
    }
    const std::string_view rest = source.substr(kLoop.size());
    const std::size_t partition = rest.find('p');
    if (partition == std::string_view::npos) {
        return digits(rest);
    }
    return digits(rest.substr(0, partition)) && digits(rest.substr(partition + 1));
}

std::vector<std::string> PqiLoopDeviceMountPoints(const std::filesystem::path& mountInfo,
                                                  const std::filesystem::path& below) {
    std::vector<std::string> points;
    const std::optional<std::string> text = readAll(mountInfo);
    if (!text) {
        return points;
    }
    const std::filesystem::path base = below.lexically_normal();
    for (const PqiMountEntry& entry : PqiParseMountInfo(*text)) {
        if (!PqiIsLoopDeviceMount(entry)) {
            continue;
        }
        const std::filesystem::path relative =
            std::filesystem::path(entry.mountPoint).lexically_normal().lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") {
            points.push_back(entry.mountPoint);
        }
    }
    return points;
}

}  // namespace svx::installhelper
