// One account of one messaging service: a login (phone number, Orvale ID or the local account
// shared with the paired device) on one SVXDService, with its record and its registration record.
//
// Everything runs on the main queue; the account holds no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/send_parameters.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXDAccountRegistrationListener;
class SVXValidateCredentialsMessage;
class SVXRegistrationPushHandler;
class SVXRegistrationPushHandlerListener;
class SVXDAccountRegistrationOwner;
class SVXOrvaleRegistrationController;
class SVXOrvaleSMSRegistrationCenter;
class SVXOrvaleIDRegistrationCenter;
class SVXOrvaleSVXRegistrationCenter;
class SVXOrvaleRegistrationControllerListener;
class SVXOrvaleSMSRegistrationCenterListener;
class SVXOrvaleIDRegistrationCenterListener;
namespace platform {
class SystemMonitorListener;
}  // namespace platform

class SVXDAccount : public std::enable_shared_from_this<SVXDAccount> {
  public:
    // The account as loaded from its stored record. Nothing, with a warning, when the unique ID is
    // empty, the service is missing, the record is not a dictionary (a null record is an empty
    // one) or its account type is not valid. A value of the wrong kind under a key reads as absent.
    static std::shared_ptr<SVXDAccount> createWithDictionary(
        const platform::Value& storedRecord, std::shared_ptr<SVXDService> service, std::string uniqueID,
        std::shared_ptr<SVXDAccountEnvironment> environment);
    // A new primary account. Nothing, with a warning, for an empty unique ID, an invalid type, a
    // missing service or a service that is itself ad-hoc.
    static std::shared_ptr<SVXDAccount> createWithLoginID(
        std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
        std::int64_t accountType, const platform::Value::Dict& accountConfig,
        std::shared_ptr<SVXDAccountEnvironment> environment);
    // A new ad-hoc account riding on the account `primaryAccount` (a unique ID); refused as above
    // and when that ID is empty.
    static std::shared_ptr<SVXDAccount> createAdHocAccountWithLoginID(
        std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
        std::int64_t accountType, const platform::Value::Dict& accountConfig, std::string_view primaryAccount,
        std::shared_ptr<SVXDAccountEnvironment> environment);

    ~SVXDAccount();
    SVXDAccount(const SVXDAccount&) = delete;
    SVXDAccount& operator=(const SVXDAccount&) = delete;

    // --- fields ---
    const std::shared_ptr<SVXDService>& service() const { return m_service; }
    const std::string& uniqueID() const { return m_uniqueID; }
    const platform::Value::Dict& accountInfo() const { return m_accountInfo; }
    const std::shared_ptr<SVXOrvaleRegistration>& registration() const { return m_registration; }

    // --- record views ---
    std::optional<std::string> loginID() const;
    std::optional<std::string> displayName() const;
    std::optional<std::string> vqdID() const;
    std::int64_t accountType() const;  // 0 when absent
    bool isUserDisabled() const;
    std::int64_t registrationStatus() const;       // 0 when absent
    std::int64_t registrationErrorReason() const;  // -1 when absent
    std::int64_t registrationError() const;        // -1 when absent
    bool isRegistered() const { return registrationStatus() == SVXRegistrationStatusRegistered; }
    bool hasEverRegistered() const;
    bool isEnabled() const;
    bool shouldAutoRegisterAllHandles() const { return m_service->shouldAutoRegisterAllHandles(); }
    bool shouldRegisterUsingVqdHandle() const { return m_service->shouldRegisterUsingVqdHandle(); }

    // --- primary relation (ad-hoc accounts ride on a primary account) ---
    std::optional<std::string> primaryServiceName() const;
    std::optional<std::string> primaryAccountUniqueID() const;
    bool isAdHocAccount() const { return primaryServiceName().has_value(); }
    // Itself for a primary account; the registry's account of primaryAccountUniqueID() otherwise.
    std::shared_ptr<SVXDAccount> primaryAccount() const;
    // The primary account's registration record (this account's own for a primary account).
    std::shared_ptr<SVXOrvaleRegistration> primaryRegistration() const;

    // --- registration views ---
    std::vector<std::string> uris() const;
    std::optional<std::string> vqdHandle() const;
    bool hasAliasURI(std::string_view uri) const;
    std::vector<std::string> aliasStrings() const;
    // The sender certificate for a from URI; the URI is not consulted.
    platform::Value::Data certForFromURI(std::string_view uri) const;
    bool isUsableForSending() const;

    bool wasDisabledAutomatically() const { return m_wasDisabledAutomatically; }
    void setWasDisabledAutomatically(bool value) { m_wasDisabledAutomatically = value; }
    bool isBeingRemoved() const { return m_isBeingRemoved; }
    void setIsBeingRemoved(bool value) { m_isBeingRemoved = value; }

    std::string description() const;
    std::string smallDescription() const;
    // A copy of the record plus the unique ID and the service identifier: what clients receive.
    platform::Value::Dict accountSetupInfo() const;

    // --- changes ---
    // Changes one key in memory only: no comparison, no broadcast, no storage. A null value or an
    // empty key changes nothing and logs a warning.
    void setObject(const platform::Value& object, std::string_view key);
    // The one write path of the record. When some key of the change set differs from the record it
    // tells the listeners of the changed aspects, applies the set (a null value or an empty string
    // removes its key), schedules one whole-record broadcast 2.0 s after the first change, repeats
    // the set on the ad-hoc accounts and asks the registry to store all accounts. Skipped while
    // the account is being removed, and while it is being set up unless forced.
    void writeAccountDefaults(const platform::Value::Dict& changes, bool force = false);
    // Takes a whole record from outside: reconciles the aliases with the registration record,
    // writes it (on the primary account for a non-local ad-hoc account) and passes it on to the
    // linked accounts, each account once.
    void updateAccountWithAccountInfo(const platform::Value::Dict& record);
    // Whether a whole-record broadcast is scheduled and has not run yet.
    bool hasPendingAccountInfoBroadcast() const { return m_pendingAccountInfoBroadcast; }
    // Called by the registry before it removes the account: cancels a scheduled broadcast.
    void cleanupAccount();

    // --- relations, derived on demand from the records and the service definitions ---
    // The matching accounts of the service's ad-hoc services; nothing when it has none.
    std::optional<std::vector<std::shared_ptr<SVXDAccount>>> adHocAccounts() const;
    // The matching accounts of the service's linked services; nothing when it has none.
    std::optional<std::vector<std::shared_ptr<SVXDAccount>>> linkedAccounts() const;
    // This account followed by its ad-hoc accounts.
    std::vector<std::shared_ptr<SVXDAccount>> accountAndAdHocAccounts() const;
    // The first enabled account of the super service with this account's type.
    std::shared_ptr<SVXDAccount> superAccount() const;
    // Whether `other` is the same kind of login as this account (for ad-hoc and linked accounts).
    bool matchesAccount(const SVXDAccount& other) const;

    // --- registration side ---
    void registerAccount();
    void unregisterAccount();
    void activateRegistration();
    void deactivateRegistration();
    void reregister();
    void reIdentify();
    // Has the registration center check the registration record's credentials with the server;
    // `completion` gets the request with its reply read (every reply field absent when no reply
    // came), or none when there was nothing to send it with.
    using ValidateCredentialsCompletion =
        std::function<void(const std::shared_ptr<const SVXValidateCredentialsMessage>&)>;
    void validateCredentialsWithDeliveryCompletionBlock(ValidateCredentialsCompletion completion);
    // Writes the registration info, forced; status 5 also marks the account as ever registered.
    void setRegistrationStatus(std::int64_t status, std::int64_t error,
                               const platform::Value::Dict& alertInfo);
    bool isDeviceRegistered() const;
    // The registration service type of the account's service ("Quillo" for the messaging
    // service), of the primary service for an ad-hoc account: what its record carries and is
    // found by.
    std::string serviceType() const;
    void refreshAdHocServiceNames();
    // The alias strings of the stored entries that have one, in canonical form.
    std::vector<std::string> aliases() const;
    std::vector<std::string> vettedAliases() const;
    void addAliases(const std::vector<std::string>& aliases);
    void removeAliases(const std::vector<std::string>& aliases);
    // Installs (or drops) the account's registration record; the registration side's hook.
    void setRegistration(std::shared_ptr<SVXOrvaleRegistration> registration);
    // --- requests: record changes asked for by clients, set-up with a completion ---
    // Takes the name when it is one of the account's aliases and differs from the current one
    // (letter case ignored); otherwise logs and changes nothing.
    void setDisplayName(std::string_view name);
    void clearDisplayName();
    void setIsUserDisabled(bool disabled);
    // A different login (letter case ignored) is kept in memory, lower-cased, and registered; it
    // reaches storage with the next write.
    void setLoginID(std::string_view loginID);
    using SetupHandler = std::function<void(const std::shared_ptr<SVXDAccount>&)>;
    // Enables the account and calls `handler` once registration has succeeded or failed (at once
    // when it already has).
    void setupAccountWithCompletionBlock(SetupHandler handler);
    std::size_t setupHandlerCount() const { return m_setupHandlers.size(); }
    void authenticationChanged();
    // An identity query of this device finished: failures that say our registration or identity
    // is stale re-register or re-identify the account (its primary for an ad-hoc account).
    void identityQueryCompleted(const std::optional<std::string>& fromURI,
                                const std::optional<std::string>& service,
                                const std::map<std::string, platform::Error>& errors);
    // Starts the validation of those aliases that are not validated yet.
    void validateAliases(const std::vector<std::string>& aliases);
    // Asks the identity-server center for the vetted aliases of the record.
    void refreshVettedAliases();

    // --- client operations: the life cycle carries out authentication, re-registration and the
    // identity purge; the others are checked, logged and kept as request state ---
    // A new authentication of the account (Orvale-ID records only).
    void authenticateAccount();
    // The user's password changed elsewhere: register again.
    void passwordUpdated();
    // Keeps the authorization ID in the record; an Orvale-ID account's token goes to its
    // registration record (whose token lives in the password manager), never into the record.
    void updateAuthorizationCredentials(std::string_view authorizationID, std::string_view token);
    void validateProfile();
    // Refused for ad-hoc and local accounts, like validation.
    void unvalidateAliases(const std::vector<std::string>& aliases);
    // Registers again, first identifying again from the beginning when `reidentify`; an ad-hoc
    // account asks its primary.
    void reregisterAndReidentify(bool reidentify);
    // Deregisters and purges the message-protection identity; registration stays active.
    void deactivateAndPurgeIdentify();
    // Asks the registration controller to recover the record's SMS signature.
    void recoverSMSSignature();
    bool hasPendingAuthenticate() const { return m_pendingAuthenticate; }

    // --- devices ---
    // The account's other devices, merged from the primary registration's list and the pairing
    // manager, without this device and without duplicates. Computed on every call. With
    // `defaultPairedOnly`, only the active paired device (at most one entry).
    platform::Value::Array dependentRegistrationsForDefaultPairedDevice(bool defaultPairedOnly) const;
    platform::Value::Array dependentRegistrations() const;
    // The active paired device's entry when it is flagged default-paired.
    std::optional<platform::Value::Dict> defaultPairedDependentRegistration() const;
    // The first device whose ID (identifier override, else the private unique ID) equals `deviceID`
    // ignoring case.
    std::optional<platform::Value::Dict> dependentRegistrationMatchingUUID(std::string_view deviceID) const;
    // The device behind a push token and a URI (letter case ignored) in `list` (null: nothing). The
    // default paired device sets both outputs to the default-paired ID and ends the search; a later
    // match of another device overwrites an earlier one. Null outputs are not written.
    static void dependentRegistrationFindDeviceUniqueID(const platform::Value::Array* list,
                                                        std::optional<std::string>* deviceUniqueID,
                                                        std::optional<std::string>* linkUUID,
                                                        std::string_view uri,
                                                        const platform::Value::Data& token);
    // The same over the full list; nothing without a URI or a token.
    void findDeviceUniqueID(std::optional<std::string>* deviceUniqueID, std::optional<std::string>* linkUUID,
                            std::optional<std::string_view> uri,
                            const std::optional<platform::Value::Data>& token) const;
    static bool dependentRegistrationHasDependentRegistrationWithURI(
        const platform::Value::Array& list, std::optional<std::string_view> uri,
        const std::optional<platform::Value::Data>& token);
    bool hasDependentRegistrationWithURI(std::optional<std::string_view> uri,
                                         const std::optional<platform::Value::Data>& token) const;
    // The sender ID of the device behind a Bluetooth UUID, when that device is the peer locked to it.
    std::optional<std::string> fromIDForHzqUUID(std::optional<std::string_view> linkUUID) const;
    // The pairing manager's changes, each with the device's property map (a null value or one
    // that is not a map: nothing is sent, except for a removal, which passes it on as received).
    void didAddPairedDevice(const platform::Value& device);
    void didRemovePairedDevice(const platform::Value& device);
    void didUpdatePairedDevice(const platform::Value& device);
    void didUpdateProtocolForPairedDevice(const platform::Value& device);
    // Handles and dependent registrations (registration/account_registration_handles.cpp): asks
    // the identity servers for the account's handles (`allowPasswordPrompt` goes to the center) /
    // for its other devices, and takes in the reply.
    void issueDependantCheck();
    void updateHandles(bool allowPasswordPrompt);
    // --- end devices ---

    // --- sending (account_send.cpp) ---
    // The send entry that takes every option: builds the send parameters (with the account's push
    // topic and unique ID) and hands them to the account's send path.
    void sendMessage(const platform::Value::Dict& message,
                     const std::optional<platform::Value::Array>& bulkedPayload, std::string_view fromID,
                     const std::vector<std::string>& destinations, bool useDictAsTopLevel,
                     const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload,
                     bool wantsResponse, const std::optional<platform::Date>& expirationDate,
                     std::optional<std::int64_t> command, bool wantsDeliveryStatus,
                     const std::optional<platform::Value>& deliveryStatusContext,
                     const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority,
                     bool localDelivery, SVXSendParameters::WillSendBlock willSendBlock,
                     SVXSendParameters::CompletionBlock completionBlock);
    // --- end sending ---

    // --- sessreq ---
    // Reports received messages (as the client gave them) sent to `toURI` as spam, with the
    // account's registration record. No result; failures are the reporter's.
    void reportSpamWithMessages(const platform::Value::Array& messages, std::string_view toURI);
    // --- end sessreq ---

    // --- the registration side's own operations: its listeners, timers and reactions call these
    // and one another; clients use the requests above ---
    // The record (account_registration_record.cpp). With `rebuild`, a record that needs it is
    // replaced; the result says whether it needed one.
    bool rebuildRegistrationInfo(bool rebuild);
    std::int64_t neededRegistrationType() const;
    void updatePhoneNumberCallerID();
    // `emailInfo` is not consulted; none for `aliases` counts as an empty list.
    void updateVettedAliases(const std::optional<std::vector<std::string>>& aliases,
                             const platform::Value& emailInfo, bool addToCurrentHandlesIfNeeded);
    bool isDeviceAuthenticated() const;
    // The steps of a rebuild: the old record out of every list (unregistered first when it was
    // registered), the stored record found or a new one made, and what the record gives the
    // account information; the repair asks the password manager for what it keeps.
    void dropRegistrationPlaces(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void replaceRegistration();
    void takeStoredRecordIntoAccountInfo(SVXOrvaleRegistration& found);
    void makeNewRegistration();
    void repairRegistrationFromPasswordManager();
    // The registration push handler's token; none while registration is inactive.
    std::optional<platform::Value::Data> registrationPushToken() const;
    // Publishing (account_registration_publishing.cpp): the account status the record's status
    // stands for, with the record's places kept in step.
    void updateRegistrationStatusWithError(std::int64_t error,
                                           const std::optional<platform::Value::Dict>& info);
    // The mapping itself: the checks on a registered record, then the record status's row.
    void publishRecordStatus(const std::shared_ptr<SVXOrvaleRegistration>& record, std::int64_t error,
                             const platform::Value::Dict& alertInfo);
    // The life cycle (account_registration_life_cycle.cpp).
    void registerAccountInternal();
    void retryRegister();
    bool migrateRegistrationIfNeeded();
    void unregisterAccountInternal();
    void authenticateAccountInternal();
    void reregisterInternal();
    bool stopRegistrationAgent();
    void refreshRegistration();
    void acceptIncomingPushes();
    void ignoreIncomingPushes();
    // Credential, push-token and bag changes (account_registration_credentials.cpp): the system
    // monitor's events (the first unlock replays what waited for it), the push handler's new token
    // and its reload-bag push.
    void systemDidFinishMigration();
    void systemDidStartBackup();
    void systemRestoreStateDidChange();
    void systemDidLeaveFirstDataProtectionLock();
    void handlerPushTokenChanged(SVXRegistrationPushHandler& handler,
                                 const std::optional<platform::Value::Data>& token);
    void handlerReloadBag(SVXRegistrationPushHandler& handler, const std::optional<std::string>& service);
    // Profile pushes (account_registration_pushes.cpp): a profile's devices, handles or e-mail
    // changed elsewhere.
    void handlerProfileDeviceUpdated(SVXRegistrationPushHandler& handler,
                                     const std::optional<std::string>& profileID,
                                     const std::optional<platform::Value::Data>& pushToken,
                                     const std::optional<std::string>& service);
    void handlerProfileHandlesUpdated(SVXRegistrationPushHandler& handler,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<platform::Value>& status);
    void handlerProfileEmailConfirmed(SVXRegistrationPushHandler& handler,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<std::string>& email,
                                      const std::optional<platform::Value>& status);
    // Forced re-registration rules (account_registration_checks.cpp).
    void checkRegistration();
    // After activation or the credential store's migration: register, or check what is registered.
    void registerOrCheckActiveRegistration(const std::string& accountDescription);
    // Device and key notices (account_registration_device_events.cpp).
    void registerForDeviceCenterNotifications();
    void deregisterDeviceCenterNotifications();
    // The credential store finished its move to the protected classes.
    void velkorMigrationComplete();
    // The registration controller's callbacks (account_registration_controller_callbacks.cpp).
    void registrationControllerRegistrationWillStart(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void registrationControllerRegistrationUpdated(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void registrationControllerRegistrationSucceeded(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void registrationControllerRegistrationFailed(SVXOrvaleRegistrationController& controller,
                                                  const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                  std::int64_t error,
                                                  const std::optional<platform::Value::Dict>& info);
    void registrationControllerDeregistrationWillStart(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void registrationControllerDeregistrationSucceeded(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController& controller);
    // center callbacks (account_registration_center_callbacks.cpp): the SMS, profile and
    // identity-server centers' results about the account's record.
    // The alias validation error a refused e-mail handle is kept with, for the registration
    // error the profile center reported.
    static std::int64_t aliasValidationErrorForRegistrationError(std::int64_t error);
    void centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter& center,
                                       const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                       const std::string& phoneNumber, const std::string& token);
    void centerStartedAuthenticating(SVXOrvaleIDRegistrationCenter& center,
                                     const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter& center,
                                       const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter& center,
                                    const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                    std::int64_t error, const std::optional<platform::Value::Dict>& info);
    void centerSucceededLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter& center,
                                                const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                const std::string& emailAddress);
    void centerFailedLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter& center,
                                             const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                             const std::string& emailAddress, std::int64_t error,
                                             const std::optional<platform::Value::Dict>& info);
    void centerSucceededEmailValidationRequest(SVXOrvaleIDRegistrationCenter& center,
                                               const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                               const std::string& emailAddress);
    void centerFailedEmailValidationRequest(SVXOrvaleIDRegistrationCenter& center,
                                            const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                            const std::string& emailAddress, std::int64_t error,
                                            const std::optional<platform::Value::Dict>& info);
    void centerSucceededUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter& center,
                                            const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                            const std::string& handle);
    void centerFailedUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter& center,
                                         const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                         const std::string& handle, std::int64_t error,
                                         const std::optional<platform::Value::Dict>& info);
    void centerSucceededRegionValidation(SVXOrvaleIDRegistrationCenter& center,
                                         const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                         const std::optional<std::string>& regionID,
                                         const std::optional<std::string>& phoneNumber,
                                         const std::optional<platform::Value::Dict>& extraContext,
                                         bool verified);
    void centerFailedRegionValidation(SVXOrvaleIDRegistrationCenter& center,
                                      const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                      std::int64_t error, const std::optional<platform::Value::Dict>& info);
    void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                             const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                             const platform::Value::Array& emailInfo);
    // Aliases (account_aliases.cpp).
    // The registration guard of an alias operation: false, with its warning naming `operation`,
    // when registration is not active or the account is ad-hoc or local.
    bool aliasOperationAllowed(const char* operation) const;
    // The alias strings of the stored entries, phone numbers in canonical form.
    std::vector<std::string> aliasStringsInternal() const;
    // Trimmed, lower-cased, a phone number in canonical form.
    std::string normalizedAlias(std::string_view alias) const;
    std::int64_t validationStatusForAlias(std::string_view alias) const;
    std::int64_t validationStatusForAliasInternal(std::string_view alias) const;
    void setValidationStatus(std::int64_t status, std::int64_t error, std::string_view alias,
                             const std::optional<platform::Value::Dict>& info,
                             bool addToCurrentHandlesIfNeeded, bool forceAdd);
    void addAliasesInternal(const std::vector<std::string>& aliases);
    void removeAliasesInternal(const std::vector<std::string>& aliases);
    void validateAliasesInternal(const std::vector<std::string>& aliases);
    // Validates the account's aliases among `aliases` that are not validated yet; the flag (the
    // vetted handles were not just queried) changes nothing.
    void validateAliasesInternal(const std::vector<std::string>& aliases, bool validateAlreadyValid);
    // Unlinks the vetted ones from the profile and removes them all from the account.
    void unvalidateAliasesInternal(const std::vector<std::string>& aliases);
    // Asks the profile center to validate the stored phone-number profile.
    void validateProfileInternal();
    // Handles and dependent registrations (account_registration_handles.cpp): the replies.
    void handlesQueryCompleted(bool success, const std::optional<platform::Value::Dict>& reply,
                               const std::vector<std::string>& currentAliases,
                               const std::vector<std::string>& vettedBefore);
    void dependentRegistrationsQueryCompleted(bool success,
                                              const std::optional<platform::Value::Dict>& reply);
    void broadcastDependentDevices(bool replyHadDevices);

    // The registration side's request state.
    bool isRegistrationActive() const { return m_registrationActive; }
    // The account's registration push handler while registration is active; none otherwise.
    const SVXRegistrationPushHandler* registrationPushHandler() const {
        return m_registrationPushHandler.get();
    }
    // A handles query is owed after the next successful registration.
    bool shouldReQueryHandles() const { return m_shouldReQueryHandles; }
    // When the last get-handles reply with handles arrived; none before the first.
    const std::optional<platform::Date>& dateOfLastHandlesCheck() const { return m_dateOfLastHandlesCheck; }
    bool isIssuingHandlesCheck() const { return m_issuingHandlesCheck; }
    bool isIssuingDependentCheck() const { return m_issuingDependentCheck; }
    bool hasPendingHandlesCheck() const { return m_pendingHandlesCheck; }
    bool hasPendingDependantCheck() const { return m_pendingDependantCheck; }
    bool hasPendingReRegister() const { return m_pendingReRegister; }
    bool hasPendingReIdentify() const { return m_pendingReIdentify; }
    // The account was made by the setup assistant: the system's migration and restore need not
    // register it again.
    bool createdDuringSetup() const { return m_createdDuringSetup; }
    void setCreatedDuringSetup(bool created) { m_createdDuringSetup = created; }
    // The 60 s retry while the device is not set up; none otherwise.
    const platform::Timer* restoreTimer() const { return m_restoreTimer.get(); }

  private:
    // The alias strings of the record's alias entries, as stored.
    std::vector<std::string> storedAliasStrings() const;
    struct Passkey {};

  public:
    SVXDAccount(Passkey, std::shared_ptr<SVXDService> service, std::string uniqueID,
                std::shared_ptr<SVXDAccountEnvironment> environment);

  private:
    static std::shared_ptr<SVXDAccount> createAccountWithLoginID(
        std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
        std::int64_t accountType, const platform::Value::Dict& accountConfig, std::string_view primaryAccount,
        bool isAdHocAccount, std::shared_ptr<SVXDAccountEnvironment> environment);
    using Visited = std::vector<const SVXDAccount*>;
    void writeAccountDefaults(const platform::Value::Dict& changes, bool force, Visited& visited);
    void updateAccountWithAccountInfo(const platform::Value::Dict& record, Visited& visited);
    void notifyListenersWithChanges(const platform::Value::Dict& changes);
    void broadcastAccountMessageBlock(const std::function<void(SVXDAccount&)>& block);
    void broadcastAccountInfoChanged();
    void cancelAccountInfoBroadcast();
    std::vector<std::shared_ptr<SVXDAccount>> matchingAccountsOnService(const SVXDService& service) const;
    void filterStoredAliases();
    void setupAccount();
    void cleanupAliases();
    void resetVariables();
    void repairRegistrationError();
    std::optional<std::string> stringValue(std::string_view key) const;
    const platform::Value::Dict* registrationInfo() const;
    std::int64_t registrationInfoInteger(std::string_view key, std::int64_t absent) const;

    const std::shared_ptr<SVXDService> m_service;
    const std::string m_uniqueID;
    const std::shared_ptr<SVXDAccountEnvironment> m_environment;
    platform::Value::Dict m_accountInfo;
    std::shared_ptr<SVXOrvaleRegistration> m_registration;
    bool m_attached = false;

    bool m_wasDisabledAutomatically = false;
    bool m_isDuringInitialization = false;
    bool m_createdDuringSetup = false;
    bool m_isBeingRemoved = false;
    bool m_pendingAccountInfoBroadcast = false;
    // The primary this ad-hoc account names is not one; said once per account.
    mutable bool m_reportedBadPrimary = false;
    std::shared_ptr<platform::Timer> m_accountInfoBroadcastTimer;
    // Request state of the registration side.
    bool m_registrationActive = false;
    bool m_shouldReQueryHandles = false;
    bool m_issuingDependentCheck = false;
    bool m_issuingHandlesCheck = false;
    bool m_pendingDependantCheck = false;
    bool m_pendingHandlesCheck = false;
    std::optional<platform::Date> m_dateOfLastHandlesCheck;
    bool m_pendingAuthenticate = false;
    bool m_pendingReIdentify = false;
    bool m_pendingReRegister = false;
    // Whether the wait for a push token was logged since the token last changed.
    bool m_loggedWaitingForPushToken = false;
    bool m_loggedWaitingForPushTokenToAuthenticate = false;
    std::vector<SetupHandler> m_setupHandlers;
    // While registration is active: the device's and the key manager's notices the account observes.
    std::vector<platform::ObserverToken> m_deviceCenterObservers;
    // While registration is active: the account's side of the registration center's results.
    std::shared_ptr<SVXDAccountRegistrationOwner> m_registrationOwner;
    std::shared_ptr<SVXDAccountRegistrationListener> m_centerListener;
    // While registration is active: the account's own handler of the servers' registration
    // pushes, and the account's side of it.
    std::unique_ptr<SVXRegistrationPushHandler> m_registrationPushHandler;
    std::shared_ptr<SVXRegistrationPushHandlerListener> m_pushListener;
    // While registration is active: the account's ears on the system monitor, the registration
    // controller and the SMS and profile centers (each holds the account weakly), and the retry
    // while the device is not set up.
    std::shared_ptr<platform::SystemMonitorListener> m_systemMonitorListener;
    std::shared_ptr<SVXOrvaleRegistrationControllerListener> m_controllerListener;
    std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener> m_smsListener;
    std::shared_ptr<SVXOrvaleIDRegistrationCenterListener> m_profileListener;
    std::shared_ptr<platform::Timer> m_restoreTimer;
};

}  // namespace svx
