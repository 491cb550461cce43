// ControlledProvider: provider dispatch under dispatch receipts (docs/context.md). Both
// dispatches release the GIL around the engine call; the prepared request is taken out of its
// handle before that, under the GIL, so one handle is sent at most once.
//
// The engine keeps the provider and the receipt store together with their Python objects, so a
// Python provider or a Python receipt store stays reachable for as long as the engine uses it.
//
// A dispatch found admitted and never settled is raised as RuntimeError with the unsettled
// receipt in its attribute dispatch_receipt, for the caller who reconciles it.

#include "brindlax/governance/controlled_provider.hpp"

#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "assembled_requests.hpp"
#include "brindlax/pybind/prepared_handle.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

void translate_unsettled_dispatch(std::exception_ptr thrown) {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const ProviderDispatchUnsettled& unsettled) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(unsettled.what());
        error.attr("dispatch_receipt") = py::cast(unsettled.receipt());
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    }
}

std::unique_ptr<ControlledProvider> make_controlled_provider(
    const std::shared_ptr<Provider>& provider,
    const std::shared_ptr<ProviderDispatchReceiptStore>& receipts,
    std::string provider_binding_identity) {
    return std::make_unique<ControlledProvider>(engine_part_of(provider), engine_part_of(receipts),
                                                std::move(provider_binding_identity));
}

// A request that an assembly receipt was assembled from is sent as the turn assembled from it.
qarn::SharedOutcome dispatch(ControlledProvider& controlled, std::string dispatch_id,
                             const ContextAssemblyReceipt& assembly,
                             const ProviderRequest& request) {
    // A copy: the engine reads no Python object once the GIL is gone.
    ProviderRequest copy = assembled_request(assembly.id(), request).value_or(request);
    GilReleasedForEngineCall no_gil;
    return controlled.dispatch(std::move(dispatch_id), assembly, std::move(copy));
}

// The request is taken out under the GIL, so one handle is sent at most once. A valid request
// that could not be admitted (nothing was sent) is given back to its handle.
qarn::SharedOutcome dispatch_prepared(ControlledProvider& controlled, std::string dispatch_id,
                                      const ContextAssemblyReceipt& assembly,
                                      PreparedHandle& prepared) {
    PreparedProviderRequest request = prepared.take();
    if (!request.valid()) {
        GilReleasedForEngineCall no_gil;
        return controlled.dispatch_prepared(std::move(dispatch_id), assembly, std::move(request),
                                            ProviderBudgetClaim{});
    }
    std::optional<ProviderDispatchReceipt> receipt;
    std::exception_ptr refused;
    {
        GilReleasedForEngineCall no_gil;
        try {
            receipt = controlled.admit(std::move(dispatch_id), assembly, request);
        } catch (...) {
            refused = std::current_exception();
        }
    }
    if (refused) {
        prepared.give_back(std::move(request));
        std::rethrow_exception(refused);
    }
    GilReleasedForEngineCall no_gil;
    return controlled.send(std::move(*receipt), std::move(request), ProviderBudgetClaim{});
}

}  // namespace

void bind_controlled_provider(py::module_& module) {
    py::register_exception_translator(&translate_unsettled_dispatch);
    py::class_<ControlledProvider>(module, "ControlledProvider")
        .def(py::init(&make_controlled_provider), py::arg("provider").none(false),
             py::arg("receipts").none(false), py::arg("provider_binding_identity"))
        .def("dispatch", &dispatch, py::arg("dispatch_id"), py::arg("assembly"), py::arg("request"))
        .def("dispatch_prepared", &dispatch_prepared, py::arg("dispatch_id"), py::arg("assembly"),
             py::arg("prepared"));
}

}  // namespace brindlax::pybind
