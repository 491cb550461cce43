// Stream events that the chat completions stream never produces, delivered to a request's
// observer so the Python tests can read them through ProviderEvent: a delta on the signature
// channel, a delta whose bytes are not UTF-8, and a seal without snapshot or metadata.

#include "test_events.hpp"

#include <stdexcept>
#include <string>

#include "brindlax/provider_request.hpp"

namespace py = pybind11;

void def_test_events(py::module_& module) {
    module.def(
        "deliver_unusual_events",
        [](const brindlax::ProviderRequest& request) {
            if (!request.observer) throw std::invalid_argument("The request has no observer");
            const std::string not_utf8 = "\xff\xfe";
            request.observer(qarn::PartDelta{
                {4}, qarn::PartKind::Thinking, "signed", qarn::DeltaChannel::Signature});
            request.observer(qarn::PartDelta{
                {4}, qarn::PartKind::Thinking, not_utf8, qarn::DeltaChannel::Content});
            request.observer(qarn::PartSeal{{4}, std::nullopt, nullptr});
        },
        py::arg("request"));
}
