/*
 * Gives one account's invitation session what it needs before a signal goes out: the account's
 * identity (shown URI, push token, certificate, private key), the tables it keeps per conference,
 * and the yes-or-no checks a signal must pass. Identity is looked up afresh by the session's
 * account ID through the collaborators, so a change in the account shows at the next call; the
 * private key is the one part cached here. passesPreSendChecksForAction() ties the checks
 * together, and the first that fails ends the run. The session must already be owned by a
 * shared_ptr when completionBlock() is first called, because the block holds a weak reference to
 * it.
 */
#include "daemon/sessions/invitation_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/session_controller.h"
#include "platform/address_format.h"
#include "platform/caller_id.h"
#include "platform/device_support.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/message_delivery.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/redaction.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"
#include "platform/text.h"
#include "platform/velkor.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kInvitationCategory = "Invitation";
constexpr const char* kRegistrationCategory = "Registration";
// Phone-number accounts look up their registration under this fixed value, not under the number
// itself; see velkorRegistration().
constexpr const char* kPhoneNumberRegistrationValue = "phone-number-registration";
// Read from kConferenceDomain by messageTimeoutTimeForMessage(), where a positive number of
// seconds replaces the message's own time-out.
constexpr const char* kMessageDeliveryTimeoutKey = "MessageDeliveryTimeout";
constexpr const char* kConferenceDomain = "com.orvale.conference";
// What a client puts in place of a conference ID it does not know yet.
constexpr const char* kBogusConferenceIDPrefix = "ConferenceID:";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127. In the default C locale only A to Z change.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares exactly, including case, so a caller that wants a looser match has to normalize the
// item first, as callerURI() does.
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A value of another type and an empty string give the same result, so callers need one empty()
// test to treat both as unset.
std::string textOf(const Value& value) {
    const std::string* text = value.asString();
    return text ? *text : std::string();
}

}  // namespace

// The controller is held as a plain pointer, together with a weak handle on its lifetime flag,
// because a session may outlive it. A null controller stands for the shared one, and its lifetime
// handle then stays empty; the destructor depends on telling these two cases apart.
SVXDInvitationSession::SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                                             std::int32_t transportType, std::string accountUniqueID,
                                             SVXDSessionController* controller, Collaborators collaborators)
    : m_uniqueID(std::move(accountUniqueID)),
      m_conferenceID(std::move(conferenceID)),
      m_destinations(std::move(destinations)),
      m_transportType(transportType),
      m_controller(controller),
      m_controllerLifetime(controller ? controller->lifetime() : std::weak_ptr<const bool>()),
      m_collaborators(std::move(collaborators)) {
    SVX_LOG_DEFAULT(kInvitationCategory, "Initialize SVXDInvitationSession with accountID (%@) ...",
                    m_conferenceID);
    // The per-conference tables are keyed by this ID, so a session created without one gets a
    // fresh GUID and does not share the empty key with others.
    if (m_conferenceID.empty())
        m_conferenceID = platform::stringGUID();
    // The bag is set up before the first signal needs it; the instance itself is not kept.
    SVX_LOG_DEFAULT(kInvitationCategory, "Priming Vistro Server bag");
    (void)platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::VideoCall);
    SVX_LOG_DEFAULT(kInvitationCategory, "...done");
    // The completion block needs the session's weak self, so completionBlock() makes it on first use.
    SVX_LOG_DEFAULT(kInvitationCategory, "Initialize SVXDInvitationSession done ...");
}

SVXDInvitationSession::SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                                             std::int32_t transportType, std::string accountUniqueID,
                                             SVXDSessionController* controller)
    : SVXDInvitationSession(std::move(conferenceID), std::move(destinations), transportType,
                            std::move(accountUniqueID), controller, Collaborators{}) {}

// Reaches back into the controller, so it must first find out whether that controller still
// exists.
SVXDInvitationSession::~SVXDInvitationSession() {
    SVX_LOG_DEFAULT(kInvitationCategory, "=== Dealloc SVXDInvitationSession %@ ===", m_conferenceID);
    // The session observes no notification, so there is none to stop. Ending any session of an
    // account drops the peer bookkeeping of all the account's conferences.
    const auto controllerAlive = m_controllerLifetime.lock();
    // With a controller of its own, the session purges only if the lifetime flag can still be
    // locked and reads true; otherwise m_controller may dangle and must not be touched. Without
    // one the shared instance is used, which has no flag to consult here.
    if (!m_controller || (controllerAlive && *controllerAlive))
        sessionController().purgeMap(m_uniqueID);
}

// Dereferences m_controller without looking at its lifetime flag, so code that can run while the
// controller is being torn down has to check the flag first, as the destructor does.
SVXDSessionController& SVXDInvitationSession::sessionController() const {
    return m_controller ? *m_controller : SVXDSessionController::sharedInstance();
}

// The block is made once and handed out again on later calls, so the session's messages share it.
// An inactive session makes no new block, and the result is then empty unless one was made before;
// callers must allow for an empty function.
platform::SVXBaseMessage::CompletionBlock SVXDInvitationSession::completionBlock() {
    if (!m_completionBlock && !m_inactive) {
        // Capturing a weak reference keeps a message still in delivery from holding the session
        // alive, and avoids a cycle, since the session itself stores the block. Calling
        // weak_from_this() in the constructor would give an empty reference for good, because no
        // shared_ptr owns the object yet.
        m_completionBlock = [weak = weak_from_this()](
                                const std::shared_ptr<platform::SVXBaseMessage>& message,
                                const std::optional<platform::Error>& error, std::int64_t resultCode) {
            deliveryCompleted(weak, message, error, resultCode);
        };
    }
    return m_completionBlock;
}

// ----- collaborators ------------------------------------------------------------------------------

std::shared_ptr<SVXDAccount> SVXDInvitationSession::account() const {
    // Asks the collaborator each time instead of keeping the account, so the result can turn null
    // between two calls. Take it once into a local, as the methods below do, when several fields
    // must come from the same account.
    return m_collaborators.accountWithUniqueID ? m_collaborators.accountWithUniqueID(m_uniqueID) : nullptr;
}

// A missing account and a missing key both come back as an empty Value, so callers cannot tell
// them apart and need no null check of their own.
Value SVXDInvitationSession::accountInfoValue(std::string_view key) const {
    const auto account = this->account();
    if (!account)
        return Value();
    const auto it = account->accountInfo().find(key);
    return it == account->accountInfo().end() ? Value() : it->second;
}

platform::DeviceSupport& SVXDInvitationSession::deviceSupport() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

platform::SystemMonitor& SVXDInvitationSession::systemMonitor() const {
    return m_collaborators.systemMonitor ? *m_collaborators.systemMonitor : platform::SystemMonitor::shared();
}

// Only the device support falls back to the shared instance; the network support and mobile
// network manager are passed on just as the collaborators hold them, null included.
SVXInvitationDeviceState SVXDInvitationSession::deviceState() const {
    return {&deviceSupport(), m_collaborators.networkSupport, m_collaborators.mobileNetworkManager};
}

// Wires the session to the process-wide instances. The lambdas fetch their instance when they are
// called, while the plain pointers at the end are taken now, which creates those instances if
// nothing has used them yet.
SVXDInvitationSession::Collaborators SVXDInvitationSession::sharedCollaborators() {
    Collaborators c;
    c.accountWithUniqueID = [](std::string_view uniqueID) {
        return SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
    };
    c.accounts = [] { return SVXDAccountController::sharedInstance().accounts(); };
    c.registrationWithServiceType = [](std::string_view serviceType, std::int64_t registrationType,
                                       std::string_view value) {
        return SVXOrvaleRegistrationVelkorManager::sharedInstance().registrationWithServiceType(
            serviceType, registrationType, value);
    };
    // Builds a new provider for each call, so a key upgrade that finishes between two calls is
    // seen by the second; callerPrivateKey() relies on this when it reads again.
    c.copyKeyPair = [] {
        // The pair the registration key manager reads, from the same item.
        return platform::RegistrationKeyPairProvider(
                   platform::CredentialStore::shared(), platform::Preferences::shared(),
                   SVXOrvaleRegistrationKeyManager::Collaborators{}.appPreferencesDomain)
            .copyKeyPair();
    };
    // The conference ID serves as both names the link is created with, and the link runs on the
    // tunnel controller's transport thread instead of one of its own.
    c.makeRelayLink = [](const std::string& conferenceID) {
        return SVXUDPRelayLink::create(conferenceID, conferenceID,
                                       SVXUTunController::sharedInstance().transportThread());
    };
    c.deviceSupport = &platform::DeviceSupport::shared();
    c.networkSupport = &platform::NetworkSupport::shared();
    c.mobileNetworkManager = &platform::MobileNetworkManager::shared();
    c.systemMonitor = &platform::SystemMonitor::shared();
    c.preferences = &platform::Preferences::shared();
    return c;
}

// ----- per-conference bookkeeping ------------------------------------------------------------------

void SVXDInvitationSession::setConferenceIDMap(const std::optional<std::string>& conferenceID,
                                               const std::optional<Value::Data>& token) {
    // Half a pair is of no use: a stored entry means the server's token for that conference is
    // known, which the relay signals' pre-send check relies on.
    if (!conferenceID || !token)
        return;
    // A full table is emptied, not trimmed, and this happens even when the ID is already in it and
    // would only be overwritten. The call types go too, so none is left behind without its token;
    // conferences recorded earlier then read as having no token and as video calls until they are
    // set again.
    if (m_conferenceIDMap.size() >= kMaxConferenceEntries) {
        m_conferenceIDMap.clear();
        m_callTypeMap.clear();
    }
    // A later token for the same conference replaces the earlier one.
    m_conferenceIDMap.insert_or_assign(*conferenceID, *token);
    // Asked for after each stored token, so that the controller's timed purge covers the new
    // entry.
    sessionController().setPurgeTimer();
}

// Keeps IDs in the order they were started. Duplicates are not filtered out, so starting one
// conference twice takes two of the kMaxConferenceEntries places, and a full list is dropped whole
// before the new ID goes in.
void SVXDInvitationSession::setInitiatedConference(const std::optional<std::string>& conferenceID) {
    if (!conferenceID)
        return;
    if (m_initiatedConferences.size() >= kMaxConferenceEntries)
        m_initiatedConferences.clear();
    m_initiatedConferences.push_back(*conferenceID);
}

std::optional<Value::Data> SVXDInvitationSession::mappedSessionTokenForConferenceID(
    std::string_view conferenceID) const {
    const auto it = m_conferenceIDMap.find(conferenceID);
    return it == m_conferenceIDMap.end() ? std::nullopt : std::optional(it->second);
}

// An unknown conference counts as video, so an audio or invitation call must be recorded with
// setCallType() before anything asks for its type.
SVXInvitationCallType SVXDInvitationSession::callTypeForConferenceID(std::string_view conferenceID) const {
    const auto it = m_callTypeMap.find(conferenceID);
    return it == m_callTypeMap.end() ? kSVXInvitationCallTypeVideo : it->second;
}

// Has no size check of its own: this table is emptied together with the token table in
// setConferenceIDMap().
void SVXDInvitationSession::setCallType(SVXInvitationCallType callType, const std::string& conferenceID) {
    m_callTypeMap.insert_or_assign(conferenceID, callType);
}

// ----- the caller ----------------------------------------------------------------------------------

std::optional<std::string> SVXDInvitationSession::topicForCallType(SVXInvitationCallType callType) const {
    const char* topic = nullptr;
    switch (callType) {
        case kSVXInvitationCallTypeVideo:
            topic = "com.orvale.qev";
            break;
        case kSVXInvitationCallTypeAudio:
            topic = kSVXInvitationAudioTopic;
            break;
        case kSVXInvitationCallTypeInvitation:
            topic = "com.orvale.private.zelkin.invitation.screensharing";
            break;
        // A call type outside the three gives no topic, so the caller must not send; there is no
        // default topic to fall back on.
        default:
            SVX_LOG_ERROR("Vistro", " ** No topic!");
            return std::nullopt;
    }
    SVX_LOG_DEFAULT("Vistro", "  =>  Returning topic: %@", topic);
    return std::string(topic);
}

// No token is an ordinary result here: either the controller has no push handler, or the handler
// has not got a token yet.
std::optional<Value::Data> SVXDInvitationSession::pushToken() const {
    const SVXInvitationPushHandler* handler = sessionController().invPushHandler();
    return handler ? handler->pushToken() : std::nullopt;
}

Value SVXDInvitationSession::regionID() const {
    return accountInfoValue(kSVXServiceDefaultsProfileRegionIDKey);
}

Value SVXDInvitationSession::profileID() const {
    return accountInfoValue(kSVXServiceDefaultsAuthorizationIDKey);
}

Value SVXDInvitationSession::regionBasePhoneNumber() const {
    return accountInfoValue(kSVXServiceDefaultsProfileBaseNumberKey);
}

Value SVXDInvitationSession::regionServerContext() const {
    return accountInfoValue(kSVXServiceDefaultsProfileServerContextKey);
}

std::optional<std::string> SVXDInvitationSession::userID() const {
    const auto account = this->account();
    return account ? account->loginID() : std::nullopt;
}

// The same login ID as userID(), whatever the account type, so it is a phone number only for a
// phone-number account.
std::optional<std::string> SVXDInvitationSession::phoneNumber() const {
    return userID();
}

bool SVXDInvitationSession::isDeviceRegistered() const {
    const auto account = this->account();
    return account && account->isRegistered();
}

// Reads the key pair on first use and caches it. Once a read reports no pending upgrade its
// outcome is final, even if it found no keys: later calls then log the error and return null
// without reading again. The result can be null, so callers must check it.
std::shared_ptr<const platform::RSAKeyPair> SVXDInvitationSession::callerPrivateKey() {
    if (!m_privateIdentityLoaded && m_collaborators.copyKeyPair) {
        platform::RegistrationKeyPairRead read = m_collaborators.copyKeyPair();
        // A read without keys leaves an earlier key in place, so a key obtained while the upgrade
        // was pending is not lost to a later empty read.
        if (read.keys)
            m_privateKey = std::move(read.keys);
        if (read.needsMigration)
            SVX_LOG_ERROR(kInvitationCategory,
                          "********** Velkor upgrade pending can't load private key yet **********");
        // While the upgrade is pending the next call reads again.
        m_privateIdentityLoaded = !read.needsMigration;
    }
    if (!m_privateKey)
        SVX_LOG_ERROR(kInvitationCategory, "********** Requesting private key but it's NULL ********** ");
    return m_privateKey;
}

// Picks the URI to show to the other side in three steps: let the caller ID helper choose among
// the registered URIs, correct that choice against the account's aliases, then turn it back into a
// URI and confirm that it is registered. The result is either one of the registration's own URIs
// or nothing, and it is nothing only when there are no URIs at all.
std::optional<std::string> SVXDInvitationSession::callerURI() const {
    const auto account = this->account();
    const auto registration = account ? account->primaryRegistration() : nullptr;
    if (!registration || !registration->hasUris() || registration->uris().empty()) {
        SVX_LOG_ERROR(kInvitationCategory, "callerURI - No bindings !!");
        return std::nullopt;
    }
    const std::vector<std::string>& uris = registration->uris();
    const std::string displayName = textOf(accountInfoValue(kSVXServiceDefaultsDisplayNameKey));
    std::vector<std::string> candidates;
    for (const std::string& uri : uris)
        candidates.push_back(SVXStripURIPrefix(uri));
    const auto& service = account->service();
    // An empty display name is passed as no preference, so that the helper does not try to match
    // an empty string. The candidates have lost their URI prefix, to be compared in the same form
    // as the name.
    const std::optional<std::string> chosen = platform::SVXCopyCallerID(
        displayName.empty() ? std::nullopt : std::optional(displayName), candidates, std::nullopt, false,
        platform::SVXPrefersPhoneNumbersForServiceIdentifier(service ? service->identifier()
                                                                     : std::string()));
    SVX_LOG_DEFAULT(kRegistrationCategory, "%@ callerID - choosing %@ from %@", m_uniqueID,
                    chosen.value_or("(null)"), Value(Value::Array(candidates.begin(), candidates.end())));
    // Lowercased because the alias lookup below compares exactly. With no choice made this is an
    // empty string, which the next test catches.
    std::string callerID = lowercased(chosen.value_or(std::string()));

    // Only an alias of the account may be shown, and not the directory's own ID of the user.
    const std::vector<std::string> aliases = account->aliases();
    if (callerID.empty() || !contains(aliases, callerID) || platform::appearsToBeVqdID(callerID)) {
        // Takes the first alias that is not a directory ID. If there is none, callerID stays as it
        // was and the membership test on the URIs below decides.
        const auto shown = std::find_if(aliases.begin(), aliases.end(), [](const std::string& alias) {
            return !platform::appearsToBeVqdID(alias);
        });
        if (shown != aliases.end())
            callerID = *shown;
    }
    // The alias has no prefix, so a URI has to be rebuilt from it before it can be compared with
    // the registered ones.
    const std::string uri = SVXBestGuessURI(callerID);
    if (contains(uris, uri))
        return uri;
    if (platform::equalsIgnoringCase(uri, kSVXServiceDefaultsSentinelAlias))
        SVX_LOG_ERROR(kInvitationCategory, " ** Selected display ID: %@  was not in URIs set: %@", uri,
                      Value(Value::Array(uris.begin(), uris.end())));
    // Reached when the rebuilt URI is not registered. With registered URIs P and Q and a guess of
    // R, the call goes out as P; front() is valid because an empty list returned at the top.
    return uris.front();
}

// Finds the account whose certificate and aliases a call of this type uses. Types other than audio
// use the session's own account, registered or not. Audio searches the registered accounts of the
// same type, first for the same login and then for whichever is there, so the result may be a
// different account from the session's own.
std::shared_ptr<SVXDAccount> SVXDInvitationSession::svxAccountForCallType(
    SVXInvitationCallType callType) const {
    if (callType != kSVXInvitationCallTypeAudio) {
        auto own = account();
        if (!own)
            SVX_LOG_ERROR(kInvitationCategory,
                          "********** We don't have an SVXAccount for Vistro Video (account %@) **********",
                          m_uniqueID);
        return own;
    }
    const auto own = account();
    // Without an account of its own the session searches as a phone-number account. The login is
    // then unset, the first search matches nothing, and the second one decides.
    const std::int64_t type = own ? own->accountType() : SVXAccountTypePhoneNumber;
    const std::optional<std::string> login = own ? own->loginID() : std::nullopt;
    const auto all =
        m_collaborators.accounts ? m_collaborators.accounts() : std::vector<std::shared_ptr<SVXDAccount>>{};
    // Runs through the whole list without stopping, so the last match wins. With registered
    // accounts X, Y and Z of the right type, where X and Z share the wanted login, the first
    // search gives Z; if none of them had that login, the second search would also give Z, as the
    // last in the list.
    const auto lastWhere = [&](const auto& matches) {
        std::shared_ptr<SVXDAccount> found;
        for (const auto& candidate : all)
            if (candidate && candidate->accountType() == type && candidate->isRegistered() &&
                matches(*candidate))
                found = candidate;
        return found;
    };
    auto found = lastWhere([&](const SVXDAccount& candidate) {
        const auto candidateLogin = candidate.loginID();
        return login && candidateLogin && platform::equalsIgnoringCase(*candidateLogin, *login);
    });
    if (!found)
        found = lastWhere([](const SVXDAccount&) { return true; });
    if (!found)
        SVX_LOG_ERROR(kInvitationCategory,
                      "********** We don't have an SVXDAccount for Vistro Audio (account %@) **********",
                      m_uniqueID);
    return found;
}

// Turns an account into the key its registration is stored under: service type, account type and a
// value. Account types other than phone number and Orvale ID have no such key, nor does an Orvale
// ID account without a login, and the result is null for them.
std::shared_ptr<SVXOrvaleRegistration> SVXDInvitationSession::velkorRegistration(
    const std::shared_ptr<SVXDAccount>& account) const {
    if (!account || !m_collaborators.registrationWithServiceType)
        return nullptr;
    const std::int64_t type = account->accountType();
    std::string value;
    if (type == SVXAccountTypePhoneNumber)
        value = kPhoneNumberRegistrationValue;
    else if (type == SVXAccountTypeOrvaleID && account->loginID())
        value = *account->loginID();
    else
        return nullptr;
    // The primary service's name takes precedence, because a registration made for a primary
    // service is filed under that name; the account's own service name is used only when the
    // primary one is missing, empty or not text.
    const auto& info = account->accountInfo();
    const auto primary = info.find(kSVXServiceDefaultsPrimaryServiceNameKey);
    std::string serviceName = primary == info.end() ? std::string() : textOf(primary->second);
    if (serviceName.empty()) {
        const auto own = info.find(kSVXServiceDefaultsServiceNameKey);
        serviceName = own == info.end() ? std::string() : textOf(own->second);
    }
    return m_collaborators.registrationWithServiceType(SVXRegistrationServiceTypeForString(serviceName), type,
                                                       value);
}

// Goes from call type to account to registration to certificate, and gives nothing if a link in
// that chain is missing. An empty certificate also counts as none, so a returned one has at least
// one byte.
std::optional<Value::Data> SVXDInvitationSession::callerCertForCallType(
    SVXInvitationCallType callType) const {
    const auto account = svxAccountForCallType(callType);
    SVX_LOG_DEFAULT(kInvitationCategory, "  =>  Found account: %@",
                    account ? account->smallDescription() : std::string("(null)"));
    const auto registration = velkorRegistration(account);
    if (!registration || registration->registrationCert().empty()) {
        SVX_LOG_ERROR(kInvitationCategory, " ** No caller Cert!");
        return std::nullopt;
    }
    const Value::Data& cert = registration->registrationCert();
    // The log gets the redacted form only; keep the raw certificate out of log lines.
    SVX_LOG_DEFAULT(kInvitationCategory, "  =>  Returning caller cert: %@",
                    platform::redactedTokenForLog(cert));
    return cert;
}

// ----- whether calls may go now ---------------------------------------------------------------------

bool SVXDInvitationSession::hasOutgoingInvitationInFlight() const {
    const auto delivery = sessionController().messageDelivery();
    if (!delivery)
        return false;
    const auto isInitiate = [](const std::shared_ptr<platform::SVXBaseMessage>& message) {
        return std::dynamic_pointer_cast<SVXInitiateMessage>(message) != nullptr;
    };
    // The message being sent is asked for apart from the list, so the answer does not depend on
    // whether the list includes it. With nothing being sent the cast of a null pointer gives null,
    // which reads as no.
    if (isInitiate(delivery->currentMessage()))
        return true;
    const auto all = delivery->allMessages();
    return std::any_of(all.begin(), all.end(), isInitiate);
}

bool SVXDInvitationSession::registrationSupportedForRegistration() const {
    const bool supported = deviceSupport().registrationSupported();
    SVX_LOG_DEFAULT(kRegistrationCategory, "Returning device support registration supported: %@",
                    supported ? "YES" : "NO");
    return supported;
}

// The same checks in two orders; `making` asks the SIM as a call does (which may prompt for its
// unlock) and words the log lines for making.
bool SVXDInvitationSession::validRegistrationState(bool making) const {
    const char* const act = making ? "make" : "accept";
    // Both start as true because the short-circuit below can leave one of them unset, and a check
    // that did not run must not be reported as the reason.
    bool setUp = true, supported = true;
    // The order decides which reason is logged when both checks fail. On an unsupported device
    // that is not set up, making a call stops at the setup check and logs the backup line, while
    // accepting stops at the support check and logs that registration is not supported.
    if (making)
        setUp = systemMonitor().isSetup() && (supported = registrationSupportedForRegistration());
    else
        supported = registrationSupportedForRegistration() && (setUp = systemMonitor().isSetup());
    if (!supported) {
        SVX_LOG_DEFAULT(kRegistrationCategory, "Registration is not supported, we cannot %s calls", act);
        return false;
    }
    if (!setUp) {
        SVX_LOG_DEFAULT(kRegistrationCategory, "We're not restored from backup yet, we cannot %s calls", act);
        return false;
    }
    // A phone-number account needs a usable SIM on a device that has one; a missing account counts
    // as one.
    const auto account = this->account();
    const std::int64_t type = account ? account->accountType() : SVXAccountTypePhoneNumber;
    // The SIM is asked last and only if the earlier conditions hold, so an Orvale ID account, or a
    // device without telephony, neither fails here nor causes an unlock prompt.
    if (type == SVXAccountTypePhoneNumber && deviceSupport().isTelephonyDevice() &&
        !(making ? SVXInvitationSIMReadyToCall(deviceState())
                 : SVXInvitationSIMReadyToAccept(deviceState()))) {
        SVX_LOG_DEFAULT(kRegistrationCategory, "Not a valid sim state, we cannot %s calls", act);
        return false;
    }
    return true;
}

bool SVXDInvitationSession::validRegistrationStateToAcceptCalls() const {
    return validRegistrationState(false);
}

bool SVXDInvitationSession::validRegistrationStateToMakeCalls() const {
    return validRegistrationState(true);
}

// ----- message time-out and pre-send checks --------------------------------------------------------

double SVXDInvitationSession::messageTimeoutTimeForMessage(const platform::SVXBaseMessage& message) const {
    double timeout = std::trunc(message.timeout());
    auto& preferences =
        m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
    const std::int64_t override =
        preferences.copyValue(kMessageDeliveryTimeoutKey, kConferenceDomain).asIntegral().value_or(0);
    if (override > 0) {
        SVX_LOG_ERROR(kInvitationCategory, "Using override timeout for message delivery of %f seconds",
                      static_cast<double>(override));
        timeout = static_cast<double>(override);
    }
    return timeout;
}

// This and the checks below share one parameter list, so that passesPreSendChecksForAction() can
// call them alike; unnamed parameters are ones a check does not need. Despite the names they only
// log and return false, and stopping the signal is up to the caller.
bool SVXDInvitationSession::checkRegistrationAndFailIfNecessaryAction(std::int32_t, SVXInvitationCallType,
                                                                      const std::string&,
                                                                      const std::optional<std::string>&,
                                                                      const Value::Dict*) const {
    if (isDeviceRegistered())
        return true;
    SVX_LOG_ERROR(kRegistrationCategory, "The device is not registered, failing this message");
    SVX_LOG_ERROR(kInvitationCategory, "Device is not registered, failing");
    return false;
}

bool SVXDInvitationSession::checkConferenceIDAndFailIfNecessaryWithAction(std::int32_t, SVXInvitationCallType,
                                                                          const std::string& conferenceID,
                                                                          const std::optional<std::string>&,
                                                                          const Value::Dict*) const {
    // Only the start of the ID is compared, and case matters: "ConferenceID:7" is refused, while a
    // GUID such as the constructor makes passes.
    if (!conferenceID.starts_with(kBogusConferenceIDPrefix))
        return true;
    SVX_LOG_ERROR(kRegistrationCategory, "This conference ID (%@) is bogus, failing this message",
                  conferenceID);
    SVX_LOG_ERROR(kInvitationCategory, "Conference ID is bogus: %@", conferenceID);
    return false;
}

bool SVXDInvitationSession::checkManagedProfileAndFailIfNecessaryAction(std::int32_t, SVXInvitationCallType,
                                                                        const std::string&,
                                                                        const std::optional<std::string>&,
                                                                        const Value::Dict*) const {
    if (allowedAsChild())
        return true;
    SVX_LOG_ERROR(kRegistrationCategory, "The device has a managed profile, not allowed");
    SVX_LOG_ERROR(kInvitationCategory, "The device has a managed profile, not allowed");
    return false;
}

bool SVXDInvitationSession::checkCanSendRequestsAndFailIfNecessaryAction(std::int32_t, SVXInvitationCallType,
                                                                         const std::string&,
                                                                         const std::optional<std::string>&,
                                                                         const Value::Dict*) const {
    // Uses the variant for making calls, so this check can bring up the SIM unlock prompt; it
    // should not be called just to find out the state.
    if (validRegistrationStateToMakeCalls())
        return true;
    SVX_LOG_ERROR(kRegistrationCategory, "The device is not allowed to make calls now");
    SVX_LOG_ERROR(kInvitationCategory, "The device is not allowed to make calls now");
    return false;
}

// Applies to Orvale ID accounts only; with no account, or one of another type, it passes. Such an
// account needs both a caller URI and a certificate. The URI is worked out here from the call
// type's account and is not compared with the aliases, so it can differ from what callerURI()
// returns for the session's own account.
bool SVXDInvitationSession::checkAliasInfoAndFailIfNecessaryWithAction(std::int32_t,
                                                                       SVXInvitationCallType callType,
                                                                       const std::string&,
                                                                       const std::optional<std::string>&,
                                                                       const Value::Dict*) const {
    const auto account = svxAccountForCallType(callType);
    if (!account || account->accountType() != SVXAccountTypeOrvaleID)
        return true;
    const auto registration = account->primaryRegistration();
    const std::vector<std::string> uris =
        registration && registration->hasUris() ? registration->uris() : std::vector<std::string>{};
    // The display name comes from the session's own account even when an audio call has selected
    // another account for the URIs above.
    const std::string displayName = textOf(accountInfoValue(kSVXServiceDefaultsDisplayNameKey));
    std::vector<std::string> aliases;
    for (const std::string& uri : uris)
        aliases.push_back(platform::YrxURIWithoutPrefix(uri));
    const auto& service = account->service();
    const std::optional<std::string> callerID = platform::SVXCopyCallerID(
        displayName.empty() ? std::nullopt : std::optional(displayName), aliases, std::nullopt, false,
        platform::SVXPrefersPhoneNumbersForServiceIdentifier(service ? service->identifier()
                                                                     : std::string()));
    const std::string callerURI = callerID && !callerID->empty() ? SVXBestGuessURI(*callerID) : std::string();
    const Value aliasList(Value::Array(aliases.begin(), aliases.end()));
    SVX_LOG_DEFAULT(kInvitationCategory, "Choosing callerID %@ callerURI %@ from aliases %@", callerID,
                    callerURI, aliasList);
    // Looks up the account again by call type, so the certificate belongs to the same choice of
    // account as the URIs, provided the accounts have not changed in between.
    const std::optional<Value::Data> cert = callerCertForCallType(callType);
    if (!callerURI.empty() && cert && !cert->empty())
        return true;
    SVX_LOG_ERROR(kInvitationCategory,
                  "This conference invitation has bogus alias info! (callerURI: %@  Cert: %@  callerID: %@  "
                  "bindings: %@)",
                  callerURI, platform::redactedTokenForLog(cert), callerID,
                  Value(Value::Array(uris.begin(), uris.end())));
    return false;
}

bool SVXDInvitationSession::checkForBadPeerIDWithAction(std::int32_t, SVXInvitationCallType,
                                                        const std::string&,
                                                        const std::optional<std::string>& person,
                                                        const Value::Dict*,
                                                        const std::optional<std::string>& peerID) const {
    // A peer ID that is only a URI prefix is as bad as none, so the test is made on what remains
    // once the prefix is removed.
    if (peerID && !platform::YrxURIWithoutPrefix(*peerID).empty())
        return true;
    SVX_LOG_ERROR(kInvitationCategory, "Bad peer ID supplied for person ID: %@", person);
    SVX_LOG_ERROR(kInvitationCategory, "Conference Map: %@",
                  platform::redactedForLog(Value(sessionController().conferenceMaps())));
    return false;
}

// Chooses the checks for an action and runs them joined by &&, so the first failure logs its
// reason and the rest do not run. The order matters: registration comes first, and the check that
// may prompt for the SIM is reached only on a registered device whose profile allows calls.
bool SVXDInvitationSession::passesPreSendChecksForAction(std::int32_t action, SVXInvitationCallType callType,
                                                         const std::string& conferenceID,
                                                         const std::optional<std::string>& person,
                                                         const Value::Dict* properties,
                                                         const std::optional<std::string>& peerID) const {
    const auto registration = [&] {
        return checkRegistrationAndFailIfNecessaryAction(action, callType, conferenceID, person, properties);
    };
    const auto conference = [&] {
        return checkConferenceIDAndFailIfNecessaryWithAction(action, callType, conferenceID, person,
                                                             properties);
    };
    // What every signal but the accept runs, in this order, after the registration check.
    const auto common = [&] {
        return checkManagedProfileAndFailIfNecessaryAction(action, callType, conferenceID, person,
                                                           properties) &&
               checkCanSendRequestsAndFailIfNecessaryAction(action, callType, conferenceID, person,
                                                            properties) &&
               checkAliasInfoAndFailIfNecessaryWithAction(action, callType, conferenceID, person, properties);
    };
    const auto badPeer = [&] {
        return checkForBadPeerIDWithAction(action, callType, conferenceID, person, properties, peerID);
    };
    switch (action) {
        // A request does not check the conference ID, since a client may still be using its
        // placeholder before the server has named the call.
        case kSVXInvitationActionRequest:
            return registration() && common() && badPeer();
        case kSVXInvitationActionRespond:
            return registration() && conference() && common() && badPeer();
        case kSVXInvitationActionRelayInitiate:
        case kSVXInvitationActionRelayUpdate:
        // The token lookup comes first, so a known conference skips the ID check and its error
        // lines. With "ConferenceID:7" the signal goes on if setConferenceIDMap() has stored a
        // token for it, and is refused otherwise.
        case kSVXInvitationActionRelayCancel:
            // A conference the server has named already is not the client's bogus one.
            return registration() && common() && badPeer() &&
                   (mappedSessionTokenForConferenceID(conferenceID) || conference());
        // Actions not listed above are checked neither for a peer ID nor for a placeholder
        // conference ID; a new action that needs either must get its own case.
        default:
            return registration() && common();
    }
}

}  // namespace svx
