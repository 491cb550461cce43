#include "traced_call.hpp"

#include <utility>
#include <variant>

#include "brindlax/caller_context.hpp"
#include "open_inference_attributes.hpp"

namespace brindlax::observability {

template <class Operation>
void TracedCall::trace(Operation&& operation) noexcept {
    if (!span_ || failed_) return;
    try {
        operation(*span_);
    } catch (...) {
        failed_ = true;
        report(std::current_exception());
    }
}

void TracedCall::report(std::exception_ptr error) noexcept {
    if (!tracing_->on_error) return;
    try {
        tracing_->on_error(std::move(error));
    } catch (...) {
        // A handler that fails has nobody left to tell.
    }
}

void TracedCall::begin(const PreparedProviderRequest& request) noexcept {
    try {
        if (tracing_->current_span) span_ = tracing_->current_span();
        if (!span_) {
            // Where the span sits in a trace is decided by what the call's caller carried along.
            CallerContextScope caller(request.request().caller_context);
            started_ = tracing_->tracer.start_span(tracing_->span_name);
            span_ = started_.get();
        }
    } catch (...) {
        report(std::current_exception());
        return;
    }
    trace([&request](Span& span) { record_request(span, request); });
}

void TracedCall::observe(const qarn::StreamEvent& event) noexcept {
    const auto* delta = std::get_if<qarn::PartDelta>(&event);
    if (!delta || delta->kind != qarn::PartKind::Text ||
        delta->channel != qarn::DeltaChannel::Content) {
        return;
    }
    trace([delta](Span& span) { span.add_event(kOutputChunkEvent, delta->bytes); });
}

void TracedCall::finish(const qarn::Outcome& outcome) noexcept {
    trace([&outcome](Span& span) {
        record_outcome(span, outcome);
        if (const auto* failure = std::get_if<qarn::Failure>(&outcome)) {
            span.set_status_error(failure->error.safe_message);
        } else {
            span.set_status_ok();
        }
    });
    end();
}

void TracedCall::finish_with_error(std::string_view description,
                                   const qarn::Outcome* produced) noexcept {
    trace([description, produced](Span& span) {
        if (produced) record_outcome(span, *produced);
        span.set_status_error(description);
    });
    end();
}

// Ends a span this call started, once, even after tracing failed; a host's span is its owner's
// to end.
void TracedCall::end() noexcept {
    span_ = nullptr;
    if (!started_) return;
    try {
        started_->end();
    } catch (...) {
        report(std::current_exception());
    }
    started_.reset();
}

}  // namespace brindlax::observability
