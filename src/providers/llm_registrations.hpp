#pragma once

// The registration steps of init_llm, in the files beside this one. Each step registers classes
// that later steps name in signatures or use as defaults, so init_llm calls them in this order.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void bind_model_enums(py::module_& module);
void bind_parts(py::module_& module);
void bind_image(py::module_& module);
void bind_messages(py::module_& module);

}  // namespace brindlax::pybind
