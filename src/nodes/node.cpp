// What a node sees of a run. For now: the cancel token.

#include <memory>

#include "brindlax/graph/cancel_token.hpp"
#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {
namespace {

using graph::CancelToken;

constexpr const char* kCancelTokenDoc =
    "Cooperative cancel handle for an in-flight run. Callers may attach one to ``RunConfig.cancel_token``; "
    "nodes read ``input.ctx.cancel_token`` and pass it as ``request.cancel_token`` to a typed provider request "
    "or poll ``is_cancelled()`` for their own loops.";

void bind_cancel_token(py::module_& module) {
    py::class_<CancelToken, std::shared_ptr<CancelToken>>(module, "CancelToken", kCancelTokenDoc)
        .def(py::init<>())
        .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
        .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

}  // namespace

void init_node(py::module_& module) { bind_cancel_token(module); }

}  // namespace brindlax::pybind
