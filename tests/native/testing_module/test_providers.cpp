// A native provider for the Python tests. It prepares real prepared requests, with a transport
// that answers in-process instead of over a network, so the tests can dispatch them, watch their
// events and see the GIL released while a call waits. Its behaviours:
//
//   "echo": answers with the text of the request's messages, reporting a short event stream;
//   "wait": blocks until the request is cancelled or its deadline passes;
//   "fail": its transport throws.
//
// A request without messages is refused at preparation.

#include "test_providers.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/provider.hpp"

namespace py = pybind11;

namespace {

using brindlax::PreparedProviderRequest;
using brindlax::ProviderRequest;

std::string text_of(const brindlax::RequestMessages& messages) {
    std::string text;
    for (const auto& message : messages) {
        for (const auto& part : message.parts) {
            if (const auto* piece = std::get_if<qarn::Text>(&part)) text += piece->value;
        }
    }
    return text;
}

qarn::SharedOutcome failure(qarn::ErrorKind kind, std::string message) {
    qarn::Error error;
    error.kind = kind;
    error.safe_message = std::move(message);
    return std::make_shared<const qarn::Outcome>(qarn::Failure{std::move(error), {}});
}

class EchoTransport : public brindlax::ProviderTransport {
  public:
    qarn::SharedOutcome send(PreparedProviderRequest prepared) override {
        const std::string reply = text_of(brindlax::provider_request_messages(prepared.request()));
        report_events(prepared.request().observer, reply);
        qarn::Completion completion;
        completion.messages.push_back(
            {"reply-1", qarn::Role::Assistant, {qarn::Text{reply}}, {}, {}});
        completion.stop.kind = qarn::StopKind::EndTurn;
        return std::make_shared<const qarn::Outcome>(std::move(completion));
    }

  private:
    // The reply arrives in two deltas; the seal's snapshot holds it whole.
    static void report_events(const brindlax::ProviderObserver& observer,
                              const std::string& reply) {
        if (!observer) return;
        const std::string_view text = reply;
        const std::size_t half = text.size() / 2;
        observer(qarn::Begin{"generation-1"});
        observer(qarn::MessageBegin{{1}, std::nullopt, qarn::Role::Assistant, nullptr});
        observer(qarn::PartBegin{{1}, {1}, qarn::PartKind::Text, {}, 0});
        observer(qarn::PartDelta{
            {1}, qarn::PartKind::Text, text.substr(0, half), qarn::DeltaChannel::Content});
        observer(qarn::PartDelta{
            {1}, qarn::PartKind::Text, text.substr(half), qarn::DeltaChannel::Content});
        observer(qarn::PartSeal{{1}, text, nullptr});
        observer(qarn::MessageSeal{{1}, nullptr});
        observer(
            qarn::Stop{qarn::StopReason{qarn::StopKind::EndTurn, "stop", std::nullopt, nullptr}});
        observer(qarn::Commit{"echoed"});
    }
};

class WaitTransport : public brindlax::ProviderTransport {
  public:
    qarn::SharedOutcome send(PreparedProviderRequest prepared) override {
        const ProviderRequest& request = prepared.request();
        std::mutex mutex;
        std::condition_variable woken;
        bool cancelled = false;
        std::optional<std::stop_callback<std::function<void()>>> on_cancel;
        if (request.cancel_token) {
            on_cancel.emplace(request.cancel_token->stop_token(), [&] {
                std::lock_guard lock(mutex);
                cancelled = true;
                woken.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        const auto until = request.deadline.value_or(std::chrono::steady_clock::time_point::max());
        if (!woken.wait_until(lock, until, [&] { return cancelled; })) {
            return failure(qarn::ErrorKind::DeadlineExceeded, "deadline passed while waiting");
        }
        return failure(qarn::ErrorKind::Cancelled, "cancelled while waiting");
    }
};

class FailTransport : public brindlax::ProviderTransport {
  public:
    qarn::SharedOutcome send(PreparedProviderRequest) override {
        throw std::runtime_error("test transport failed");
    }
};

std::shared_ptr<brindlax::ProviderTransport> transport_for(const std::string& behaviour) {
    if (behaviour == "echo") return std::make_shared<EchoTransport>();
    if (behaviour == "wait") return std::make_shared<WaitTransport>();
    if (behaviour == "fail") return std::make_shared<FailTransport>();
    throw std::invalid_argument("Unknown test provider behaviour: " + behaviour);
}

class TestProvider : public brindlax::Provider {
  public:
    TestProvider(std::shared_ptr<brindlax::ProviderTransport> transport,
                 std::optional<qarn::descriptor::ValidatedDescriptor> descriptor,
                 bool native_custody)
        : transport_(std::move(transport)),
          descriptor_(std::move(descriptor)),
          native_custody_(native_custody) {}

    std::string get_name() const override { return "test provider"; }
    std::string_view family() const override { return "testing.echo"; }

    PreparedProviderRequest prepare(ProviderRequest request) override {
        const auto& messages = brindlax::provider_request_messages(request);
        if (messages.empty()) {
            qarn::Error error;
            error.kind = qarn::ErrorKind::InvalidRequest;
            error.safe_message = "A request needs at least one message";
            error.retry_safety = qarn::RetrySafety::NotSent;
            return PreparedProviderRequest::refused(std::move(request), std::string(family()),
                                                    std::move(error));
        }
        brindlax::json body = {{"model", request.model}, {"text", text_of(messages)}};
        PreparedProviderRequest::Admission admission{
            .family = std::string(family()),
            .encoded_body = body.dump(-1, ' ', false, brindlax::json::error_handler_t::replace),
            .requires_native_custody = native_custody_,
            .descriptor = descriptor_};
        return PreparedProviderRequest::admitted(std::move(request), std::move(admission),
                                                 transport_);
    }

  private:
    std::shared_ptr<brindlax::ProviderTransport> transport_;
    std::optional<qarn::descriptor::ValidatedDescriptor> descriptor_;
    bool native_custody_;
};

// What a native observer saw: each event's position in the event variant, with the bytes of a
// delta or the snapshot of a seal.
using Seen = std::vector<std::pair<std::size_t, std::string>>;

void record(Seen& seen, const qarn::StreamEvent& event) {
    std::string text;
    if (const auto* delta = std::get_if<qarn::PartDelta>(&event)) text = delta->bytes;
    if (const auto* seal = std::get_if<qarn::PartSeal>(&event)) text = seal->snapshot.value_or("");
    seen.emplace_back(event.index(), std::move(text));
}

}  // namespace

void def_test_providers(py::module_& module) {
    // Returned as the engine's Provider: Python sees a plain Provider whose virtual operations
    // are this module's.
    module.def(
        "test_provider",
        [](const std::string& behaviour,
           std::optional<qarn::descriptor::ValidatedDescriptor> descriptor,
           bool native_custody) -> std::shared_ptr<brindlax::Provider> {
            return std::make_shared<TestProvider>(transport_for(behaviour), std::move(descriptor),
                                                  native_custody);
        },
        py::arg("behaviour") = "echo", py::kw_only(), py::arg("descriptor") = py::none(),
        py::arg("native_custody") = false);
    // Gives the request an observer made by the engine, not by Python; returns a function that
    // reports what it saw.
    module.def(
        "attach_native_observer",
        [](ProviderRequest& request) {
            auto seen = std::make_shared<Seen>();
            request.observer = [seen](const qarn::StreamEvent& event) { record(*seen, event); };
            return py::cpp_function([seen] { return *seen; });
        },
        py::arg("request"));
}
