#pragma once

// Submodules of _brindlax (`a2a`, `mcp`) are entered in sys.modules under their full names, so
// `import brindlax_engine._brindlax.a2a` finds them as it finds any module.

#include <pybind11/pybind11.h>

namespace brindlax::pybind {

namespace py = pybind11;

inline py::module_ def_registered_submodule(py::module_& module, const char* name,
                                            const char* doc) {
    py::module_ submodule = module.def_submodule(name, doc);
    py::module_::import("sys").attr("modules")[submodule.attr("__name__")] = submodule;
    return submodule;
}

}  // namespace brindlax::pybind
