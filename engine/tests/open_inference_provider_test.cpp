// The OpenInference provider with a span the host already started for the call (the Python
// binding never hands one over), and with spans that fail while they record.

#include "brindlax/observability/open_inference_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_provider.hpp"

namespace {

using brindlax::ProviderRequest;
using scripted_provider::ScriptedProvider;
using namespace brindlax::observability;

// Builds a scripted provider whose transport holds one queued outcome: a completion with a single
// assistant message, id "m1", whose only part is the given text. The tests read that text back as
// the attribute "llm.output_messages.0.message.content" and through outcome_text.
std::shared_ptr<ScriptedProvider> answering(std::string text) {
    qarn::Completion completion;
    completion.messages.push_back(
        qarn::Message{"m1", qarn::Role::Assistant, {qarn::Text{std::move(text)}}, {}, {}});
    auto provider = std::make_shared<ScriptedProvider>();
    provider->transport->enqueue(std::make_shared<const qarn::Outcome>(std::move(completion)));
    return provider;
}

// Notes every operation as a line; throws from the operation named `fail_on`.
class NotingSpan : public Span {
  public:
    // The notes vector is held by reference, so it must outlive the span; the default empty
    // fail_on means nothing throws.
    explicit NotingSpan(std::vector<std::string>& notes, std::string fail_on = {})
        : notes_(notes), fail_on_(std::move(fail_on)) {}

    void set_string_attribute(std::string_view key, std::string_view value) override {
        note("attribute " + std::string(key) + "=" + std::string(value));
    }
    void set_int_attribute(std::string_view key, std::int64_t value) override {
        note("attribute " + std::string(key) + "=" + std::to_string(value));
    }
    // Only the key is noted for double and bool attributes, so tests can check that such an
    // attribute was set but not its value.
    void set_double_attribute(std::string_view key, double) override {
        note("attribute " + std::string(key));
    }
    void set_bool_attribute(std::string_view key, bool) override {
        note("attribute " + std::string(key));
    }
    void add_event(std::string_view name, std::string_view) override {
        note("event " + std::string(name));
    }
    void set_status_ok() override { note("ok"); }
    void set_status_error(std::string_view description) override {
        note("error " + std::string(description));
    }
    void end() override { note("end"); }

  private:
    // The line is stored before the throw, so a failing operation still shows in the notes. rfind
    // at position 0 is a prefix test: fail_on "attribute llm.model_name" matches "attribute
    // llm.model_name=m".
    void note(const std::string& line) {
        notes_.push_back(line);
        if (!fail_on_.empty() && line.rfind(fail_on_, 0) == 0) throw std::runtime_error(line);
    }

    std::vector<std::string>& notes_;
    std::string fail_on_;
};

class NotingTracer : public Tracer {
  public:
    // Each span writes into this tracer's own notes, so span starts and span operations form one
    // ordered list; fail_on is copied when the span starts, so it must be set before the provider
    // is invoked.
    std::unique_ptr<Span> start_span(std::string_view name) override {
        notes.push_back("start " + std::string(name));
        return std::make_unique<NotingSpan>(notes, fail_on);
    }

    std::vector<std::string> notes;
    std::string fail_on;
};

// Notes where a run of operations that the host may enter once starts and where it ends.
class GroupingTracer : public NotingTracer {
  public:
    // The operations run synchronously between the two notes, so anything noted between "together"
    // and "apart" happened inside this one call.
    void run_together(const std::function<void()>& operations) override {
        notes.push_back("together");
        operations();
        notes.push_back("apart");
    }
};

// Model "m" and one user message with an empty id and text "hi"; the model name reappears as the
// llm.model_name attribute.
ProviderRequest user_request() {
    ProviderRequest request;
    request.model = "m";
    brindlax::set_provider_request_messages(
        request, {qarn::Message{{}, qarn::Role::User, {qarn::Text{"hi"}}, {}, {}}});
    return request;
}

// Matches whole lines only, so attribute checks must include the exact value.
bool noted(const std::vector<std::string>& notes, const std::string& line) {
    return std::find(notes.begin(), notes.end(), line) != notes.end();
}

// The third constructor argument returns the host's span, so the provider must record into it. An
// empty tracer log shows no span was started, and "ok" being the host span's last note shows it
// was not ended.
TEST(OpenInferenceProvider, RecordsIntoTheHostsCurrentSpanWithoutStartingOrEndingOne) {
    NotingTracer tracer;
    std::vector<std::string> host_notes;
    NotingSpan host_span(host_notes);
    OpenInferenceProvider provider(
        answering("hello"), tracer, [&host_span]() -> Span* { return &host_span; }, "llm.complete");

    provider.invoke(user_request());

    EXPECT_TRUE(tracer.notes.empty());
    EXPECT_TRUE(noted(host_notes, "attribute llm.output_messages.0.message.content=hello"));
    EXPECT_EQ(host_notes.back(), "ok");
}

TEST(OpenInferenceProvider, AFailingSpanIsReportedOnceAndStillEndedOnce) {
    NotingTracer tracer;
    tracer.fail_on = "attribute llm.model_name";
    std::vector<std::exception_ptr> reported;
    // The current-span callback yields nullptr, so the provider starts its own span named "call"
    // through the tracer; the last argument receives exceptions thrown while recording.
    OpenInferenceProvider provider(
        answering("hello"), tracer, [] { return nullptr; }, "call",
        [&reported](std::exception_ptr error) { reported.push_back(error); });

    const qarn::SharedOutcome outcome = provider.invoke(user_request());

    // The call still returns the inner provider's answer, and one exception is reported. The span
    // is ended exactly once, as its last operation, and no "ok" is set after the failure.
    EXPECT_EQ(qarn::outcome_text(*outcome), "hello");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(tracer.notes.front(), "start call");
    EXPECT_EQ(tracer.notes.back(), "end");
    EXPECT_EQ(std::count(tracer.notes.begin(), tracer.notes.end(), "end"), 1);
    EXPECT_FALSE(noted(tracer.notes, "ok"));
}

TEST(OpenInferenceProvider, EndsASpanInOneRunOfOperationsWithEveryAttribute) {
    GroupingTracer tracer;
    OpenInferenceProvider provider(
        answering("hello"), tracer, [] { return nullptr; }, "call");

    provider.invoke(user_request());

    const std::vector<std::string>& notes = tracer.notes;
    // There are at least five notes: the start, "together", the final "ok", "end" and "apart". The
    // start comes before the group, and the status and the end fall inside it.
    ASSERT_GE(notes.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(notes.begin(), notes.begin() + 2),
              (std::vector<std::string>{"start call", "together"}));
    EXPECT_EQ(std::vector<std::string>(notes.end() - 3, notes.end()),
              (std::vector<std::string>{"ok", "end", "apart"}));
    EXPECT_TRUE(noted(notes, "attribute llm.model_name=m"));
    EXPECT_TRUE(noted(notes, "attribute llm.output_messages.0.message.content=hello"));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "together"), 1);
}

TEST(OpenInferenceProvider, RefusesAnEmptyInnerProvider) {
    NotingTracer tracer;
    // Construction itself throws std::invalid_argument when the inner provider is null.
    EXPECT_THROW(OpenInferenceProvider(nullptr, tracer, {}, "call"), std::invalid_argument);
}

}  // namespace
