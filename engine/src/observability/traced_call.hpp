#pragma once

// The span of one traced provider call, from the moment its request is sent until the call is
// over. Every operation runs on the thread of the call (events arrive there too) and throws
// nothing: a tracer or span failure goes to the tracing-error handler, and the rest of the
// call's tracing but the end of its span is skipped.

#include <exception>
#include <memory>
#include <string_view>

#include "brindlax/observability/open_inference_provider.hpp"
#include "qarn/outcome.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::observability {

class TracedCall {
  public:
    explicit TracedCall(std::shared_ptr<const OpenInferenceProvider::Tracing> tracing)
        : tracing_(std::move(tracing)) {}

    // Takes the host's current span, or starts one, and notes the request's attributes.
    void begin(const PreparedProviderRequest& request) noexcept;
    // Records a streamed chunk of output text as an event; ignores every other event.
    void observe(const qarn::StreamEvent& event) noexcept;
    // Records the request, the outcome and its status, and ends the span.
    void finish(const qarn::Outcome& outcome) noexcept;
    // For a call that threw: records the request, what it produced when the exception carries
    // an outcome, and an ERROR status with `description`, and ends the span.
    void finish_with_error(std::string_view description, const qarn::Outcome* produced) noexcept;

  private:
    template <class Operation>
    void trace(Operation&& operation) noexcept;
    template <class Operations>
    void run_together(Operations&& operations) noexcept;
    template <class SetStatus>
    void close(SetStatus&& set_status) noexcept;
    void report(std::exception_ptr error) noexcept;
    void end() noexcept;

    std::shared_ptr<const OpenInferenceProvider::Tracing> tracing_;
    std::unique_ptr<Span> started_;  // the span this call started, if it started one
    Span* span_ = nullptr;           // the span being recorded into; null once ended
    bool failed_ = false;            // tracing failed: record nothing more
    Attributes attributes_;          // the request's, then the outcome's: set when it is over
};

}  // namespace brindlax::observability
