/*
 * Checks the matching rules with a table of criteria, then drives whole searches by advancing a
 * ManualDispatcher instead of waiting. The second test keeps one fake and one delegate throughout,
 * so the counts of results, ends, cancellations and requests add up from step to step. Inserting
 * or moving a search shifts the numbers expected after it.
 */
#include "platform/mail_search_fake.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

KxqCriterion sender(const std::string& text) {
    return KxqCriterion(KxqCriterionType::Sender, KxqCriterionQualifier::Contains, text);
}
KxqCriterion recipient(const std::string& text) {
    return KxqCriterion(KxqCriterionType::AnyRecipient, KxqCriterionQualifier::Contains, text);
}

TEST(MailSearchTest, LinuxHasNoMailSearchAndTheFakeMatchesCriteriaExactly) {
    EXPECT_EQ(MailSearch::lookup(kMailSearchLibrary), nullptr);

    const FakeMailMessage message{.sender = "vetting@id.example",
                                  .recipients = {"a@x.example", "b@y.example"}};
    struct Case {
        const char* name;
        KxqCriterion criterion;
        bool matches;
    };
    const Case cases[] = {
        {"sender part", sender("@id.example"), true},
        {"sender in another case", sender("VETTING"), false},
        {"second recipient", recipient("b@y"), true},
        {"no recipient", recipient("c@z"), false},
        {"all of, one failing", KxqCriterion({sender("vetting"), recipient("c@z")}, true), false},
        {"any of, one holding", KxqCriterion({sender("other"), recipient("a@x")}, false), true},
        {"any of nothing", KxqCriterion(std::vector<KxqCriterion>{}, false), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FakeMailSearch::matches(c.criterion, message), c.matches) << c.name;
}

class RecordingDelegate : public KxqSearchDelegate {
  public:
    bool searchDidFindResults(const std::shared_ptr<KxqSearch>& search, const Value::Array& found) override {
        results.push_back(found);
        // Calls back into the fake from inside its own report; this would deadlock if run() still
        // held the mutex here.
        if (cancelOnResults)
            search->cancel();
        return false;
    }
    void searchDidFinishWithError(const std::shared_ptr<KxqSearch>&, const std::optional<Error>&) override {
        ++finished;
    }
    std::vector<Value::Array> results;
    int finished = 0;
    bool cancelOnResults = false;
};

TEST(MailSearchTest, ASearchReportsAfterItsDurationUnlessCancelledFirst) {
    ManualDispatcher dispatcher;
    auto mail = std::make_shared<FakeMailSearch>();
    mail->addMessage(
        {.sender = "s@x", .recipients = {"r@x"}, .subject = "Hi", .headers = {{"x-h", "1"}, {"x-h", "2"}}});
    // The fake keeps only a weak reference to the delegate, so this pointer has to last through
    // the test for reports to arrive.
    auto delegate = std::make_shared<RecordingDelegate>();
    const std::vector<std::string> keys{KxqResultsKeySender, KxqResultsKeySubject, "x-h", "x-absent"};

    // Results hold the keys asked for, a header as the list of its values; the end follows.
    auto search = mail->findMessageData(keys, sender("s@x"), true, false, delegate);
    ASSERT_TRUE(search);
    EXPECT_EQ(mail->runningSearches(), 1u);
    // The default duration is 5 seconds, so this stops at 4, before the search is due; the further
    // 1 reaches 5 and runs it.
    dispatcher.advance(FakeMailSearch::kDefaultSearchDuration - 1);
    EXPECT_TRUE(delegate->results.empty());
    dispatcher.advance(1);
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results[0],
              (Value::Array{Value(Value::Dict{{KxqResultsKeySender, Value("s@x")},
                                              {KxqResultsKeySubject, Value("Hi")},
                                              {"x-h", Value(Value::Array{Value("1"), Value("2")})}})}));
    EXPECT_EQ(delegate->finished, 1);
    EXPECT_EQ(mail->runningSearches(), 0u);

    // Nothing found: only the end. Cancelled first: nothing at all.
    mail->findMessageData(keys, sender("nobody"), true, true, delegate);
    // Cancelled before the clock moves, so run() returns at its first check. Results stay at 1,
    // and only the search for "nobody" raises the ends, from 1 to 2.
    mail->findMessageData(keys, sender("s@x"), true, true, delegate)->cancel();
    dispatcher.advance(FakeMailSearch::kDefaultSearchDuration);
    EXPECT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->finished, 2);
    EXPECT_EQ(mail->cancelledSearches(), 1u);

    // Cancelled while its results are reported: the end still arrives.
    delegate->cancelOnResults = true;
    // The cancel falls between the results and the end, so both are still counted: results go from
    // 1 to 2, ends from 2 to 3.
    mail->findMessageData(keys, sender("s@x"), true, true, delegate);
    dispatcher.advance(FakeMailSearch::kDefaultSearchDuration);
    EXPECT_EQ(delegate->results.size(), 2u);
    EXPECT_EQ(delegate->finished, 3);

    // Refused: no search, but the request is recorded.
    mail->setRefusesSearches(true);
    EXPECT_EQ(mail->findMessageData(keys, sender("s@x"), true, true, delegate), nullptr);
    // Five requests: the first search, the one for "nobody", the two cancelled ones and the
    // refused one. Only the first passed false for onServer.
    EXPECT_EQ(mail->requests().size(), 5u);
    EXPECT_FALSE(mail->requests()[0].onServer);
}

}  // namespace
}  // namespace svx::platform
