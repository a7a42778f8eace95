// The network configuration of a session: the store's codec, the lock and the sets and services.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_util.h"
#include "platform/guid.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/system_configuration_preferences.h"

namespace svx::platform {

namespace {

template <class Map>
std::vector<std::string> keysOf(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}
namespace fs = std::filesystem;

constexpr const char* kStoreDevicePath = "/Library/Preferences/SystemConfiguration/preferences.plist";
constexpr const char* kAppliedDevicePath = "/Library/Preferences/SystemConfiguration/applied.plist";

// Keys of the store.
constexpr const char* kGenerationKey = "Generation";
constexpr const char* kCurrentSetKey = "CurrentSet";
constexpr const char* kSetsKey = "Sets";
constexpr const char* kServicesKey = "Services";
constexpr const char* kNameKey = "Name";
constexpr const char* kInterfaceKey = "Interface";
constexpr const char* kTypeKey = "Type";
constexpr const char* kHardwareAddressKey = "HardwareAddress";
constexpr const char* kPrimaryRankKey = "PrimaryRank";
constexpr const char* kConfiguredKey = "Configured";

Error configurationError(std::int64_t code, const std::string& why) {
    return Error::withDescription(kSystemConfigurationPreferencesErrorDomain, code, why);
}

Error damaged(const std::string& why) {
    return configurationError(kSystemConfigurationErrorDamaged,
                              "The network configuration is damaged: " + why);
}

// A string of the dictionary: none when absent, an error when of another kind or too long.
Result<std::optional<std::string>> optionalString(const Value::Dict& dict, const char* key) {
    const auto it = dict.find(key);
    if (it == dict.end())
        return std::optional<std::string>();
    const std::string* text = it->second.asString();
    if (text == nullptr)
        return damaged(std::string(key) + " is a " + it->second.kindName() + ", not a string");
    if (text->size() > NetworkConfiguration::kMaxStringLength)
        return damaged(std::string(key) + " is too long");
    return std::optional<std::string>(*text);
}

Result<std::string> requiredString(const Value::Dict& dict, const char* key) {
    auto text = optionalString(dict, key);
    if (!text)
        return text.error();
    if (!*text)
        return damaged(std::string("no ") + key);
    return **text;
}

Result<const Value::Dict*> dictionaryOf(const Value& value, const std::string& what) {
    const Value::Dict* dict = value.asDict();
    if (dict == nullptr)
        return damaged(what + " is a " + value.kindName() + ", not a dictionary");
    if (dict->size() > NetworkConfiguration::kMaxEntries)
        return damaged(what + " has too many entries");
    return dict;
}

bool isStoreID(std::string_view id) {
    return !id.empty() && id.size() <= NetworkConfiguration::kMaxStringLength;
}

Result<NetworkConfiguration::Service> decodeService(const Value& value) {
    auto dict = dictionaryOf(value, "a service");
    if (!dict)
        return dict.error();
    NetworkConfiguration::Service service;
    const auto interfaceValue = (*dict)->find(kInterfaceKey);
    if (interfaceValue == (*dict)->end())
        return damaged("a service has no interface");
    auto interface = dictionaryOf(interfaceValue->second, "an interface");
    if (!interface)
        return interface.error();
    auto name = requiredString(**interface, kNameKey);
    auto type = requiredString(**interface, kTypeKey);
    auto address = optionalString(**interface, kHardwareAddressKey);
    if (!name)
        return name.error();
    if (!type)
        return type.error();
    if (!address)
        return address.error();
    service.interface = {*name, *type, address->value_or("")};
    if (const auto rank = (*dict)->find(kPrimaryRankKey); rank != (*dict)->end()) {
        const auto number = rank->second.asInt();
        if (!number || *number < 0 || *number > static_cast<std::int64_t>(NetworkServicePrimaryRank::Never))
            return damaged("a primary rank is not one of 0 to 3");
        service.primaryRank = static_cast<NetworkServicePrimaryRank>(*number);
    }
    if (const auto configured = (*dict)->find(kConfiguredKey); configured != (*dict)->end()) {
        const auto flag = configured->second.asBool();
        if (!flag)
            return damaged("Configured is not a boolean");
        service.configured = *flag;
    }
    return service;
}

Result<NetworkConfiguration::Set> decodeSet(const Value& value, const NetworkConfiguration& configuration) {
    auto dict = dictionaryOf(value, "a set");
    if (!dict)
        return dict.error();
    NetworkConfiguration::Set set;
    auto name = optionalString(**dict, kNameKey);
    if (!name)
        return name.error();
    set.name = name->value_or("");
    const auto services = (*dict)->find(kServicesKey);
    if (services == (*dict)->end())
        return set;
    const Value::Array* ids = services->second.asArray();
    if (ids == nullptr)
        return damaged("the services of a set are not an array");
    if (ids->size() > NetworkConfiguration::kMaxEntries)
        return damaged("a set has too many services");
    for (const Value& id : *ids) {
        const std::string* text = id.asString();
        if (text == nullptr || !configuration.services.contains(*text))
            return damaged("a set names a service that is not there");
        if (std::find(set.serviceIDs.begin(), set.serviceIDs.end(), *text) != set.serviceIDs.end())
            return damaged("a set names a service twice");
        set.serviceIDs.push_back(*text);
    }
    return set;
}

// The store file's bytes, trusted only when no user but root and this one can change it; none
// when there is no store yet.
Result<std::optional<Value::Data>> readStore(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<Value::Data>();
        return configurationError(kSystemConfigurationErrorAccess,
                                  "Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    std::optional<std::string> refused;
    if (::fstat(fd, &st) != 0)
        refused = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (auto why = files::whyOthersCanChange(st, false))
        refused = *why;
    else if (static_cast<std::uintmax_t>(st.st_size) > NetworkConfiguration::kMaxFileSize)
        refused = "too large";
    Value::Data bytes;
    if (!refused) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                refused = n < 0 ? std::strerror(errno) : "it shrank while read";
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (refused)
        return configurationError(kSystemConfigurationErrorAccess, path.string() + ": " + *refused);
    return std::optional<Value::Data>(std::move(bytes));
}

Result<NetworkConfiguration> loadStore() {
    auto bytes = readStore(SystemConfigurationPreferences::storePath());
    if (!bytes)
        return bytes.error();
    if (!*bytes)
        return NetworkConfiguration{};
    return NetworkConfiguration::decode(**bytes);
}

Error invalid(const std::string& what, const std::string& id) {
    return configurationError(kSystemConfigurationErrorInvalidArgument, "No " + what + " " + id);
}
}  // namespace

Result<NetworkConfiguration> NetworkConfiguration::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxFileSize)
        return damaged("too large");
    auto decoded = plist::decode(bytes);
    if (!decoded)
        return damaged(decoded.error().localizedDescription());
    auto top = dictionaryOf(*decoded, "the store");
    if (!top)
        return top.error();
    NetworkConfiguration configuration;
    if (const auto generation = (*top)->find(kGenerationKey); generation != (*top)->end()) {
        const auto number = generation->second.asInt();
        if (!number || *number < 0)
            return damaged("the generation is not a count");
        configuration.generation = *number;
    }
    // Services first: sets refer to them.
    if (const auto services = (*top)->find(kServicesKey); services != (*top)->end()) {
        auto dict = dictionaryOf(services->second, "the services");
        if (!dict)
            return dict.error();
        for (const auto& [id, value] : **dict) {
            if (!isStoreID(id))
                return damaged("a service ID is empty or too long");
            auto service = decodeService(value);
            if (!service)
                return service.error();
            configuration.services.emplace(id, std::move(*service));
        }
    }
    if (const auto sets = (*top)->find(kSetsKey); sets != (*top)->end()) {
        auto dict = dictionaryOf(sets->second, "the sets");
        if (!dict)
            return dict.error();
        for (const auto& [id, value] : **dict) {
            if (!isStoreID(id))
                return damaged("a set ID is empty or too long");
            auto set = decodeSet(value, configuration);
            if (!set)
                return set.error();
            configuration.sets.emplace(id, std::move(*set));
        }
    }
    auto current = optionalString(**top, kCurrentSetKey);
    if (!current)
        return current.error();
    configuration.currentSetID = current->value_or("");
    if (!configuration.currentSetID.empty() && !configuration.sets.contains(configuration.currentSetID))
        return damaged("the current set is not there");
    return configuration;
}

Result<Value::Data> NetworkConfiguration::encode() const {
    Value::Dict servicesDict;
    for (const auto& [id, service] : services) {
        Value::Dict interfaceDict{{kNameKey, Value(service.interface.name)},
                                  {kTypeKey, Value(service.interface.type)}};
        if (!service.interface.hardwareAddress.empty())
            interfaceDict[kHardwareAddressKey] = Value(service.interface.hardwareAddress);
        servicesDict[id] =
            Value(Value::Dict{{kInterfaceKey, Value(std::move(interfaceDict))},
                              {kPrimaryRankKey, Value(static_cast<std::int64_t>(service.primaryRank))},
                              {kConfiguredKey, Value(service.configured)}});
    }
    Value::Dict setsDict;
    for (const auto& [id, set] : sets) {
        Value::Array ids;
        for (const std::string& serviceID : set.serviceIDs)
            ids.emplace_back(serviceID);
        setsDict[id] = Value(Value::Dict{{kNameKey, Value(set.name)}, {kServicesKey, Value(std::move(ids))}});
    }
    Value::Dict top{{kGenerationKey, Value(generation)},
                    {kSetsKey, Value(std::move(setsDict))},
                    {kServicesKey, Value(std::move(servicesDict))}};
    if (!currentSetID.empty())
        top[kCurrentSetKey] = Value(currentSetID);
    return plist::encodeBinary(Value(std::move(top)));
}

SystemConfigurationPreferences::SystemConfigurationPreferences() = default;

SystemConfigurationPreferences::~SystemConfigurationPreferences() {
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

fs::path SystemConfigurationPreferences::storePath() {
    return Roots::devicePath(kStoreDevicePath).value();
}

fs::path SystemConfigurationPreferences::appliedPath() {
    return Roots::devicePath(kAppliedDevicePath).value();
}

std::string SystemConfigurationPreferences::errorString(std::int64_t code) {
    switch (code) {
        case 0:
            return "Success!";
        case kSystemConfigurationErrorFailed:
            return "Failed!";
        case kSystemConfigurationErrorInvalidArgument:
            return "Invalid argument!";
        case kSystemConfigurationErrorAccess:
            return "Permission denied!";
        case kSystemConfigurationErrorLocked:
            return "Configuration locked by another session!";
        case kSystemConfigurationErrorNeedLock:
            return "Lock required for this operation!";
        case kSystemConfigurationErrorStale:
            return "Configuration changed since it was read!";
        case kSystemConfigurationErrorDamaged:
            return "Configuration damaged!";
        default:
            return "Unknown error: " + std::to_string(code);
    }
}

Result<NetworkConfiguration*> SystemConfigurationPreferences::configuration() {
    if (!m_configuration) {
        auto loaded = loadStore();
        if (!loaded)
            return loaded.error();
        m_configuration = std::move(*loaded);
    }
    return &*m_configuration;
}

Result<NetworkConfiguration::Set*> SystemConfigurationPreferences::findSet(const std::string& setID) {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    const auto set = (*configuration)->sets.find(setID);
    if (set == (*configuration)->sets.end())
        return invalid("set", setID);
    return &set->second;
}

Result<NetworkConfiguration::Service*> SystemConfigurationPreferences::findService(
    const std::string& serviceID) {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    const auto service = (*configuration)->services.find(serviceID);
    if (service == (*configuration)->services.end())
        return invalid("service", serviceID);
    return &service->second;
}

bool SystemConfigurationPreferences::synchronize() {
    if (m_lockFd >= 0)
        return false;
    m_configuration.reset();
    return true;
}

Result<void> SystemConfigurationPreferences::lock(bool wait) {
    if (m_lockFd >= 0)
        return configurationError(kSystemConfigurationErrorLocked, "The session holds the lock already");
    const fs::path store = storePath();
    if (auto made = Roots::makeDirectory(store.parent_path(), Roots::kSharedDirectoryMode); !made)
        return configurationError(kSystemConfigurationErrorAccess, made.error().localizedDescription());
    const fs::path lockPath = store.string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return configurationError(kSystemConfigurationErrorAccess,
                                  "Cannot open " + lockPath.string() + ": " + std::strerror(errno));
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        return configurationError(
            error == EWOULDBLOCK ? kSystemConfigurationErrorLocked : kSystemConfigurationErrorAccess,
            "Cannot lock " + lockPath.string() + ": " + std::strerror(error));
    }
    // The session's view must be the store as it is now, or a commit would undo another's.
    if (m_configuration) {
        auto now = loadStore();
        if (!now || now->generation != m_configuration->generation) {
            ::close(fd);
            return now ? configurationError(kSystemConfigurationErrorStale,
                                            errorString(kSystemConfigurationErrorStale))
                       : now.error();
        }
    }
    m_lockFd = fd;
    return {};
}

Result<void> SystemConfigurationPreferences::unlock() {
    if (m_lockFd < 0)
        return configurationError(kSystemConfigurationErrorNeedLock, "The session holds no lock");
    ::close(m_lockFd);
    m_lockFd = -1;
    return {};
}

Result<void> SystemConfigurationPreferences::commit() {
    if (m_lockFd < 0)
        return configurationError(kSystemConfigurationErrorNeedLock,
                                  errorString(kSystemConfigurationErrorNeedLock));
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    NetworkConfiguration next = **configuration;
    ++next.generation;
    auto bytes = next.encode();
    if (!bytes)
        return configurationError(kSystemConfigurationErrorFailed, bytes.error().localizedDescription());
    // Others read the configuration; only root writes it.
    if (auto written = files::writeAtomically(storePath(), *bytes, 0644); !written)
        return configurationError(kSystemConfigurationErrorAccess, written.error().localizedDescription());
    (*configuration)->generation = next.generation;
    return {};
}

Result<void> SystemConfigurationPreferences::apply() {
    if (m_lockFd < 0)
        return configurationError(kSystemConfigurationErrorNeedLock,
                                  errorString(kSystemConfigurationErrorNeedLock));
    // What is applied is what was committed, whatever this session changed since.
    auto committed = loadStore();
    if (!committed)
        return committed.error();
    auto bytes = plist::encodeBinary(Value(Value::Dict{{kGenerationKey, Value(committed->generation)}}));
    if (!bytes)
        return configurationError(kSystemConfigurationErrorFailed, bytes.error().localizedDescription());
    if (auto written = files::writeAtomically(appliedPath(), *bytes, 0644); !written)
        return configurationError(kSystemConfigurationErrorAccess, written.error().localizedDescription());
    return {};
}

Result<std::vector<std::string>> SystemConfigurationPreferences::copyAllSets() {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    return keysOf((*configuration)->sets);
}

Result<std::string> SystemConfigurationPreferences::createSet() {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    if ((*configuration)->sets.size() >= NetworkConfiguration::kMaxEntries)
        return configurationError(kSystemConfigurationErrorFailed, "Too many sets");
    std::string id = stringGUID();
    (*configuration)->sets.emplace(id, NetworkConfiguration::Set{});
    return id;
}

Result<void> SystemConfigurationPreferences::setCurrentSet(const std::string& setID) {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    if (!(*configuration)->sets.contains(setID))
        return invalid("set", setID);
    (*configuration)->currentSetID = setID;
    return {};
}

Result<std::string> SystemConfigurationPreferences::currentSet() {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    if ((*configuration)->currentSetID.empty())
        return configurationError(kSystemConfigurationErrorInvalidArgument, "No current set");
    return (*configuration)->currentSetID;
}

Result<void> SystemConfigurationPreferences::setSetName(const std::string& setID,
                                                        const std::string& setName) {
    const auto set = findSet(setID);
    if (!set)
        return set.error();
    if (setName.size() > NetworkConfiguration::kMaxStringLength)
        return configurationError(kSystemConfigurationErrorInvalidArgument, "The set name is too long");
    (*set)->name = setName;
    return {};
}

Result<std::string> SystemConfigurationPreferences::setName(const std::string& setID) {
    const auto set = findSet(setID);
    if (!set)
        return set.error();
    return (*set)->name;
}

Result<std::vector<std::string>> SystemConfigurationPreferences::servicesOfSet(const std::string& setID) {
    const auto set = findSet(setID);
    if (!set)
        return set.error();
    return (*set)->serviceIDs;
}

Result<bool> SystemConfigurationPreferences::addServiceToSet(const std::string& setID,
                                                             const std::string& serviceID) {
    const auto set = findSet(setID);
    if (!set)
        return set.error();
    if (const auto service = findService(serviceID); !service)
        return service.error();
    auto& ids = (*set)->serviceIDs;
    if (std::find(ids.begin(), ids.end(), serviceID) != ids.end())
        return false;
    ids.push_back(serviceID);
    return true;
}

Result<std::vector<std::string>> SystemConfigurationPreferences::copyAllServices() {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    return keysOf((*configuration)->services);
}

Result<std::string> SystemConfigurationPreferences::createService(
    const NetworkInterfaceConfiguration& interface) {
    auto configuration = this->configuration();
    if (!configuration)
        return configuration.error();
    if (interface.name.empty() || interface.name.size() > NetworkConfiguration::kMaxStringLength ||
        interface.type.empty() || interface.type.size() > NetworkConfiguration::kMaxStringLength ||
        interface.hardwareAddress.size() > NetworkConfiguration::kMaxStringLength)
        return configurationError(kSystemConfigurationErrorInvalidArgument, "Not an interface to configure");
    if ((*configuration)->services.size() >= NetworkConfiguration::kMaxEntries)
        return configurationError(kSystemConfigurationErrorFailed, "Too many services");
    std::string id = stringGUID();
    (*configuration)->services.emplace(id, NetworkConfiguration::Service{.interface = interface});
    return id;
}

Result<NetworkInterfaceConfiguration> SystemConfigurationPreferences::serviceInterface(
    const std::string& serviceID) {
    const auto service = findService(serviceID);
    if (!service)
        return service.error();
    return (*service)->interface;
}

Result<void> SystemConfigurationPreferences::establishDefaultConfiguration(const std::string& serviceID) {
    const auto service = findService(serviceID);
    if (!service)
        return service.error();
    (*service)->configured = true;
    return {};
}

Result<void> SystemConfigurationPreferences::setPrimaryRank(const std::string& serviceID,
                                                            NetworkServicePrimaryRank rank) {
    const auto service = findService(serviceID);
    if (!service)
        return service.error();
    (*service)->primaryRank = rank;
    return {};
}

Result<NetworkServicePrimaryRank> SystemConfigurationPreferences::primaryRank(const std::string& serviceID) {
    const auto service = findService(serviceID);
    if (!service)
        return service.error();
    return (*service)->primaryRank;
}

}  // namespace svx::platform
