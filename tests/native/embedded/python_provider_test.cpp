// Python providers as the engine holds and calls them: kept through own_python_provider, called
// and dropped on engine threads that do not hold the GIL and that Python has never seen.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "brindlax/provider.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/provider_ownership.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "types/registrations.hpp"

namespace py = pybind11;
using brindlax::PreparedProviderRequest;
using brindlax::Provider;
using brindlax::ProviderRequest;
using brindlax::pybind::own_python_provider;
using brindlax::pybind::PythonError;

// Builds the provider_interface module that the Python provider scripts import from.
// provider_model is imported before the lists, controls, observer limits and retry, requests and
// the Provider base are bound into it.
PYBIND11_EMBEDDED_MODULE(provider_interface, module) {
    py::module_::import("provider_model");
    brindlax::pybind::init_lists(module);
    brindlax::pybind::bind_provider_control_values(module);
    brindlax::pybind::bind_provider_controls(module);
    brindlax::pybind::bind_provider_observer_limits_and_retry(module);
    brindlax::pybind::bind_provider_requests(module);
    brindlax::pybind::bind_provider_interface(module);
}

namespace {

// Answers every request with an empty completion, in-process.
class NothingTransport : public brindlax::ProviderTransport {
  public:
    // Every send returns a new shared outcome holding a default Completion. An invoke through a
    // provider using this transport therefore completes without any network.
    qarn::SharedOutcome send(PreparedProviderRequest) override {
        return std::make_shared<const qarn::Outcome>(qarn::Completion{});
    }
};

class NativeProvider : public Provider {
  public:
    std::string get_name() const override { return "native"; }
    std::string_view family() const override { return "testing.native"; }
    // Admits every request under the family testing.native, with a NothingTransport. The Python
    // provider that delegates here gets back an admitted prepared request.
    PreparedProviderRequest prepare(ProviderRequest request) override {
        PreparedProviderRequest::Admission admission;
        admission.family = "testing.native";
        return PreparedProviderRequest::admitted(std::move(request), std::move(admission),
                                                 std::make_shared<NothingTransport>());
    }
};

// A Python provider that hands its requests to a native one and notes the threads it ran on.
constexpr const char* kDelegatingProvider = R"py(
import threading
from provider_interface import Provider

class Delegating(Provider):
    def __init__(self, native):
        super().__init__("python.delegating")
        self.native = native
        self.threads = []

    def get_name(self):
        return "delegating"

    def prepare(self, request):
        self.threads.append(threading.get_ident())
        return self.native.prepare(request)
)py";

// Keeps the Python provider and a weak reference to it. A test can drop its own strong reference
// and then use weak to see when the engine's pointer was the last thing keeping the object alive.
struct PythonProvider {
    py::object object;
    py::object weak;  // dead once the Python object is gone
};

// Runs kDelegatingProvider in a fresh scope and builds a Delegating around a new NativeProvider.
// The weak reference is taken before returning, while the object is still strongly held.
PythonProvider make_python_provider() {
    py::module_::import("provider_interface");
    py::dict scope;
    py::exec(kDelegatingProvider, scope);
    std::shared_ptr<Provider> native = std::make_shared<NativeProvider>();
    py::object object = scope["Delegating"](native);
    py::object weak = py::module_::import("weakref").attr("ref")(object);
    return {std::move(object), std::move(weak)};
}

// Runs `work` on a new thread while this thread has let the GIL go.
template <class Work>
void on_engine_thread(Work work) {
    // The GIL stays released for the whole life of the thread, including the join. A thread that
    // needs the GIL can therefore take it while this one waits.
    py::gil_scoped_release no_gil;
    std::thread(std::move(work)).join();
}

}  // namespace

// None maps to a null provider pointer rather than an error.
TEST(PythonProvider, NoneOwnsNothing) {
    py::module_::import("provider_interface");
    EXPECT_EQ(own_python_provider(py::none()), nullptr);
}

// Objects that are not Provider instances, here a dict and an int, make own_python_provider throw
// py::cast_error.
TEST(PythonProvider, AnObjectThatIsNoProviderIsACastError) {
    py::module_::import("provider_interface");
    EXPECT_THROW(own_python_provider(py::dict()), py::cast_error);
    EXPECT_THROW(own_python_provider(py::int_(7)), py::cast_error);
}

TEST(PythonProvider, EngineThreadsCallItsOverridesUnderTheGil) {
    auto python = make_python_provider();
    std::shared_ptr<Provider> provider = own_python_provider(python.object);
    python.object = py::none();  // only the engine's pointer keeps the Python object now
    ASSERT_FALSE(python.weak().is_none());

    std::string name;
    qarn::SharedOutcome outcome;
    bool held_gil_after = true;
    // Both calls run on a thread Python has never seen. held_gil_after shows that the thread no
    // longer holds the GIL once they return.
    on_engine_thread([&] {
        name = provider->get_name();
        // invoke reaches the Python prepare override, which records its thread id and delegates to
        // NativeProvider. Its transport then answers with an empty Completion.
        outcome = provider->invoke(ProviderRequest{});
        held_gil_after = PyGILState_Check() != 0;
    });

    EXPECT_EQ(name, "delegating");
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(std::holds_alternative<qarn::Completion>(*outcome));
    EXPECT_FALSE(held_gil_after);
    // Calling the weak reference yields the live object, whose threads list holds one id per
    // prepare call.
    py::list threads = python.weak().attr("threads");
    ASSERT_EQ(threads.size(), 1u);
    py::object prepare_thread = threads[0];
    // The one recorded id must differ from this test thread's id, which shows that prepare ran on
    // the engine thread.
    EXPECT_FALSE(prepare_thread.equal(py::module_::import("threading").attr("get_ident")()));
}

TEST(PythonProvider, LastPointerDroppedOnAnEngineThreadReleasesThePythonObject) {
    auto python = make_python_provider();
    std::shared_ptr<Provider> provider = own_python_provider(python.object);
    python.object = py::none();
    bool held_gil_after = true;
    on_engine_thread([&] {
        provider.reset();
        held_gil_after = PyGILState_Check() != 0;
    });
    // The dead weak reference shows that dropping the last shared_ptr on a thread without the GIL
    // still released the Python object.
    EXPECT_TRUE(python.weak().is_none());
    EXPECT_FALSE(held_gil_after);
}

TEST(PythonProvider, APythonErrorInPrepareReachesTheEngineCallerIntact) {
    py::module_::import("provider_interface");
    py::dict scope;
    py::exec(R"py(
from provider_interface import Provider

class Broken(Provider):
    def prepare(self, request):
        raise KeyError("no model")

broken = Broken("python.broken")
)py",
             scope);
    // Broken keeps the base get_name and raises KeyError from prepare.
    std::shared_ptr<Provider> provider = own_python_provider(scope["broken"]);
    bool raised_key_error = false;
    on_engine_thread([&] {
        try {
            provider->invoke(ProviderRequest{});
        } catch (const PythonError& error) {
            // Inspecting the stored Python error touches Python objects, so this thread takes the
            // GIL first.
            py::gil_scoped_acquire gil;
            // matches compares the stored exception with KeyError. This shows that the original
            // Python error reached the engine caller inside a PythonError.
            raised_key_error = error.error().matches(PyExc_KeyError);
        }
    });
    EXPECT_TRUE(raised_key_error);
}
