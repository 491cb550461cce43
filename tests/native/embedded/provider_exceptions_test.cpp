// The provider outcome exceptions are thrown only by engine provider calls, and their translator
// is local to the module that registers it, so only a function bound in the same binary can
// raise them. These tests throw them from such a function and look at what Python catches.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/provider_outcome_error.hpp"
#include "qarn/outcome.hpp"

namespace py = pybind11;
using brindlax::ProviderBudgetSettlementError;
using brindlax::ProviderObserverError;
using brindlax::ProviderOutcomeError;

namespace {

// Wraps a completion with one message saying `text` and a reported total usage of 7. The checks
// read these back as outcome.text and usage.total.value.
qarn::SharedOutcome completion_saying(const std::string& text) {
    qarn::Message message;
    message.parts.push_back(qarn::Text{text});
    qarn::Completion completion;
    completion.messages.push_back(std::move(message));
    completion.usage.total = qarn::Count{7, qarn::Evidence::Reported};
    return std::make_shared<const qarn::Outcome>(std::move(completion));
}

// Runs `check` (Python) with `error` bound to what Python caught from a bound function that
// throws `thrown`, and `pm` to the module that registered the exception classes.
void check_raised(std::function<void()> thrown, const char* check, py::dict scope = {}) {
    // Importing provider_model registers the exception classes and their translator before the
    // throwing function runs.
    scope["pm"] = py::module_::import("provider_model");
    // The lambda is wrapped as a bound function so that its C++ exception passes through
    // pybind11's translators on the way into Python.
    scope["call"] = py::cpp_function(std::move(thrown));
    // BaseException is caught so that any translated type is bound to `error` for the check,
    // instead of escaping from exec.
    py::exec(R"(
try:
    call()
except BaseException as caught:
    error = caught
)",
             scope);
    py::exec(check, scope);
}

}  // namespace

TEST(ProviderExceptions, OutcomeErrorCarriesItsMessageAndSharedOutcome) {
    check_raised(
        [] {
            // A null cause gives both cause and __cause__ as None, with the context suppressed.
            // The base class has neither error_kind nor dispatch_error.
            throw ProviderOutcomeError("provider call failed", completion_saying("hi"), nullptr);
        },
        R"(
assert type(error) is pm.ProviderOutcomeError and isinstance(error, RuntimeError)
assert str(error) == "provider call failed" and error.args == ("provider call failed",)
assert type(error.outcome).__name__ == "ProviderOutcome"
assert error.outcome.text == "hi" and error.outcome.usage.total.value == 7
assert error.cause is None and error.__cause__ is None and error.__suppress_context__
assert not hasattr(error, "error_kind") and not hasattr(error, "dispatch_error")
)");
}

// A null outcome pointer is exposed as None, not as an empty outcome.
TEST(ProviderExceptions, MissingOutcomeIsNone) {
    check_raised([] { throw ProviderOutcomeError("no outcome", nullptr, nullptr); },
                 "assert type(error) is pm.ProviderOutcomeError and error.outcome is None");
}

TEST(ProviderExceptions, PythonCauseComesBackAsTheSameObject) {
    std::exception_ptr cause;
    py::dict scope;
    try {
        // The Python error is caught in C++, so the exception_ptr holds error_already_set. The
        // translator must hand back that same object as the cause.
        py::exec("raise KeyError('missing tool')");
    } catch (py::error_already_set& error) {
        scope["original"] = error.value();
        cause = std::current_exception();
    }
    check_raised([cause] { throw ProviderOutcomeError("tool failed", nullptr, cause); },
                 "assert error.cause is original and error.__cause__ is original", scope);
}

// A C++ cause goes through the usual translators, so invalid_argument becomes ValueError, which is
// also set as __cause__.
TEST(ProviderExceptions, EngineCauseIsTranslatedLikeAnyEngineError) {
    const auto cause = std::make_exception_ptr(std::invalid_argument("bad request"));
    check_raised([cause] { throw ProviderOutcomeError("rejected", nullptr, cause); }, R"(
assert type(error.cause) is ValueError and str(error.cause) == "bad request"
assert error.__cause__ is error.cause
)");
}

// ProviderObserverError is a Python subclass of ProviderOutcomeError and adds error_kind, mapped
// to the ProviderErrorKind enum.
TEST(ProviderExceptions, ObserverErrorAddsItsErrorKind) {
    check_raised(
        [] {
            throw ProviderObserverError("observer failed", completion_saying("partial"), nullptr,
                                        qarn::ErrorKind::Cancelled);
        },
        R"(
assert type(error) is pm.ProviderObserverError and isinstance(error, pm.ProviderOutcomeError)
assert not isinstance(error, pm.ProviderBudgetSettlementError)
assert error.error_kind == pm.ProviderErrorKind.Cancelled
assert error.outcome.text == "partial" and error.cause is None
assert not hasattr(error, "dispatch_error")
)");
}

// Only the budget settlement error carries dispatch_error; here runtime_error is translated to
// RuntimeError.
TEST(ProviderExceptions, BudgetSettlementErrorAddsItsDispatchError) {
    const auto dispatch_error = std::make_exception_ptr(std::runtime_error("connection reset"));
    check_raised(
        [dispatch_error] {
            throw ProviderBudgetSettlementError("budget not settled", nullptr, nullptr,
                                                dispatch_error);
        },
        R"(
assert type(error) is pm.ProviderBudgetSettlementError
assert isinstance(error, pm.ProviderOutcomeError) and not isinstance(error, pm.ProviderObserverError)
assert type(error.dispatch_error) is RuntimeError and str(error.dispatch_error) == "connection reset"
assert error.cause is None and not hasattr(error, "error_kind")
)");
}

// When the dispatch error pointer is null, the attribute is set to None rather than left out.
TEST(ProviderExceptions, BudgetSettlementWithoutDispatchErrorHasNone) {
    check_raised(
        [] { throw ProviderBudgetSettlementError("unsettled", nullptr, nullptr, nullptr); },
        "assert hasattr(error, 'dispatch_error') and error.dispatch_error is None");
}

// The same inner ProviderObserverError is both the cause and the dispatch error. Each is built as
// a full ProviderObserverError with its own outcome and error kind, not as a plain RuntimeError.
TEST(ProviderExceptions, CauseThatIsItselfAnOutcomeErrorIsFullyBuilt) {
    const auto inner = std::make_exception_ptr(ProviderObserverError(
        "observer failed", completion_saying("inner"), nullptr, qarn::ErrorKind::Transport));
    check_raised(
        [inner] {
            throw ProviderBudgetSettlementError("unsettled", completion_saying("outer"), inner,
                                                inner);
        },
        R"(
assert type(error.cause) is pm.ProviderObserverError
assert error.cause.outcome.text == "inner" and error.outcome.text == "outer"
assert error.cause.error_kind == pm.ProviderErrorKind.Transport
assert type(error.dispatch_error) is pm.ProviderObserverError
)");
}

// Each invalid byte in the message, here \xff and \xfe, becomes one U+FFFD instead of failing the
// translation. The outcome, cause and kind still come through.
TEST(ProviderExceptions, MessageThatIsNotUtf8StillRaisesTheProviderException) {
    const auto cause = std::make_exception_ptr(std::runtime_error("upstream"));
    check_raised(
        [cause] {
            throw ProviderObserverError("bad \xff\xfe bytes", completion_saying("kept"), cause,
                                        qarn::ErrorKind::ProtocolCorrupt);
        },
        R"(
assert type(error) is pm.ProviderObserverError
assert str(error) == "bad \ufffd\ufffd bytes"
assert error.outcome.text == "kept" and str(error.cause) == "upstream"
assert error.error_kind == pm.ProviderErrorKind.ProtocolCorrupt
)");
}

// out_of_range is none of the provider errors, so this translator passes it on and it arrives as
// IndexError.
TEST(ProviderExceptions, OtherEngineErrorsPassToTheNextTranslator) {
    check_raised([] { throw std::out_of_range("no such step"); },
                 "assert type(error) is IndexError and str(error) == 'no such step'");
}
