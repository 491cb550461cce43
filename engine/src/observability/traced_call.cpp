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

// A host's tracing runtime is entered once to start a call's span and once to end it; the
// attributes are built outside, since they need nothing of the host's.
template <class Operations>
void TracedCall::run_together(Operations&& operations) noexcept {
    try {
        tracing_->tracer.run_together(operations);
    } catch (...) {
        report(std::current_exception());
    }
}

void TracedCall::begin(const PreparedProviderRequest& request) noexcept {
    try {
        attributes_.clear();
        add_request_attributes(attributes_, request);
    } catch (...) {
        report(std::current_exception());
        return;
    }
    // Where the span sits in a trace is decided by what the call's caller carried along.
    CallerContextScope caller(request.request().caller_context);
    try {
        if (tracing_->current_span) span_ = tracing_->current_span();
        if (!span_) {
            started_ = tracing_->tracer.start_span(tracing_->span_name);
            span_ = started_.get();
        }
    } catch (...) {
        report(std::current_exception());
    }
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
    trace([&](Span&) { add_outcome_attributes(attributes_, outcome); });
    close([&outcome](Span& span) {
        if (const auto* failure = std::get_if<qarn::Failure>(&outcome)) {
            span.set_status_error(failure->error.safe_message);
        } else {
            span.set_status_ok();
        }
    });
}

void TracedCall::finish_with_error(std::string_view description,
                                   const qarn::Outcome* produced) noexcept {
    if (produced) trace([&](Span&) { add_outcome_attributes(attributes_, *produced); });
    close([description](Span& span) { span.set_status_error(description); });
}

// The request's and the outcome's attributes are set in one call, with the status, and the span
// ended: a span whose every call crosses into another runtime pays per call.
template <class SetStatus>
void TracedCall::close(SetStatus&& set_status) noexcept {
    run_together([&] {
        trace([&](Span& span) {
            if (!attributes_.empty()) span.set_attributes(attributes_);
            set_status(span);
        });
        end();
    });
    end();  // when the host could not run the operations above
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
