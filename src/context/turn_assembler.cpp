// RuntimeTurnAssembler: the context window of one governed provider turn (docs/context.md).
// Every member keeps the GIL, assemble included: a Python provider's prepare runs on the calling
// thread. The engine assembler refers to its store without owning it, so the Python object keeps
// the store object alive.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assembled_requests.hpp"
#include "brindlax/governance/runtime_turn_assembler.hpp"
#include "brindlax/pybind/prepared_handle.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {
namespace {

// none(false) rejects None, because *store is dereferenced at once. The assembler keeps only that
// reference, so keep_alive<1, 2> ties the store's Python object to the assembler's.
std::unique_ptr<RuntimeTurnAssembler> with_skills(
    const std::shared_ptr<ContextStore>& store,
    std::vector<std::string> static_required_skill_artifact_ids, std::uint64_t max_input_tokens) {
    return std::make_unique<RuntimeTurnAssembler>(
        *store, std::move(static_required_skill_artifact_ids), max_input_tokens);
}

// pybind11 tries the two constructors in order. RuntimeTurnAssembler(store, max_input_tokens=0)
// matches the first. RuntimeTurnAssembler(store, 100, requirements) fails the first, since 100 is
// not a list of strings, and lands here.
std::unique_ptr<RuntimeTurnAssembler> with_requirements(const std::shared_ptr<ContextStore>& store,
                                                        std::uint64_t max_input_tokens,
                                                        RuntimeContextRequirements requirements) {
    return std::make_unique<RuntimeTurnAssembler>(*store, max_input_tokens,
                                                  std::move(requirements));
}

py::tuple assemble(const RuntimeTurnAssembler& assembler, Provider& provider, std::string owner_id,
                   const ContextEpoch& epoch, const ProviderRequest& request) {
    AssembledTurn turn = assembler.assemble(provider, std::move(owner_id), epoch, request);
    // The receipt's id is read here, in its own statement, before turn.receipt is moved into the
    // returned tuple. Moving first would leave nothing to key the remembered requests by.
    remember_assembled_request(turn.receipt.id(), request, std::move(turn.request));
    // The prepared request goes back wrapped in a shared PreparedHandle. That handle is what
    // estimate_input_tokens and normalized_request_digest take.
    return py::make_tuple(std::make_shared<PreparedHandle>(std::move(turn.prepared)),
                          std::move(turn.receipt));
}

}  // namespace

void bind_turn_assembler(py::module_& module) {
    py::class_<RuntimeTurnAssembler>(module, "RuntimeTurnAssembler")
        .def(py::init(&with_skills), py::arg("store").none(false),
             py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{},
             py::arg("max_input_tokens") = 0, py::keep_alive<1, 2>())
        .def(py::init(&with_requirements), py::arg("store").none(false),
             py::arg("max_input_tokens"), py::arg("requirements"), py::keep_alive<1, 2>())
        .def("assemble", &assemble, py::arg("provider"), py::arg("owner_id"), py::arg("epoch"),
             py::arg("request"))
        .def_static(
            "estimate_input_tokens",
            [](const PreparedHandle& prepared) {
                // none(false) rejects None before prepared.get() could run on it.
                return RuntimeTurnAssembler::estimate_input_tokens(prepared.get());
            },
            py::arg().none(false))
        .def_static(
            "normalized_request_digest",
            [](const PreparedHandle& prepared) {
                // As with estimate_input_tokens, passing None raises a TypeError instead of
                // reaching prepared.get().
                return RuntimeTurnAssembler::normalized_request_digest(prepared.get());
            },
            py::arg().none(false));
}

}  // namespace brindlax::pybind
