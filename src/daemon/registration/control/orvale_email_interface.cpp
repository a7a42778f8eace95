#include "daemon/registration/control/orvale_email_interface.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {

namespace {

using platform::KxqCriterion;
using platform::KxqCriterionQualifier;
using platform::KxqCriterionType;
using platform::Value;

constexpr const char* kLogCategory = "Registration";

std::string describe(const SVXOrvaleEmailInterface::Registration& registration) {
    return registration ? registration->description() : std::string("(null)");
}

std::string lowercased(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The last value of the result's token header; the result comes from mail, so any kind may stand
// there.
std::optional<std::string> vettingToken(const Value& result) {
    const Value::Dict* map = result.asDict();
    if (!map)
        return std::nullopt;
    const auto found = map->find(kSVXVettingTokenHeader);
    if (found == map->end())
        return std::nullopt;
    if (const std::string* text = found->second.asString())
        return *text;
    const Value::Array* values = found->second.asArray();
    if (!values || values->empty())
        return std::nullopt;
    const std::string* last = values->back().asString();
    return last ? std::optional(*last) : std::nullopt;
}

// Tokens appear in log lines only as present or absent.
const char* presence(const std::optional<std::string>& token) {
    return token ? "present" : "(null)";
}

}  // namespace

// The library's delegate. The library may call it on any thread; the interface is reached only on
// the main queue, and only while it lives.
class SVXOrvaleEmailInterface::SearchDelegate final : public platform::KxqSearchDelegate,
                                                      public std::enable_shared_from_this<SearchDelegate> {
  public:
    explicit SearchDelegate(SVXOrvaleEmailInterface* owner) : m_owner(owner) {}

    // Main queue.
    SVXOrvaleEmailInterface* owner() const { return m_owner; }
    void detach() { m_owner = nullptr; }

    bool searchDidFindResults(const std::shared_ptr<platform::KxqSearch>& search,
                              const Value::Array& results) override {
        bool answer = true;
        platform::Queue::main().sync([&] {
            if (m_owner)
                answer = m_owner->searchDidFindResults(*search, results);
        });
        return answer;
    }

    void searchDidFinishWithError(const std::shared_ptr<platform::KxqSearch>& search,
                                  const std::optional<platform::Error>& error) override {
        // The search is held until the main queue has looked at it, so that no other search can
        // take its identity meanwhile.
        platform::Queue::main().async([self = shared_from_this(), search, error] {
            if (self->m_owner)
                self->m_owner->searchDidFinishWithError(*search, error);
        });
    }

  private:
    SVXOrvaleEmailInterface* m_owner;
};

SVXOrvaleEmailInterface::Collaborators SVXOrvaleEmailInterface::sharedCollaborators() {
    Collaborators c;
    c.serverBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    c.mailSearch = [] {
        // Looked up by name once per process; without it no watch starts.
        static const std::shared_ptr<platform::MailSearch> library =
            platform::MailSearch::lookup(platform::kMailSearchLibrary);
        return library;
    };
    c.defaultVettingSender = [] {
        const Value value = platform::Preferences::shared().copyValue(kSVXVettingEmailDefaultSenderKey,
                                                                      kSVXVettingEmailSettingsDomain);
        const std::string* sender = value.asString();
        return sender && !sender->empty() ? *sender : std::string(kSVXDefaultVettingEmailSender);
    };
    return c;
}

SVXOrvaleEmailInterface& SVXOrvaleEmailInterface::sharedInstance() {
    static SVXOrvaleEmailInterface* instance = new SVXOrvaleEmailInterface(sharedCollaborators());
    return *instance;
}

SVXOrvaleEmailInterface::SVXOrvaleEmailInterface(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_delegate(std::make_shared<SearchDelegate>(this)) {}

SVXOrvaleEmailInterface::~SVXOrvaleEmailInterface() {
    cancelAllSearches();
    m_delegate->detach();
}

// --- the watch ----------------------------------------------------------------------------------

bool SVXOrvaleEmailInterface::startMonitoringForEmail(const std::string& email,
                                                      const Registration& registration) {
    if (existingSearchForEmail(email)) {
        SVX_LOG_DEFAULT(kLogCategory, "Already have search running for email: %@   registrationInfo: %@",
                        email, describe(registration));
        return true;
    }
    startSearchingForRegistrationEmail(email, registration, 0);
    return true;
}

bool SVXOrvaleEmailInterface::cancelMonitoringForEmail(const std::string& email,
                                                       const Registration& /*registration*/) {
    if (existingSearchForEmail(email)) {
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling searches for email: %@", email);
        cancelSearchesForEmail(email);
    }
    return true;
}

void SVXOrvaleEmailInterface::addListener(const std::shared_ptr<SVXOrvaleEmailInterfaceListener>& listener) {
    m_handlers.add(listener);
}

void SVXOrvaleEmailInterface::removeListener(const SVXOrvaleEmailInterfaceListener* listener) {
    m_handlers.remove(listener);
}

std::optional<int> SVXOrvaleEmailInterface::searchAttemptForEmail(const std::string& email) const {
    const SearchEntry* entry = existingSearchForEmail(email);
    return entry ? std::optional(entry->attempt) : std::nullopt;
}

std::vector<std::string> SVXOrvaleEmailInterface::vettingSenders() const {
    std::vector<std::string> senders;
    if (m_collaborators.serverBag) {
        const Value value = m_collaborators.serverBag->objectForKey(kSVXVettingEmailFromBagKey);
        // The bag comes from outside: only text entries name a sender.
        if (const Value::Array* list = value.asArray())
            for (const Value& each : *list)
                if (const std::string* sender = each.asString())
                    senders.push_back(*sender);
    }
    if (senders.empty())
        senders.push_back(m_collaborators.defaultVettingSender ? m_collaborators.defaultVettingSender()
                                                               : std::string(kSVXDefaultVettingEmailSender));
    return senders;
}

void SVXOrvaleEmailInterface::startSearchingForRegistrationEmail(const std::string& email,
                                                                 const Registration& registration,
                                                                 int attempt) {
    SVX_LOG_DEFAULT(kLogCategory, "Starting search for: %@    registration: %@", email,
                    describe(registration));
    const std::vector<std::string> senders = vettingSenders();
    Value::Array senderList;
    for (const std::string& sender : senders)
        senderList.push_back(Value(sender));
    SVX_LOG_DEFAULT(kLogCategory, "   Searching for emails: %@", Value(senderList));

    // Mail from any one vetting sender to the address; recipients are matched in lower case.
    const std::string recipient = lowercased(email);
    std::vector<KxqCriterion> perSender;
    for (const std::string& sender : senders)
        perSender.emplace_back(
            std::vector<KxqCriterion>{
                KxqCriterion(KxqCriterionType::Sender, KxqCriterionQualifier::Contains, sender),
                KxqCriterion(KxqCriterionType::AnyRecipient, KxqCriterionQualifier::Contains, recipient)},
            /*allRequired=*/true);
    const KxqCriterion criterion(std::move(perSender), /*allRequired=*/false);

    const std::shared_ptr<platform::MailSearch> library =
        m_collaborators.mailSearch ? m_collaborators.mailSearch() : nullptr;
    if (!library)
        return;
    std::shared_ptr<platform::KxqSearch> search = library->findMessageData(
        {platform::KxqResultsKeySender, platform::KxqResultsKeySubject, kSVXVettingTokenHeader}, criterion,
        /*shouldFetch=*/true, /*onServer=*/true, m_delegate);
    if (!search)
        return;
    m_currentSearches[email] = SearchEntry{registration, std::move(search), attempt};
}

// --- the library's callbacks --------------------------------------------------------------------

bool SVXOrvaleEmailInterface::searchDidFindResults(const platform::KxqSearch& search,
                                                   const Value::Array& results) {
    SVX_LOG_DEFAULT(kLogCategory, "Search found %d results", static_cast<int>(results.size()));
    for (const Value& result : results) {
        const std::optional<std::string> email = emailForSearch(search);
        const std::optional<std::string> token = vettingToken(result);
        SVX_LOG_DEFAULT(kLogCategory, "Found email: %@", email ? *email : std::string("(null)"));
        SVX_LOG_DEFAULT(kLogCategory, "  has token: %@", presence(token));

        const SearchEntry* entry = email ? existingSearchForEmail(*email) : nullptr;
        if (!entry) {
            SVX_LOG_DEFAULT(kLogCategory, "Found no search for this token");
            continue;
        }
        const Registration registration = entry->registration;
        SVX_LOG_DEFAULT(kLogCategory, "Found search for this token!");
        SVX_LOG_DEFAULT(kLogCategory, "Token: %@     Email: %@  Registration: %@", presence(token), *email,
                        describe(registration));
        m_handlers.notify("center:foundEmail:vettingToken:forRegistrationInfo:",
                          [&](SVXOrvaleEmailInterfaceListener& listener) {
                              listener.centerFoundEmail(*this, *email, token, registration);
                          });
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling searches for: %@", *email);
        cancelSearchesForEmail(*email);
        return false;
    }
    return true;
}

void SVXOrvaleEmailInterface::searchDidFinishWithError(const platform::KxqSearch& search,
                                                       const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, "Search finished: %@   error: %@", platform::format("%p", &search),
                    error ? error->description() : std::string("(null)"));
    const std::optional<std::string> email = emailForSearch(search);
    const int attempt = searchAttemptForSearch(search);
    SVX_LOG_DEFAULT(kLogCategory, "This was a search for email: %@    attempt: %d",
                    email ? *email : std::string("(null)"), attempt);
    if (attempt >= kLastSearchAttempt) {
        // The entry stays until cancelled, so a later start reports a search running.
        SVX_LOG_DEFAULT(kLogCategory, "Bailing on search for email: %@   after %d attempts",
                        email ? *email : std::string("(null)"), attempt);
        return;
    }
    if (!email) {
        SVX_LOG_DEFAULT(kLogCategory, "Could not find search info for search: %@",
                        platform::format("%p", &search));
        return;
    }
    const SearchEntry* entry = existingSearchForEmail(*email);
    if (!entry) {
        SVX_LOG_DEFAULT(kLogCategory, "Not setting up another search, we look cancelled or done for: %@",
                        *email);
        cancelSearchesForEmail(*email);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Setting up another search for: %@", *email);
    platform::Queue::main().asyncAfter(
        kSearchRetryDelay, [weak = std::weak_ptr(m_delegate), email = *email,
                            registration = entry->registration, next = attempt + 1] {
            auto delegate = weak.lock();
            SVXOrvaleEmailInterface* self = delegate ? delegate->owner() : nullptr;
            if (!self)
                return;
            if (!self->existingSearchForEmail(email)) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Not setting up another search, we look cancelled or done for: %@", email);
                self->cancelSearchesForEmail(email);
                return;
            }
            self->cancelSearchesForEmail(email);
            self->startSearchingForRegistrationEmail(email, registration, next);
        });
}

// --- the table ----------------------------------------------------------------------------------

void SVXOrvaleEmailInterface::cancelSearchesForEmail(const std::string& email) {
    const auto found = m_currentSearches.find(email);
    if (found == m_currentSearches.end())
        return;
    const std::shared_ptr<platform::KxqSearch> search = std::move(found->second.search);
    m_currentSearches.erase(found);
    if (search)
        search->cancel();
}

void SVXOrvaleEmailInterface::cancelAllSearches() {
    std::map<std::string, SearchEntry> entries = std::exchange(m_currentSearches, {});
    for (auto& [email, entry] : entries)
        if (entry.search)
            entry.search->cancel();
}

const SVXOrvaleEmailInterface::SearchEntry* SVXOrvaleEmailInterface::existingSearchForEmail(
    const std::string& email) const {
    const auto found = m_currentSearches.find(email);
    return found == m_currentSearches.end() ? nullptr : &found->second;
}

std::optional<std::string> SVXOrvaleEmailInterface::emailForSearch(const platform::KxqSearch& search) const {
    for (const auto& [email, entry] : m_currentSearches)
        if (entry.search.get() == &search)
            return email;
    return std::nullopt;
}

int SVXOrvaleEmailInterface::searchAttemptForSearch(const platform::KxqSearch& search) const {
    const std::optional<std::string> email = emailForSearch(search);
    return email ? existingSearchForEmail(*email)->attempt : kLastSearchAttempt;
}

}  // namespace svx
