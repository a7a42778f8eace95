#include "platform/dynamic_store.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include "platform/network_interfaces.h"
#include "platform/preferences.h"

namespace svx::platform {

namespace {

constexpr const char* kInterfacePrefix = "State:/Network/Interface/";

std::string wifiInterface() {
    const Value value = Preferences::shared().copyValue("WiFiInterface", "com.orvale.svx");
    const std::string* name = value.asString();
    return name ? *name : std::string();
}

// The Linux interface's name in the store, and back.
std::string storeName(const std::string& linuxName) {
    const std::string wifi = wifiInterface();
    return !wifi.empty() && linuxName == wifi ? std::string(kSVXWiFiInterfaceName) : linuxName;
}

std::string linuxName(const std::string& storeName) {
    const std::string wifi = wifiInterface();
    return !wifi.empty() && storeName == kSVXWiFiInterfaceName ? wifi : storeName;
}

// The interface's name from the event: the kernel's current name, else the label it carries.
std::string eventInterfaceName(const nlmsghdr* message) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(info->ifa_index, name))
        return name;
    int remaining = static_cast<int>(IFA_PAYLOAD(message));
    for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type != IFA_LABEL)
            continue;
        const auto* text = static_cast<const char*>(RTA_DATA(attribute));
        return std::string(text, strnlen(text, RTA_PAYLOAD(attribute)));
    }
    return {};
}

}  // namespace

std::shared_ptr<DynamicStore> DynamicStore::create(std::string name, Callback callback) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<DynamicStore>(new DynamicStore(std::move(name), std::move(callback), fd));
}

DynamicStore::DynamicStore(std::string name, Callback callback, int fd)
    : m_name(std::move(name)), m_callback(std::move(callback)), m_fd(fd) {}

DynamicStore::~DynamicStore() {
    if (m_watcher)
        m_watcher->cancel();
    ::close(m_fd);
}

bool DynamicStore::setNotificationKeys(const std::vector<std::string>& keys,
                                       const std::vector<std::string>& patterns) {
    try {
        for (const auto& pattern : patterns)
            (void)std::regex(pattern);
    } catch (const std::regex_error&) {
        return false;
    }
    m_keys = keys;
    m_patterns = patterns;
    return true;
}

bool DynamicStore::setDispatchQueue(Queue& queue) {
    if (m_watcher)
        m_watcher->cancel();
    m_watcher = FdWatcher::create(queue, m_fd, FdWatcher::Event::Readable, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->readEvents();
    });
    return m_watcher != nullptr;
}

void DynamicStore::readEvents() {
    std::vector<std::string> changed;
    std::vector<std::regex> patterns;
    for (const auto& pattern : m_patterns)
        patterns.emplace_back(pattern);
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR)
            continue;
        // Drained, or events were lost (ENOBUFS): what arrived is reported.
        if (received <= 0)
            break;
        auto remaining = static_cast<unsigned int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR)
                continue;
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                continue;
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
            if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
                continue;
            const std::string name = eventInterfaceName(message);
            if (name.empty())
                continue;
            const std::string key =
                kInterfacePrefix + storeName(name) + (info->ifa_family == AF_INET ? "/IPv4" : "/IPv6");
            const bool wanted = std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end() ||
                                std::any_of(patterns.begin(), patterns.end(), [&](const std::regex& pattern) {
                                    return std::regex_match(key, pattern);
                                });
            if (wanted && std::find(changed.begin(), changed.end(), key) == changed.end())
                changed.push_back(key);
        }
    }
    if (!changed.empty() && m_callback)
        m_callback(changed);
}

std::optional<Value> DynamicStore::copyValue(const std::string& key) const {
    const std::string prefix = kInterfacePrefix;
    if (key.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string rest = key.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    const std::string kind = rest.substr(slash + 1);
    if (kind != "IPv4" && kind != "IPv6")
        return std::nullopt;
    const int family = kind == "IPv4" ? AF_INET : AF_INET6;
    const std::string name = linuxName(rest.substr(0, slash));
    if (::if_nametoindex(name.c_str()) == 0)
        return std::nullopt;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    Value::Array addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || name != entry->ifa_name)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (::inet_ntop(family, bytes, text, sizeof text))
            addresses.emplace_back(std::string(text));
    }
    ::freeifaddrs(list);
    // Without any address the key says so: a store has no value for it.
    if (addresses.empty())
        return std::nullopt;
    return Value(Value::Dict{{"Addresses", Value(std::move(addresses))}});
}

}  // namespace svx::platform
