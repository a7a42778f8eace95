// Watches the device's mail for the vetting e-mail the identity servers send to an address that is
// to become a handle, so that the address is confirmed without the user typing the token: one
// mail search per watched address for messages from a vetting sender to it, retried 30 s after
// each fruitless search (eleven searches at most), and the token found handed to the listeners.
//
// Where the device has no mail search (as on Linux) no watch starts; a later start tries again.
// Main queue only, no lock: the mail search's callbacks are moved there before they touch the
// table or the listeners.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/registration/control/orvale_email_interface_listener.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "platform/aggregate_fields.h"
#include "platform/mail_search.h"
#include "platform/server_bag.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;

// The messaging bag's list of vetting sender addresses.
inline constexpr const char* kSVXVettingEmailFromBagKey = "vqd-vetting-email-from";
// The mail header that carries the vetting token.
inline constexpr const char* kSVXVettingTokenHeader = "x-vqd-vetting-token";
// The sender searched for when the bag names none, unless the registration settings name another
// under kSVXVettingEmailDefaultSenderKey.
inline constexpr const char* kSVXDefaultVettingEmailSender = "vetting@id.orvale.com";
inline constexpr const char* kSVXVettingEmailDefaultSenderKey = "VettingEmailDefaultSender";
inline constexpr const char* kSVXVettingEmailSettingsDomain = "com.orvale.registration";

class SVXOrvaleEmailInterface {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;

    // Attempts are numbered from 0; the search of this attempt is the last.
    static constexpr int kLastSearchAttempt = 10;
    // Seconds from the end of a fruitless search to the next.
    static constexpr double kSearchRetryDelay = 30.0;

    struct Collaborators {
        // Where the vetting senders are read. None: no server value.
        std::shared_ptr<platform::ServerBag> serverBag;
        // The mail-search library; null when the device has none. Empty: none.
        std::function<std::shared_ptr<platform::MailSearch>()> mailSearch;
        // The sender searched for when the bag names none. Empty: kSVXDefaultVettingEmailSender.
        std::function<std::string()> defaultVettingSender;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, serverBag),
        SVX_NAMED_FIELD(Collaborators, mailSearch),
        SVX_NAMED_FIELD(Collaborators, defaultVettingSender),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the messaging bag, the mail-search library looked up by name once per
    // process, and the registration settings' default sender.
    static Collaborators sharedCollaborators();

    explicit SVXOrvaleEmailInterface(Collaborators collaborators);
    // Cancels every search.
    ~SVXOrvaleEmailInterface();
    SVXOrvaleEmailInterface(const SVXOrvaleEmailInterface&) = delete;
    SVXOrvaleEmailInterface& operator=(const SVXOrvaleEmailInterface&) = delete;

    // The process's interface, created on first use and never destroyed.
    static SVXOrvaleEmailInterface& sharedInstance();

    // Starts watching `email` for `registration` unless it is watched already. Always true.
    bool startMonitoringForEmail(const std::string& email, const Registration& registration);
    // Stops watching `email`; the record is not looked at. Always true.
    bool cancelMonitoringForEmail(const std::string& email, const Registration& registration);

    // Listeners are held weakly, each once.
    void addListener(const std::shared_ptr<SVXOrvaleEmailInterfaceListener>& listener);
    void removeListener(const SVXOrvaleEmailInterfaceListener* listener);

    // For tests and the state dump: the attempt of the address's search, none when not watched.
    std::optional<int> searchAttemptForEmail(const std::string& email) const;
    bool isWatching() const { return !m_currentSearches.empty(); }

  private:
    class SearchDelegate;
    struct SearchEntry {
        Registration registration;
        std::shared_ptr<platform::KxqSearch> search;
        int attempt = 0;
    };

    // The mail-search callbacks, on the main queue.
    bool searchDidFindResults(const platform::KxqSearch& search, const platform::Value::Array& results);
    void searchDidFinishWithError(const platform::KxqSearch& search,
                                  const std::optional<platform::Error>& error);

    void startSearchingForRegistrationEmail(const std::string& email, const Registration& registration,
                                            int attempt);
    void setUpAnotherSearch(const std::string& email);
    void cancelSearchesForEmail(const std::string& email);
    void cancelAllSearches();

    const SearchEntry* existingSearchForEmail(const std::string& email) const;
    // The address whose entry runs `search` (by identity); none when no entry does.
    std::optional<std::string> emailForSearch(const platform::KxqSearch& search) const;
    // kLastSearchAttempt when no entry runs `search`.
    int searchAttemptForSearch(const platform::KxqSearch& search) const;
    std::vector<std::string> vettingSenders() const;

    Collaborators m_collaborators;
    // The library's delegate; it outlives nothing of ours, and delayed work holds it weakly.
    std::shared_ptr<SearchDelegate> m_delegate;
    // Keyed by the address exactly as given.
    std::map<std::string, SearchEntry> m_currentSearches;
    SVXRegistrationListenerList<SVXOrvaleEmailInterfaceListener> m_handlers;
};
static_assert(std::tuple_size_v<decltype(SVXOrvaleEmailInterface::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOrvaleEmailInterface::Collaborators>);

}  // namespace svx
