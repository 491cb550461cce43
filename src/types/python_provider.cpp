// Provider, the provider interface as Python sees it, and make_provider_request.
//
// Python may subclass Provider and implement get_name and prepare; PyProvider carries such a
// subclass into the engine, which may call it on any thread. A Python provider only prepares:
// its prepare must hand back a PreparedProviderRequest that the system made (another provider's
// preparation), and sending stays the engine's. invoke and dispatch release the GIL around the
// engine call; prepare keeps it throughout.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/provider.hpp"
#include "brindlax/pybind/prepared_handle.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

class PyProvider : public Provider {
  public:
    explicit PyProvider(std::string family) : family_(std::move(family)) {}

    std::string get_name() const override {
        return call_python(kImplementation, [&] {
            return pure_override_returned_as<std::string>(static_cast<const Provider*>(this),
                                                          "Provider", "get_name",
                                                          "str, bytes or bytearray");
        });
    }

    std::string_view family() const override { return family_; }

    PreparedProviderRequest prepare(ProviderRequest request) override {
        return call_python(kImplementation, [&] {
            py::function override = py::get_override(static_cast<const Provider*>(this), "prepare");
            if (!override) throw std::runtime_error("Provider.prepare must be overridden");
            // The override gets a request of its own: whatever it does to it affects no caller.
            py::object result = override(std::move(request));
            auto handle = returned_as<std::shared_ptr<PreparedHandle>>(result, "prepare",
                                                                       "a PreparedProviderRequest");
            if (!handle) {
                throw py::type_error(
                    "Provider.prepare must return an authentic PreparedProviderRequest");
            }
            return handle->take();
        });
    }

  private:
    static constexpr const char* kImplementation = "a Python provider";

    std::string family_;
};

std::shared_ptr<PreparedHandle> prepare(Provider& provider, const ProviderRequest& request) {
    return std::make_shared<PreparedHandle>(provider.prepare(request));
}

qarn::SharedOutcome dispatch(Provider& provider, PreparedHandle& handle) {
    PreparedProviderRequest prepared = handle.take();  // consumed now, whatever the send does
    PythonCallerContext caller;  // a traced call nests under the caller's span
    GilReleasedForEngineCall no_gil;
    return provider.dispatch(std::move(prepared));
}

qarn::SharedOutcome invoke(Provider& provider, const ProviderRequest& request) {
    ProviderRequest copy = request;  // the engine reads no Python object once the GIL is gone
    PythonCallerContext caller;
    GilReleasedForEngineCall no_gil;
    return provider.invoke(std::move(copy));
}

std::string request_digest(const PreparedHandle& handle) {
    return Provider::request_digest(handle.get());
}

std::optional<std::uint64_t> conservative_token_upper_bound(const PreparedHandle& handle) {
    return Provider::conservative_token_upper_bound(handle.get());
}

void bind_provider(py::module_& module) {
    py::class_<Provider, PyProvider, std::shared_ptr<Provider>>(module, "Provider")
        .def(py::init_alias<std::string>(), py::arg("family"))
        .def("get_name", &Provider::get_name)
        .def("family", [](const Provider& provider) { return std::string(provider.family()); })
        .def("prepare", &prepare, py::arg("request").none(false))
        .def("dispatch", &dispatch, py::arg("prepared").none(false))
        .def("invoke", &invoke, py::arg("request").none(false))
        .def_static("request_digest", &request_digest, py::arg().none(false))
        .def_static("conservative_token_upper_bound", &conservative_token_upper_bound,
                    py::arg().none(false));
}

void bind_make_provider_request(py::module_& module) {
    module.def("make_provider_request", &make_provider_request, py::arg("provider").none(false),
               py::arg("model"), py::arg("messages"),
               py::arg_v("tools", ChatToolList(), "ChatToolList()"),
               py::arg_v("controls", ProviderControls(), "ProviderControls()"),
               py::arg("mode") = ProviderMode::Collect);
}

}  // namespace

void bind_provider_interface(py::module_& module) {
    bind_provider(module);
    bind_make_provider_request(module);
}

}  // namespace brindlax::pybind
