// A Python host-name resolver in runtime options, used the way the transport uses it: copied,
// called and dropped on threads that Python has never seen.

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlax/pybind/python_entry.hpp"
#include "qarn/runtime/options.hpp"

namespace py = pybind11;

namespace {

// The engine's resolver for `resolver`, made the way ProviderTransportOptions.resolve makes it.
qarn::transport::HostResolver engine_resolver(py::object resolver) {
    py::object transport = py::module_::import("provider_model").attr("ProviderTransportOptions")();
    transport.attr("resolve") = std::move(resolver);
    return transport.cast<qarn::transport::TransportOptions>().resolve;
}

py::object make_resolver(py::object& weak) {
    py::dict scope;
    py::exec(
        "class Resolver:\n"
        "    def __call__(self, host):\n"
        "        return [host + '.test', b'127.0.0.1']\n"
        "resolver = Resolver()\n",
        scope);
    // Taken out of its module scope, whose functions would otherwise keep it in a cycle.
    py::object resolver = scope.attr("pop")("resolver");
    weak = py::module_::import("weakref").attr("ref")(resolver);
    return resolver;
}

}  // namespace

TEST(HostResolver, PythonResolverRunsAndDiesOnAnEngineThread) {
    py::object weak;
    std::optional<qarn::runtime::Options> options(qarn::configuration::builtin_runtime_policy());
    options->transport.resolve = engine_resolver(make_resolver(weak));

    std::vector<std::string> addresses;
    {
        py::gil_scoped_release no_gil;
        std::thread([&] {
            const qarn::runtime::Options engine_copy = *options;  // as a provider copies them
            addresses = engine_copy.transport.resolve("api");
            options.reset();
        }).join();
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"api.test", "127.0.0.1"}));
    EXPECT_TRUE(weak().is_none());
}

TEST(HostResolver, PythonFailureReachesTheEngineAsAnException) {
    py::dict scope;
    py::exec("def resolver(host):\n    raise LookupError(host)\n", scope);
    const auto resolve = engine_resolver(scope["resolver"]);

    bool raised = false;
    {
        py::gil_scoped_release no_gil;
        std::thread([&] {
            try {
                resolve("nowhere");
            } catch (const brindlax::pybind::PythonError& error) {
                py::gil_scoped_acquire gil;
                raised = error.error().matches(PyExc_LookupError);
            }
        }).join();
    }
    EXPECT_TRUE(raised);
}
