// The MCP client's configuration and the records its calls return. The records come only from
// the client: they have no constructor, every property is read-only, and a JSON property builds
// a new Python value at every read.

#include <pybind11/stl.h>
// After pybind11, which includes Python.h first.
#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "brindlax/mcp/types.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "mcp_registrations.hpp"

namespace brindlax::pybind {
namespace {

using mcp::CallToolResult;
using mcp::InitializeResult;
using mcp::ListToolsPage;
using mcp::MCPClientConfig;
using mcp::ToolDefinition;

// Docstring of MCPClientConfig.headers; the headers are left out of the class's repr.
constexpr const char* kHeadersDoc =
    "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
    "per-request refresh.";

// This is 24 × 60 × 60 × 1000. With it, kLongestTimeoutMs is 999999999 × 86400000 + 86399999 =
// 86,399,999,999,999,999 ms, well inside int64.
constexpr std::int64_t kMillisecondsPerDay = 86400000;
// datetime.timedelta.max, in whole milliseconds: a longer timeout could not be read back.
constexpr std::int64_t kLongestTimeoutMs =
    999999999 * kMillisecondsPerDay + kMillisecondsPerDay - 1;

// PyDateTime_IMPORT fills PyDateTimeAPI, a pointer private to this translation unit, so the import
// repeats only until it succeeds. On failure, the Python error it set is raised.
void import_datetime() {
    if (PyDateTimeAPI) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

std::chrono::milliseconds checked_timeout(double milliseconds) {
    // NaN is refused first because every comparison with NaN is false, so it would pass both range
    // checks below and reach the integer cast.
    if (std::isnan(milliseconds)) throw py::value_error("request_timeout must not be NaN");
    if (milliseconds < 0) throw py::value_error("request_timeout must not be negative");
    // This check also refuses infinity and keeps the cast below inside int64. -0.0 passes the
    // negative check and becomes 0 ms.
    if (milliseconds > static_cast<double>(kLongestTimeoutMs))
        throw py::value_error("request_timeout is longer than a datetime.timedelta can hold");
    return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

// A timedelta, its days, seconds and microseconds summed to microseconds and divided by 1000, or
// a float of seconds times 1000; both truncated toward zero.
std::chrono::milliseconds timeout_from_python(py::handle value) {
    // The PyDelta_* macros read through PyDateTimeAPI, so the import must come first.
    import_datetime();
    PyObject* object = value.ptr();
    if (PyDelta_Check(object)) {
        // The sum is kept in 128 bits because timedelta.max has 999999999 days, about 8.64e19
        // microseconds, past int64's limit of about 9.22e18. Python puts the sign in days and
        // keeps seconds and microseconds non-negative, so timedelta(seconds=-1) is days -1 and
        // seconds 86399, which sums to -1000000 and is refused.
        const __int128 microseconds =
            static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(object)) * kMillisecondsPerDay * 1000 +
            static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(object)) * 1000000 +
            PyDateTime_DELTA_GET_MICROSECONDS(object);
        if (microseconds < 0) throw py::value_error("request_timeout must not be negative");
        // No upper check is needed, since timedelta.max divided by 1000 is exactly
        // kLongestTimeoutMs. The division truncates, so 1500 microseconds become 1 ms.
        return std::chrono::milliseconds(static_cast<std::int64_t>(microseconds / 1000));
    }
    // PyFloat_Check accepts float and its subclasses but not int or bool, so request_timeout = 5
    // raises TypeError and 5.0 is needed. 2.5 seconds becomes 2500 ms, and -0.0004 truncates to
    // -0.0 and is taken as 0 ms.
    if (PyFloat_Check(object))
        return checked_timeout(std::trunc(PyFloat_AS_DOUBLE(object) * 1000.0));
    throw py::type_error(
        "request_timeout must be a datetime.timedelta or a float of seconds, not " +
        python_type_name(value));
}

// The milliseconds are split into days, seconds of the day and microseconds: 90061001 ms gives 1
// day, 3661 s and 1000 microseconds. The int casts hold because the setter caps the value at
// timedelta.max.
py::object timeout_to_python(std::chrono::milliseconds timeout) {
    import_datetime();
    const std::int64_t ms = timeout.count();
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(ms / kMillisecondsPerDay),
                                      static_cast<int>(ms % kMillisecondsPerDay / 1000),
                                      static_cast<int>(ms % 1000 * 1000));
    // PyDelta_FromDSU returns a new reference, or null with a Python error set; reinterpret_steal
    // takes that reference without adding one.
    if (!delta) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(delta);
}

// Each read converts the stored json afresh, so changing the returned dict or list leaves the
// record unchanged.
template <class Record>
auto json_reader(json Record::*member) {
    return [member](const Record& record) { return json_to_python(record.*member); };
}

// The string is returned by value, and pybind11 makes a new Python str from it.
template <class Record>
auto string_reader(std::string Record::*member) {
    return [member](const Record& record) { return record.*member; };
}

// This is the only class here with a constructor and setters. The headers getter returns a copied
// list, so config.headers.append(...) has no effect; assign the whole list instead.
void bind_client_config(py::module_& mcp) {
    py::class_<MCPClientConfig>(mcp, "MCPClientConfig")
        .def("__repr__", repr_showing({"request_timeout"}))
        .def(py::init<>())
        .def_property(
            "request_timeout",
            [](const MCPClientConfig& config) { return timeout_to_python(config.request_timeout); },
            [](MCPClientConfig& config, py::handle value) {
                // Conversion runs before the assignment, so a refused value leaves the old timeout
                // in place.
                config.request_timeout = timeout_from_python(value);
            })
        .def_property(
            "headers", [](const MCPClientConfig& config) { return config.headers; },
            [](MCPClientConfig& config, std::vector<mcp::HttpHeader> headers) {
                config.headers = std::move(headers);
            },
            kHeadersDoc);
}

void bind_initialize_result(py::module_& mcp) {
    py::class_<InitializeResult>(mcp, "InitializeResult")
        .def("__repr__", repr_showing({"protocol_version", "server_info", "instructions"}))
        .def_property_readonly("protocol_version",
                               string_reader(&InitializeResult::protocol_version))
        .def_property_readonly("instructions", string_reader(&InitializeResult::instructions))
        .def_property_readonly("capabilities", json_reader(&InitializeResult::capabilities))
        .def_property_readonly("server_info", json_reader(&InitializeResult::server_info))
        .def_property_readonly("raw", json_reader(&InitializeResult::raw));
}

void bind_tool_definition(py::module_& mcp) {
    py::class_<ToolDefinition>(mcp, "ToolDefinition")
        .def("__repr__", repr_showing({"name", "description"}))
        .def_property_readonly("name", string_reader(&ToolDefinition::name))
        .def_property_readonly("title", string_reader(&ToolDefinition::title))
        .def_property_readonly("description", string_reader(&ToolDefinition::description))
        .def_property_readonly("icons", json_reader(&ToolDefinition::icons))
        .def_property_readonly("input_schema", json_reader(&ToolDefinition::input_schema))
        .def_property_readonly("output_schema", json_reader(&ToolDefinition::output_schema))
        .def_property_readonly("annotations", json_reader(&ToolDefinition::annotations))
        .def_property_readonly("execution", json_reader(&ToolDefinition::execution))
        .def_property_readonly("meta", json_reader(&ToolDefinition::meta))
        .def_property_readonly("raw", json_reader(&ToolDefinition::raw));
}

// The definitions are the page's own, not copies: each keeps the page alive.
py::list page_tools(const py::object& self) {
    // self stays a py::object rather than a C++ reference so the same Python object can be named
    // as the parent in the cast below.
    auto& page = given_as<ListToolsPage&>(self, "self", "a ListToolsPage");
    py::list tools;
    for (ToolDefinition& tool : page.tools)
        tools.append(py::cast(&tool, py::return_value_policy::reference_internal, self));
    return tools;
}

void bind_list_tools_page(py::module_& mcp) {
    py::class_<ListToolsPage>(mcp, "ListToolsPage")
        .def("__repr__", repr_showing({"tools", "next_cursor"}))
        .def_property_readonly("tools", &page_tools)
        .def_property_readonly("next_cursor",
                               [](const ListToolsPage& page) { return page.next_cursor; })
        .def_property_readonly("meta", json_reader(&ListToolsPage::meta))
        .def_property_readonly("raw", json_reader(&ListToolsPage::raw));
}

void bind_call_tool_result(py::module_& mcp) {
    py::class_<CallToolResult>(mcp, "CallToolResult")
        .def("__repr__", repr_showing({"is_error", "content"}))
        .def_property_readonly("is_error",
                               [](const CallToolResult& result) { return result.is_error; })
        .def_property_readonly("content", json_reader(&CallToolResult::content))
        .def_property_readonly("structured_content",
                               json_reader(&CallToolResult::structured_content))
        .def_property_readonly("meta", json_reader(&CallToolResult::meta))
        .def_property_readonly("raw", json_reader(&CallToolResult::raw));
}

}  // namespace

// MCPClientConfig comes first, and init_mcp calls this before binding MCPClient, whose config
// constructor takes that type.
void bind_mcp_records(py::module_& mcp) {
    bind_client_config(mcp);
    bind_initialize_result(mcp);
    bind_tool_definition(mcp);
    bind_list_tools_page(mcp);
    bind_call_tool_result(mcp);
}

}  // namespace brindlax::pybind
