/*
 * Scripts a provider's answers for tests. `enqueue` pushes outcomes or answer functions onto a
 * queue, and each `send` pops the front one in order and calls it with the request it just
 * recorded. `ScriptedProvider` admits every request under family "testing.scripted" and hands it
 * to its shared transport. Tests therefore enqueue on `provider.transport` and read what was sent
 * through `requests()`. One mutex guards both the script and the request log.
 */
#pragma once

// A provider for the C++ tests whose transport answers in-process: each call gets the next
// scripted outcome (a failure of kind InvalidRequest once the script is spent), and every
// request it was sent is kept.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlax/provider.hpp"

namespace scripted_provider {

// Builds a shared, immutable Failure outcome of the given kind with a fixed message and a
// value-initialised second member.
inline qarn::SharedOutcome failure(qarn::ErrorKind kind) {
    qarn::Error error;
    error.kind = kind;
    error.safe_message = "scripted failure";
    return std::make_shared<const qarn::Outcome>(qarn::Failure{std::move(error), {}});
}

class ScriptedTransport : public brindlax::ProviderTransport {
  public:
    using Answer = std::function<qarn::SharedOutcome(const brindlax::ProviderRequest&)>;

    // Wraps a fixed outcome in an answer that ignores the request, so the same shared outcome
    // object comes back whenever this entry is reached.
    void enqueue(qarn::SharedOutcome outcome) {
        enqueue([outcome](const brindlax::ProviderRequest&) { return outcome; });
    }
    void enqueue(Answer answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }
    std::vector<brindlax::ProviderRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The request is logged before the script is checked, so a call made after the script runs out
    // still shows up in `requests()`. The answer is called with the lock held, so an answer must
    // not call back into this transport.
    qarn::SharedOutcome send(brindlax::PreparedProviderRequest prepared) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(prepared.request());
        if (script_.empty()) return failure(qarn::ErrorKind::InvalidRequest);
        Answer next = std::move(script_.front());
        script_.pop_front();
        return next(requests_.back());
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<brindlax::ProviderRequest> requests_;
};

class ScriptedProvider : public brindlax::Provider {
  public:
    std::string get_name() const override { return "scripted"; }
    std::string_view family() const override { return "testing.scripted"; }
    brindlax::PreparedProviderRequest prepare(brindlax::ProviderRequest request) override {
        brindlax::PreparedProviderRequest::Admission admission;
        admission.family = "testing.scripted";
        return brindlax::PreparedProviderRequest::admitted(std::move(request), std::move(admission),
                                                           transport);
    }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
};

}  // namespace scripted_provider
