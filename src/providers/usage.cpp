// The token usage of a provider call. Only the engine makes these records: Python reads them,
// counts as views into their usage record, the map and list fields as new copies.

#include "qarn/usage.hpp"

#include <pybind11/stl.h>

#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {

// None of these classes binds a constructor, and every field is read-only, so Python can only
// inspect what the engine produced.
void bind_usage(py::module_& module) {
    py::class_<qarn::Count>(module, "UsageCount")
        .def("__repr__", repr_showing({"value", "evidence"}))
        .def_readonly("value", &qarn::Count::value)
        .def_readonly("evidence", &qarn::Count::evidence);
    py::class_<qarn::UsageConflict>(module, "UsageConflict")
        .def("__repr__", repr_showing({"counter", "detail"}))
        .def_readonly("counter", &qarn::UsageConflict::counter)
        .def_readonly("detail", &qarn::UsageConflict::detail);
    // The repr shows only the three totals; the other counts can be read but are not shown in it.
    py::class_<qarn::Usage>(module, "ProviderUsage")
        .def("__repr__", repr_showing({"input_total", "output_total", "total"}))
        .def_readonly("input_total", &qarn::Usage::input_total)
        .def_readonly("output_total", &qarn::Usage::output_total)
        .def_readonly("total", &qarn::Usage::total)
        .def_readonly("provider_reported_total", &qarn::Usage::provider_reported_total)
        .def_readonly("input_uncached", &qarn::Usage::input_uncached)
        .def_readonly("cache_read", &qarn::Usage::cache_read)
        .def_readonly("cache_write", &qarn::Usage::cache_write)
        .def_readonly("reasoning", &qarn::Usage::reasoning)
        .def_property_readonly("extra", [](const qarn::Usage& usage) { return usage.extra; })
        .def_readonly("stage", &qarn::Usage::stage)
        .def_readonly("quality", &qarn::Usage::quality)
        .def_property_readonly("conflicts",
                               [](const qarn::Usage& usage) { return usage.conflicts; });
}

}  // namespace brindlax::pybind
