// Graph validation and the topology schema: validate() compiles a definition with a registry's
// node types, reducers and conditions (or the process-wide ones) and hands back what the
// validator finds; upgrade_topology() rewrites a legacy definition into the current schema.
//
// Every call keeps the GIL, the engine's compile, validate and upgrade included. Reports and
// diagnostics are read-only from Python.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/graph_validator.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "store_registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::Diagnostic;
using graph::GraphCompiler;
using graph::GraphValidator;
using graph::ValidationReport;

constexpr const char* kDiagnosticDoc = "One thing the validator found.";
constexpr const char* kCodeDoc =
    "Catalog code, E3..E11; the \"Finding codes\" section of docs/graph-format.md lists them.";
constexpr const char* kSeverityDoc = "\"error\" | \"warning\"";
constexpr const char* kPathDoc = "Where in the definition, JSON-path-ish.";
constexpr const char* kMessageDoc = "Human-readable and self-contained.";
constexpr const char* kWitnessDoc =
    "A machine-readable counterexample \u2014 the thing that is actually wrong, not a "
    "description of it.";
constexpr const char* kReportDoc =
    "What the validator found. Errors will make compile() throw; warnings will not, and are "
    "worth reading anyway.";
constexpr const char* kErrorsDoc = "The diagnostics that are errors.";
constexpr const char* kSummaryDoc = "Every diagnostic, as one block of text.";
// Because __bool__ is only the negation of has_errors(), a report that holds warnings and no
// errors is still truthy.
constexpr const char* kBoolDoc =
    "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say "
    "it.";
constexpr const char* kValidateDoc =
    "Check a graph definition and hand back the report \u2014 dangling edges, unreachable "
    "nodes, dead barriers \u2014 instead of finding out when compile() throws.\n"
    "\n"
    "    report = bx.validate(definition)\n"
    "    if report.has_errors():\n"
    "        print(report.summary())\n";
constexpr const char* kUpgradeDoc =
    "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields "
    "are preserved as x-upgraded-* annotations.";

// The witness is left out. For example, severity "error", code "E3", path "edges[0]" and message
// "no such node" give "<error E3 edges[0]: no such node>".
std::string diagnostic_repr(const Diagnostic& diagnostic) {
    return "<" + diagnostic.severity + " " + diagnostic.code + " " + diagnostic.path + ": " +
           diagnostic.message + ">";
}

// Independent copies, each owned by its own Python object.
std::vector<Diagnostic> copies(const std::vector<std::reference_wrapper<const Diagnostic>>& found) {
    // The range constructor copies each referenced Diagnostic. A diagnostic returned by errors()
    // or warnings() therefore stays usable after its report is gone, unlike the views from
    // diagnostics.
    return {found.begin(), found.end()};
}

// Views onto the report's own entries; each keeps the report alive.
py::list diagnostic_views(const py::object& self) {
    // self is taken as a py::object, not a ValidationReport&, so that it can be passed below as
    // the parent each view keeps alive.
    const auto& report = given_as<const ValidationReport&>(self, "self", "a ValidationReport");
    py::list views;
    for (const auto& diagnostic : report.diagnostics)
        views.append(py::cast(&diagnostic, py::return_value_policy::reference_internal, self));
    return views;
}

// With a registry, its node types, reducers and conditions; without one, the process-wide ones.
ValidationReport validate(const py::handle& definition,
                          const std::shared_ptr<graph::GraphRegistry>& registry) {
    // compile needs a NodeContext. A default one is passed because the compiled graph is only
    // inspected here, never run.
    const graph::NodeContext context{};
    const json graph = python_to_json(definition);
    // The registry argument defaults to None, which arrives as an empty shared_ptr and selects the
    // compile overload without a registry.
    const graph::CompiledGraph compiled = registry
                                              ? GraphCompiler::compile(graph, context, *registry)
                                              : GraphCompiler::compile(graph, context);
    // The report is returned by value, and pybind11 moves it into a new Python object that owns
    // it.
    return GraphValidator::validate(compiled);
}

py::object upgrade_topology(const py::handle& definition) {
    // The definition is converted to a JSON copy before upgrading, so the caller's Python object
    // is never handed to the upgrader. The result is a newly built Python value.
    return json_to_python(GraphCompiler::upgrade_to_latest(python_to_json(definition)));
}

void bind_diagnostic(py::module_& module) {
    // Every field is read-only. witness is converted from JSON on each access, so every read gives
    // a fresh Python object, and editing it does not change the diagnostic.
    py::class_<Diagnostic>(module, "Diagnostic", kDiagnosticDoc)
        .def_readonly("code", &Diagnostic::code, kCodeDoc)
        .def_readonly("severity", &Diagnostic::severity, kSeverityDoc)
        .def_readonly("path", &Diagnostic::path, kPathDoc)
        .def_readonly("message", &Diagnostic::message, kMessageDoc)
        .def_property_readonly(
            "witness",
            [](const Diagnostic& diagnostic) { return json_to_python(diagnostic.witness); },
            kWitnessDoc)
        .def("__repr__", &diagnostic_repr);
}

void bind_validation_report(py::module_& module) {
    // The accessors deliberately differ: diagnostics returns views tied to this report, while
    // errors() and warnings() return standalone copies.
    py::class_<ValidationReport>(module, "ValidationReport", kReportDoc)
        .def("__repr__", repr_showing({"diagnostics"}))
        .def("has_errors", &ValidationReport::has_errors)
        .def_property_readonly("diagnostics", &diagnostic_views)
        .def(
            "errors", [](const ValidationReport& report) { return copies(report.errors()); },
            kErrorsDoc)
        .def("warnings", [](const ValidationReport& report) { return copies(report.warnings()); })
        .def("summary", &ValidationReport::summary, kSummaryDoc)
        .def(
            "__bool__", [](const ValidationReport& report) { return !report.has_errors(); },
            kBoolDoc);
}

}  // namespace

// Diagnostic is bound before ValidationReport, and both before validate, so that the signatures of
// the later bindings show Python class names.
void bind_graph_validation(py::module_& module) {
    bind_diagnostic(module);
    bind_validation_report(module);
    module.def("validate", &validate, py::arg("definition"), py::arg("registry") = py::none(),
               kValidateDoc);
    module.def("upgrade_topology", &upgrade_topology, py::arg("definition"), kUpgradeDoc);
}

}  // namespace brindlax::pybind
