#include "client/service.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "client/known_accounts.h"
#include "platform/brimmond.h"
#include "platform/device_properties.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/send_parameters.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

using platform::Value;

// The data command and the listener capabilities that bring this service's data and send news.
constexpr std::int64_t kDataCommand = 242;
constexpr std::int64_t kConsumesOutgoingMessageUpdates = 1 << 1;
constexpr std::int64_t kConsumesIncomingData = 1 << 3;

std::string textOr(const Value& value, std::string fallback = {}) {
    const std::string* text = value.asString();
    return text ? *text : fallback;
}

}  // namespace

SVXService::SVXService(std::string serviceName) : m_serviceName(std::move(serviceName)) {
    const std::string program = program_invocation_short_name;
    m_connection = std::make_unique<SVXDaemonConnection>(
        SVXDaemonConnection::Setup{
            .serviceName = kSVXDaemonAuthGrantPortName,
            .listenerID = SVXDaemonConnection::listenerIDWithPrefix(program + "-" + m_serviceName),
            .setupInfo = {{"services", Value(Value::Array{Value(m_serviceName)})},
                          {"processName", Value(program)}}},
        [this](const platform::qlm::Invocation& callback) { received(callback); });
    const Value services(Value::Array{Value(m_serviceName)});
    m_connection->call("setListenerServices:commands:capabilities:",
                       {services, Value(Value::Array{Value(kDataCommand)}),
                        Value(kConsumesIncomingData | kConsumesOutgoingMessageUpdates)});
    m_connection->call("registerForNotificationsOnServices:", {services});
}

SVXService::~SVXService() {
    m_connection.reset();
}

std::vector<std::string> SVXService::accounts() const {
    std::lock_guard lock(m_mutex);
    return m_accounts;
}

std::vector<SVXDevice> SVXService::devices() const {
    std::lock_guard lock(m_mutex);
    if (!m_activeDevice)
        return {};
    // The daemon names the paired device as a sender by its unique ID.
    return {SVXDevice{.uniqueID = *m_activeDevice,
                      .identifiers = {"device:" + *m_activeDevice},
                      .isDefaultPairedDevice = true,
                      .isActive = true,
                      .isNearby = deviceIsNearby(*m_activeDevice)}};
}

bool SVXService::deviceIsNearby(const std::string& uniqueID) const {
    platform::Brimmond& brimmond = platform::Brimmond::shared();
    auto found = m_stateTokens.find(uniqueID);
    if (found == m_stateTokens.end()) {
        auto token =
            brimmond.registerCheck(platform::format("%@-%@", platform::SVXDeviceStateTokenPrefix, uniqueID));
        if (!token)
            return false;
        found = m_stateTokens.emplace(uniqueID, *token).first;
    }
    const auto state = brimmond.getState(found->second);
    return state && (*state & platform::kSVXDeviceStatePropertiesIsNearby) != 0;
}

std::optional<std::string> SVXService::sendData(const Value::Data& data,
                                                const std::vector<std::string>& destinations,
                                                std::int64_t priority, const Value::Dict& options) {
    std::string account;
    {
        std::lock_guard lock(m_mutex);
        if (m_accounts.empty())
            return std::nullopt;
        account = m_accounts.front();
    }
    const Value given(options);
    platform::SVXSendParameters parameters;
    parameters.data = data;
    parameters.destinations = destinations;
    parameters.accountUniqueID = account;
    parameters.priority = priority;
    parameters.identifier = textOr(given["identifier"], platform::stringGUID());
    if (auto timeout = given["timeout"].asReal())
        parameters.timeout = *timeout;
    if (const std::string* queueOne = given["queueOneIdentifier"].asString())
        parameters.queueOneIdentifier = *queueOne;
    if (!m_connection->call("sendMessageWithSendParameters:", {Value(parameters.dictionaryRepresentation())}))
        return std::nullopt;
    return parameters.identifier;
}

void SVXService::setDelegate(std::weak_ptr<SVXServiceDelegate> delegate, platform::Queue& queue) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
    m_delegateQueue = &queue;
}

void SVXService::notify(std::function<void(SVXServiceDelegate&)> call) {
    std::weak_ptr<SVXServiceDelegate> delegate;
    platform::Queue* queue = nullptr;
    {
        std::lock_guard lock(m_mutex);
        delegate = m_delegate;
        queue = m_delegateQueue;
    }
    if (!queue)
        return;
    queue->async([delegate, call = std::move(call)] {
        if (auto target = delegate.lock())
            call(*target);
    });
}

void SVXService::readSetupInfo(const Value::Dict& setupInfo) {
    const Value info(setupInfo);
    std::optional<std::string> active;
    if (const std::string* device = info["activeDeviceUniqueID"].asString())
        active = *device;
    std::vector<std::string> accounts = SVXKnownAccounts::shared().enabledAccounts(m_serviceName);
    {
        std::lock_guard lock(m_mutex);
        m_accounts = accounts;
        m_activeDevice = active;
    }
    notify([accounts](SVXServiceDelegate& delegate) { delegate.serviceActiveAccountsChanged(accounts); });
}

void SVXService::accountsMayHaveChanged() {
    std::vector<std::string> accounts = SVXKnownAccounts::shared().enabledAccounts(m_serviceName);
    {
        std::lock_guard lock(m_mutex);
        if (accounts == m_accounts)
            return;
        m_accounts = accounts;
    }
    notify([accounts](SVXServiceDelegate& delegate) { delegate.serviceActiveAccountsChanged(accounts); });
}

void SVXService::received(const platform::qlm::Invocation& callback) {
    const std::string& selector = callback.selector();
    if (selector == "setupCompleteWithInfo:") {
        if (const Value::Dict* info = callback.argument(0).asDict())
            readSetupInfo(*info);
    } else if (selector == "accountAdded:" || selector == "accountRemoved:" ||
               selector == "accountUpdated:" || selector == "accountsChanged:forTopic:" ||
               selector == "accountEnabled:onService:" || selector == "accountDisabled:onService:") {
        // The connection has put the change into the process's accounts already.
        accountsMayHaveChanged();
    } else if (selector == "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:") {
        const Value::Data* data = callback.argument(0).asData();
        if (!data || textOr(callback.argument(2)) != m_serviceName)
            return;
        const Value::Dict* context = callback.argument(5).asDict();
        std::string account = accounts().empty() ? std::string() : accounts().front();
        notify([account, data = *data, fromID = textOr(callback.argument(4)),
                context = context ? *context : Value::Dict{}](SVXServiceDelegate& delegate) {
            delegate.serviceAccountIncomingData(account, data, fromID, context);
        });
        // Taken: the daemon need not hold it for this client any longer.
        const Value contextValue = context ? Value(*context) : Value();
        m_connection->call(
            "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:"
            "messageSize:priority:broadcastID:",
            {contextValue["SVXMessageContextStorageGuid"],
             contextValue["SVXMessageContextOutgoingResponseIdentifier"], Value(account),
             contextValue["SVXMessageContextBroadcastTime"], Value(data->size()), Value(200),
             contextValue["SVXMessageContextBroadcastID"]});
    } else if (selector ==
               "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:"
               "context:") {
        if (callback.argument(5).asBool() != true)
            return;
        const std::string identifier = textOr(callback.argument(0));
        const std::string account = textOr(callback.argument(2));
        std::optional<platform::Error> error;
        if (!callback.argument(4).isNull())
            error = platform::Error::fromValue(callback.argument(4));
        const bool success = !error && callback.argument(3).asIntegral().value_or(0) == 0;
        notify([account, identifier, success, error](SVXServiceDelegate& delegate) {
            delegate.serviceAccountIdentifierDidSendWithSuccess(account, identifier, success, error);
        });
    } else if (selector == "didSwitchActivePairedDevice:forService:wasHandled:") {
        if (textOr(callback.argument(1)) != m_serviceName)
            return;
        const std::string device = textOr(callback.argument(0));
        {
            std::lock_guard lock(m_mutex);
            m_activeDevice = device.empty() ? std::nullopt : std::optional<std::string>(device);
        }
        notify([device](SVXServiceDelegate& delegate) {
            delegate.serviceDidSwitchActivePairedDevice(device, [] {});
        });
    }
}

}  // namespace svx
