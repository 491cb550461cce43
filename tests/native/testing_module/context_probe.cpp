// What the context unit's Python classes meet only from the engine: messages carrying what only a
// provider attaches (a native replay payload, wire output), a dispatch receipt store driven from
// an engine thread (as a governed provider call journals its dispatch), and the engine's
// ContextBudgetBlocked on its way out of a bound call.

#include "context_probe.hpp"

#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "brindlax/context/context_budget_blocked.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "qarn/json.hpp"
#include "qarn/message.hpp"

namespace py = pybind11;

namespace {

using brindlax::DurableProviderDispatchReceiptStore;
using brindlax::ProviderDispatchOutcomeReceipt;
using brindlax::ProviderDispatchReceipt;

qarn::SharedDocument wire_document(const std::string& json_text) {
    return std::make_shared<const qarn::json::Document>(
        qarn::json::parse(json_text, qarn::json::kWireLimits));
}

// `message` as an OpenAI Responses provider would return it: with its output items and the
// response's wire output, both kept in the member order of their JSON text.
qarn::Message with_native_payload(qarn::Message message, const std::string& model,
                                  const std::string& items_json,
                                  const std::string& wire_output_json) {
    message.native = qarn::make_native_replay(qarn::NativeContext::Family::OpenAiResponses, model,
                                              wire_document(items_json), true, message.parts);
    message.wire_output = wire_document(wire_output_json);
    return message;
}

// Whether a request to the message's provider family would send the provider's own items back.
bool replays_natively(const qarn::Message& message) {
    return qarn::replay_items(message, qarn::NativeContext::Family::OpenAiResponses) != nullptr;
}

// Persists, settles and reads back one dispatch on a new thread, with the GIL released, then
// asks the store for the dispatch's state there too.
py::dict journal_on_engine_thread(const py::object& store_object,
                                  const ProviderDispatchReceipt& receipt,
                                  const ProviderDispatchOutcomeReceipt& outcome) {
    const auto store = brindlax::pybind::engine_part_of<DurableProviderDispatchReceiptStore>(
        store_object, "store", "a DurableProviderDispatchReceiptStore");
    std::optional<brindlax::ProviderDispatchReceiptPutResult> persisted;
    std::optional<brindlax::ProviderDispatchOutcomePutResult> settled;
    std::optional<ProviderDispatchOutcomeReceipt> found;
    std::optional<brindlax::ProviderDispatchState> state;
    std::exception_ptr failure;
    {
        py::gil_scoped_release no_gil;
        std::thread engine_thread([&] {
            try {
                persisted = store->persist(receipt);
                settled = store->settle(receipt.dispatch_id(), outcome);
                found = store->outcome(receipt.dispatch_id(), receipt.id());
                state = store->state(receipt.dispatch_id());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        engine_thread.join();
    }
    if (failure) std::rethrow_exception(failure);
    py::dict result;
    result["persisted"] = *persisted;
    result["settled"] = *settled;
    result["outcome"] = found;
    result["state"] = *state;
    return result;
}

}  // namespace

void def_context_probe(py::module_& module) {
    module.def("with_native_payload", &with_native_payload, py::arg("message"), py::arg("model"),
               py::arg("items_json"), py::arg("wire_output_json"));
    module.def("replays_natively", &replays_natively, py::arg("message"));
    module.def("journal_on_engine_thread", &journal_on_engine_thread, py::arg("store"),
               py::arg("receipt"), py::arg("outcome"));
    module.def(
        "raise_context_budget_blocked",
        [](const std::string& text) { throw brindlax::ContextBudgetBlocked(text); },
        py::arg("text"));
}
