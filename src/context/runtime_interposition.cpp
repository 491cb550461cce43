// RuntimeInterpositionController and StrictRuntimeProfile: governed provider turns for hosts and
// graph engines (docs/context.md). Both are shared with the engine: a profile hands out its
// controller, a graph engine keeps the controller installed in it.
//
// The engine keeps the provider and the stores together with their Python objects, so a Python
// provider or receipt store stays reachable through a controller that outlives the profile or
// the Python objects that made it. invoke releases the GIL around the turn, whose hooks,
// Python provider and Python store take it again themselves.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/governance/runtime_interposition_controller.hpp"
#include "brindlax/governance/strict_runtime_profile.hpp"
#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

using Controller = RuntimeInterpositionController;

constexpr const char* kProfileInvokeDoc =
    "Invoke through this profile's strict context, Hook, and receipt boundary.";

std::shared_ptr<Controller> make_controller(
    const std::shared_ptr<Provider>& provider, const std::shared_ptr<ContextStore>& context_store,
    const std::shared_ptr<ProviderDispatchReceiptStore>& dispatch_store,
    std::string provider_binding_identity, std::uint64_t max_input_tokens,
    std::vector<std::string> static_required_skill_artifact_ids) {
    return std::make_shared<Controller>(engine_part_of(provider), engine_part_of(context_store),
                                        engine_part_of(dispatch_store),
                                        std::move(provider_binding_identity), max_input_tokens,
                                        std::move(static_required_skill_artifact_ids));
}

std::shared_ptr<StrictRuntimeProfile> make_profile(
    const std::shared_ptr<Provider>& provider,
    const std::shared_ptr<DurableContextStore>& context_store,
    const std::shared_ptr<DurableProviderDispatchReceiptStore>& dispatch_store,
    std::shared_ptr<HookRuntime> hook_runtime, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> required_context_artifact_ids,
    std::vector<std::string> required_skill_artifact_ids) {
    return std::make_shared<StrictRuntimeProfile>(StrictRuntimeProfileConfig{
        engine_part_of(provider), engine_part_of(context_store), engine_part_of(dispatch_store),
        std::move(hook_runtime), std::move(provider_binding_identity), max_input_tokens,
        std::move(required_context_artifact_ids), std::move(required_skill_artifact_ids)});
}

// A turn answered but not recorded leaves as RuntimeError carrying the answer (outcome) and the
// receipt it was dispatched under (dispatch_receipt): it was paid for.
void translate_unrecorded_turn(std::exception_ptr thrown) {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const ProviderTurnNotRecorded& unrecorded) {
        py::object error =
            py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(unrecorded.what());
        error.attr("outcome") = provider_outcome_to_python(unrecorded.outcome());
        error.attr("dispatch_receipt") = py::cast(unrecorded.receipt());
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    }
}

// One governed turn with the GIL released; the request is copied while it is held. Ctrl-C
// cancels the turn through the copy's token (the caller's own, or one of its own), so its
// dispatch is journaled as a cancelled call is.
qarn::SharedOutcome invoke(Controller& controller, const ProviderRequest& request) {
    ProviderRequest copy = request;
    const auto token = with_cancel_token(copy);
    return run_interruptibly(controller.invoke_in_run(std::move(copy), {}, nullptr),
                             cancelling(token));
}

void bind_controller(py::module_& module) {
    py::class_<Controller, std::shared_ptr<Controller>>(module, "RuntimeInterpositionController")
        .def(py::init(&make_controller), py::arg("provider").none(false),
             py::arg("context_store").none(false), py::arg("dispatch_store").none(false),
             py::arg("provider_binding_identity"), py::arg("max_input_tokens") = 0,
             py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{})
        .def("activate", &Controller::activate)
        .def("clear", &Controller::clear)
        .def_property_readonly("active", &Controller::active)
        .def("set_hook_runtime", &Controller::set_hook_runtime, py::arg("runtime"),
             py::keep_alive<1, 2>())
        .def("invoke", &invoke, py::arg("request"));
}

void bind_profile(py::module_& module) {
    py::class_<StrictRuntimeProfile, std::shared_ptr<StrictRuntimeProfile>>(module,
                                                                            "StrictRuntimeProfile")
        .def(py::init(&make_profile), py::arg("provider").none(false),
             py::arg("context_store").none(false), py::arg("dispatch_store").none(false),
             py::arg("hook_runtime").none(false), py::arg("provider_binding_identity"),
             py::arg("max_input_tokens"),
             py::arg("required_context_artifact_ids") = std::vector<std::string>{},
             py::arg("required_skill_artifact_ids") = std::vector<std::string>{},
             py::keep_alive<1, 5>())
        .def("activate", &StrictRuntimeProfile::activate)
        .def("clear", &StrictRuntimeProfile::clear)
        .def_property_readonly("active", &StrictRuntimeProfile::active)
        .def("attach", &StrictRuntimeProfile::attach, py::arg("engine"), py::keep_alive<2, 1>())
        .def(
            "invoke",
            [](const StrictRuntimeProfile& profile, const ProviderRequest& request) {
                return invoke(*profile.interposition(), request);
            },
            py::arg("request"), kProfileInvokeDoc)
        .def_property_readonly("interposition", &StrictRuntimeProfile::interposition)
        .def_property_readonly("hooks", &StrictRuntimeProfile::hooks)
        .def_property_readonly("context_store", &StrictRuntimeProfile::context_store)
        .def_property_readonly("dispatch_store", &StrictRuntimeProfile::dispatch_store);
}

}  // namespace

void bind_runtime_interposition(py::module_& module) {
    py::register_exception_translator(&translate_unrecorded_turn);
    bind_controller(module);
    bind_profile(module);
}

}  // namespace brindlax::pybind
