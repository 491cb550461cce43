// ProviderOutcomeError, ProviderObserverError and ProviderBudgetSettlementError: a provider call
// that fails after producing an outcome reaches Python as one of these, carrying the outcome and
// the cause as attributes.

#include <exception>

#include "brindlax/provider_outcome_error.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

// Created once at start-up and kept for the life of the process. The references are never
// dropped, so nothing touches Python after the interpreter is gone.
struct ProviderExceptionClasses {
    PyObject* outcome_error = nullptr;
    PyObject* observer_error = nullptr;
    PyObject* budget_settlement_error = nullptr;
};

ProviderExceptionClasses provider_exception_classes;

PyObject* new_exception_class(py::module_& module, const char* name, const char* qualified_name,
                              PyObject* base) {
    PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
    if (!cls) throw py::error_already_set();
    module.attr(name) = py::handle(cls);
    return cls;
}

void raise_provider_outcome_error(PyObject* cls, const ProviderOutcomeError& error) {
    py::object exception = py::handle(cls)(engine_error_text(error.what()));
    exception.attr("outcome") = provider_outcome_to_python(error.outcome());
    py::object cause = exception_cause_to_python(error.cause());
    exception.attr("cause") = cause;
    exception.attr("__cause__") = cause;
    if (const auto* observer = dynamic_cast<const ProviderObserverError*>(&error)) {
        exception.attr("error_kind") = py::cast(observer->error_kind());
    }
    if (const auto* settlement = dynamic_cast<const ProviderBudgetSettlementError*>(&error)) {
        exception.attr("dispatch_error") = exception_cause_to_python(settlement->dispatch_error());
    }
    py::set_error(cls, exception);
}

// Most derived first; any other exception goes on to the next translator.
void translate_provider_outcome_error(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const ProviderBudgetSettlementError& error) {
        raise_provider_outcome_error(provider_exception_classes.budget_settlement_error, error);
    } catch (const ProviderObserverError& error) {
        raise_provider_outcome_error(provider_exception_classes.observer_error, error);
    } catch (const ProviderOutcomeError& error) {
        raise_provider_outcome_error(provider_exception_classes.outcome_error, error);
    }
}

}  // namespace

void bind_provider_exceptions(py::module_& module) {
    auto& classes = provider_exception_classes;
    classes.outcome_error =
        new_exception_class(module, "ProviderOutcomeError",
                            "brindlax_engine._brindlax.ProviderOutcomeError", PyExc_RuntimeError);
    classes.observer_error = new_exception_class(module, "ProviderObserverError",
                                                 "brindlax_engine._brindlax.ProviderObserverError",
                                                 classes.outcome_error);
    classes.budget_settlement_error = new_exception_class(
        module, "ProviderBudgetSettlementError",
        "brindlax_engine._brindlax.ProviderBudgetSettlementError", classes.outcome_error);
    py::register_local_exception_translator(&translate_provider_outcome_error);
}

}  // namespace brindlax::pybind
