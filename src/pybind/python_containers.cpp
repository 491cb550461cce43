/*
 * Imports brindlax_engine.read_only once per process under a GIL-safe one-time initializer. It
 * keeps a reference to ReadOnlyDict and to ReadOnlyList for the process's lifetime.
 */
#include "python_containers.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace brindlax::pybind::conversion {

const Containers& read_only_containers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Containers> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ module = py::module_::import("brindlax_engine.read_only");
            return Containers{py::object(module.attr("ReadOnlyDict")).release().ptr(),
                              py::object(module.attr("ReadOnlyList")).release().ptr()};
        })
        .get_stored();
}

}  // namespace brindlax::pybind::conversion
