// The device's mail-search library: finds messages in the mail store (and on the mail server) that
// match a criterion, and reports what it found to a delegate while the search runs. Callers reach
// it by library name at run time, so a process runs the same without it.
//
// Linux has no mail store and no such library: lookup() finds nothing, and callers carry on
// without a search. Tests use FakeMailSearch (mail_search_fake.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

// The library name the mail search is reached by.
inline constexpr const char* kMailSearchLibrary = "Dravel";

// The keys of a result map that a search can be asked for; any other key asked for names a mail
// header, whose values come back as a list of strings (a header may occur more than once).
inline constexpr const char* KxqResultsKeySender = "KxqResultsKeySender";
inline constexpr const char* KxqResultsKeySubject = "KxqResultsKeySubject";

enum class KxqCriterionType { Sender, AnyRecipient };
enum class KxqCriterionQualifier { Contains };

// What a message must satisfy: either one test of a message field against an expression, or a
// group of criteria of which all (or any one) must hold.
class KxqCriterion {
  public:
    KxqCriterion(KxqCriterionType type, KxqCriterionQualifier qualifier, std::string expression)
        : m_type(type), m_qualifier(qualifier), m_expression(std::move(expression)) {}
    KxqCriterion(std::vector<KxqCriterion> criteria, bool allRequired)
        : m_criteria(std::move(criteria)), m_allRequired(allRequired) {}

    bool isGroup() const { return !m_expression.has_value(); }
    // Of a single test.
    KxqCriterionType type() const { return m_type; }
    KxqCriterionQualifier qualifier() const { return m_qualifier; }
    const std::string& expression() const { return *m_expression; }
    // Of a group.
    const std::vector<KxqCriterion>& criteria() const { return m_criteria; }
    bool allRequired() const { return m_allRequired; }

    bool operator==(const KxqCriterion&) const = default;

  private:
    KxqCriterionType m_type = KxqCriterionType::Sender;
    KxqCriterionQualifier m_qualifier = KxqCriterionQualifier::Contains;
    std::optional<std::string> m_expression;
    std::vector<KxqCriterion> m_criteria;
    bool m_allRequired = false;
};

// A running search. After cancel() it reports nothing it has not already started to report.
class KxqSearch {
  public:
    virtual ~KxqSearch() = default;
    virtual void cancel() = 0;
};

// Told about a search's results and its end, on a thread of the library's choosing.
class KxqSearchDelegate {
  public:
    virtual ~KxqSearchDelegate() = default;
    // Each result is a map of the keys asked for. Answers whether the search should go on.
    virtual bool searchDidFindResults(const std::shared_ptr<KxqSearch>& search,
                                      const Value::Array& results) = 0;
    // The search is over; an error when it failed.
    virtual void searchDidFinishWithError(const std::shared_ptr<KxqSearch>& search,
                                          const std::optional<Error>& error) = 0;
};

class MailSearch {
  public:
    virtual ~MailSearch() = default;

    // The library of that name; null when it is not installed (always so on Linux).
    static std::shared_ptr<MailSearch> lookup(std::string_view library);

    // Starts a search for messages matching `criterion`, reporting the result keys asked for to
    // `delegate` (held weakly). `shouldFetch`: fetch message data not yet on the device;
    // `onServer`: search the server's copy too. Null when the search cannot start.
    virtual std::shared_ptr<KxqSearch> findMessageData(const std::vector<std::string>& resultKeys,
                                                       const KxqCriterion& criterion, bool shouldFetch,
                                                       bool onServer,
                                                       std::weak_ptr<KxqSearchDelegate> delegate) = 0;
};

}  // namespace svx::platform
