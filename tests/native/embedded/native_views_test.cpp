// Messages and events that carry native data are made only by the engine; these tests build them
// in C++ and look at them from Python, as a provider's caller would.

#include "native_views.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>

#include "qarn/message.hpp"

namespace py = pybind11;
using namespace brindlax::pybind;

namespace {

// Builds a message with one text part, a native replay payload and wire output, then casts it to
// Python. The type registrations that the cast needs come from importing provider_model first.
py::object engine_message() {
    py::module_::import("provider_model");
    qarn::Message message;
    message.parts.push_back(qarn::Text{"hello"});
    message.native = std::make_shared<const qarn::NativeReplayPayload>(
        qarn::NativeReplayPayload{{}, nullptr, true, {}});
    message.wire_output = std::make_shared<const qarn::json::Document>(
        qarn::json::Value{{"type", "message"}, {"index", 0}});
    return py::cast(std::move(message));
}

}  // namespace

// Each read of m.native makes a distinct view object. The views and the copied parts stay usable
// after m is deleted, so each view keeps its own reference to the shared payload.
TEST(NativeViews, ReplayViewsAreNewObjectsThatOutliveTheMessage) {
    py::dict scope;
    scope["m"] = engine_message();
    py::exec(R"(
first, second = m.native, m.native
assert first is not second
assert first.complete and second.complete
copied = m.parts
del m
assert first.complete and second.complete
assert copied[0].value == "hello"
)",
             scope);
}

// Each read converts the stored JSON into a new dict, so changing one result leaves the message
// and later reads unchanged.
TEST(NativeViews, WireOutputReadsAsANewValueEachTime) {
    py::dict scope;
    scope["m"] = engine_message();
    py::exec(R"(
out = m.wire_output
assert out == {"type": "message", "index": 0}
out["type"] = "changed"
assert m.wire_output["type"] == "message"
)",
             scope);
}

TEST(NativeViews, ContextViewShowsFamilyNameModelAndReplayEligibility) {
    py::module_::import("provider_model");
    auto context = std::make_shared<const qarn::NativeContext>(
        qarn::NativeContext{qarn::NativeContext::Family::AnthropicMessages, "model-a", true});
    py::dict scope;
    scope["c"] = py::cast(NativeContextView{context});
    // The C++ pointer is dropped before Python reads the view, so from here on the view alone
    // keeps the context alive.
    context.reset();
    py::exec(R"(
assert (c.family, c.model, c.replay_eligible) == ("anthropic.messages", "model-a", True)
assert type(c).__name__ == "NativeContext"
)",
             scope);
}
