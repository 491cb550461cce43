// OpenInferenceProvider: a provider that traces the calls of another one as OpenInference spans
// through a Python OpenTelemetry tracer. The engine decides what a span records; this unit only
// implements the engine's tracer and span over the Python tracer's objects, and logs what the
// engine reports when one of them fails.
//
// The engine calls the adapters on the thread of the model call: each call takes the GIL for
// its whole Python part. The Python objects they keep are released under the GIL on any thread.

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "brindlax/observability/open_inference_provider.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {
namespace {

using observability::OpenInferenceProvider;

constexpr const char* kDoc =
    "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.";
constexpr const char* kImplementation = "a Python OpenTelemetry tracer";
constexpr const char* kMissingOpenTelemetry =
    "OpenInferenceProvider needs the OpenTelemetry API: install the package opentelemetry-api";
constexpr const char* kLoggerName = "brindlax_engine.openinference";
constexpr const char* kTracingFailed =
    "OpenInference tracing failed; the model call goes on, the rest of its span is skipped";

// The Python objects the tracer and all its spans share, read once at construction.
struct OTelObjects {
    py::object tracer;
    py::object status_class;  // opentelemetry.trace.Status
    py::object status_ok;     // opentelemetry.trace.StatusCode.OK
    py::object status_error;  // opentelemetry.trace.StatusCode.ERROR
};

py::str text(std::string_view value) { return py::str(value.data(), value.size()); }

// A method's name made once for the process: the type's method cache knows it on every later
// call, which it does not a new string's.
PyObject* method_name(const char* name) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw py::error_already_set();
    return interned;
}

// target.<name>(arguments...) as CPython calls a method: without a bound method object per call.
// `name` comes from method_name.
template <class... Arguments>
py::object call_method(const py::object& target, PyObject* name, const Arguments&... arguments) {
    PyObject* call[] = {target.ptr(), arguments.ptr()...};
    PyObject* result = PyObject_VectorcallMethod(name, call, std::size(call), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object python_value(const observability::AttributeValue& value) {
    return std::visit(
        [](const auto& given) -> py::object {
            using Value = std::decay_t<decltype(given)>;
            if constexpr (std::is_same_v<Value, std::string>) {
                return text(given);
            } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                return py::int_(given);
            } else if constexpr (std::is_same_v<Value, double>) {
                return py::float_(given);
            } else {
                return py::bool_(given);
            }
        },
        value);
}

class PythonOTelSpan : public observability::Span {
  public:
    PythonOTelSpan(std::shared_ptr<py::object> span, std::shared_ptr<OTelObjects> objects)
        : span_(std::move(span)), objects_(std::move(objects)) {}

    void set_string_attribute(std::string_view key, std::string_view value) override {
        set_attribute(key, [value] { return text(value); });
    }
    void set_int_attribute(std::string_view key, std::int64_t value) override {
        set_attribute(key, [value] { return py::int_(value); });
    }
    void set_double_attribute(std::string_view key, double value) override {
        set_attribute(key, [value] { return py::float_(value); });
    }
    void set_bool_attribute(std::string_view key, bool value) override {
        set_attribute(key, [value] { return py::bool_(value); });
    }

    void add_event(std::string_view name, std::string_view chunk) override {
        call_python(kImplementation, [&] {
            static PyObject* const add_event = method_name("add_event");
            py::dict attributes;
            attributes["chunk"] = text(chunk);
            call_method(*span_, add_event, text(name), attributes);
        });
    }

    void set_status_ok() override {
        call_python(kImplementation,
                    [&] { set_status(objects_->status_class(objects_->status_ok)); });
    }

    void set_status_error(std::string_view description) override {
        call_python(kImplementation, [&] {
            set_status(objects_->status_class(objects_->status_error, text(description)));
        });
    }

    void end() override {
        call_python(kImplementation, [&] {
            static PyObject* const end = method_name("end");
            call_method(*span_, end);
        });
    }

    // One call of the span's set_attributes: per attribute, a call into Python cost more than
    // the attribute itself.
    void set_attributes(const observability::Attributes& attributes) override {
        call_python(kImplementation, [&] {
            static PyObject* const set_attributes = method_name("set_attributes");
            py::dict values;
            for (const auto& [key, value] : attributes) values[text(key)] = python_value(value);
            call_method(*span_, set_attributes, values);
        });
    }

  private:
    template <class MakeValue>
    void set_attribute(std::string_view key, MakeValue make_value) {
        call_python(kImplementation, [&] {
            static PyObject* const set_attribute = method_name("set_attribute");
            py::str name = text(key);
            call_method(*span_, set_attribute, name, make_value());
        });
    }

    void set_status(const py::object& status) {
        static PyObject* const set_status = method_name("set_status");
        call_method(*span_, set_status, status);
    }

    std::shared_ptr<py::object> span_;  // the Python span, dropped under the GIL
    std::shared_ptr<OTelObjects> objects_;
};

class PythonOTelTracer : public observability::Tracer {
  public:
    std::unique_ptr<observability::Span> start_span(std::string_view name) override {
        return call_python(kImplementation, [&] {
            static PyObject* const start_span = method_name("start_span");
            py::object span = call_method(objects->tracer, start_span, text(name));
            return std::make_unique<PythonOTelSpan>(hold_py(std::move(span)), objects);
        });
    }

    // One entry into Python for the operations that end a span (its attributes, its status,
    // end, dropping it): each of them then enters again only in name.
    void run_together(const std::function<void()>& operations) override {
        PythonEntry entry(std::nothrow);  // if Python is exiting, each operation says so itself
        operations();
    }

    std::shared_ptr<OTelObjects> objects;
};

// The engine's current-span function: the tracer has no span of the caller's to hand over
// (OpenTelemetry's own context makes the caller's current span the parent). It owns the tracer
// adapter, which the engine holds only by reference.
struct NoCurrentSpan {
    std::shared_ptr<PythonOTelTracer> tracer;
    observability::Span* operator()() const { return nullptr; }
};

// Tracing failures never reach the model call's caller: they go to Python's logging, with the
// Python exception as the record's exception.
void log_tracing_error(std::exception_ptr error) {
    PythonEntry entry(std::nothrow);
    if (!entry.entered()) return;  // Python is exiting: there is no logging left
    try {
        py::object logger = py::module_::import("logging").attr("getLogger")(kLoggerName);
        try {
            std::rethrow_exception(std::move(error));
        } catch (py::error_already_set& python_error) {
            logger.attr("warning")(kTracingFailed, py::arg("exc_info") = python_error.value());
        } catch (const PythonError& python_error) {
            logger.attr("warning")(kTracingFailed,
                                   py::arg("exc_info") = python_error.error().value());
        } catch (const std::exception& native_error) {
            logger.attr("warning")(std::string(kTracingFailed) + ": " + native_error.what());
        }
    } catch (py::error_already_set&) {
        // Logging itself failed: there is nowhere left to tell.
    }
}

py::module_ import_opentelemetry_trace() {
    try {
        return py::module_::import("opentelemetry.trace");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        py::raise_from(error, PyExc_ImportError, kMissingOpenTelemetry);
        throw py::error_already_set();
    }
}

std::shared_ptr<OpenInferenceProvider> make_open_inference_provider(std::shared_ptr<Provider> inner,
                                                                    py::object tracer,
                                                                    std::string span_name) {
    auto adapter = std::make_shared<PythonOTelTracer>();
    py::module_ trace = import_opentelemetry_trace();
    py::object status_class = trace.attr("Status");
    py::object status_ok = trace.attr("StatusCode").attr("OK");
    py::object status_error = trace.attr("StatusCode").attr("ERROR");
    adapter->objects = own_python(OTelObjects{std::move(tracer), std::move(status_class),
                                              std::move(status_ok), std::move(status_error)});
    observability::Tracer& engine_tracer = *adapter;
    return std::make_shared<OpenInferenceProvider>(std::move(inner), engine_tracer,
                                                   NoCurrentSpan{std::move(adapter)},
                                                   std::move(span_name), &log_tracing_error);
}

}  // namespace

void init_openinference(py::module_& module) {
    py::class_<OpenInferenceProvider, Provider, std::shared_ptr<OpenInferenceProvider>>(
        module, "OpenInferenceProvider", kDoc)
        .def(py::init(&make_open_inference_provider), py::keep_alive<1, 2>(), py::arg("inner"),
             py::arg("tracer"), py::arg("span_name") = "llm.complete");
}

}  // namespace brindlax::pybind
