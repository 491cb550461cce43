#pragma once

// ProviderOutcome: how the engine's shared, immutable provider outcome crosses into Python and
// back. It is shared, never copied, so handing an outcome to Python costs one reference count,
// and the outcome holds no Python object, so its last owner may drop it on any thread.
//
// Include this header in every file that converts a qarn::SharedOutcome: it gives that type its
// own pybind11 caster, so functions simply take and return qarn::SharedOutcome, and signatures
// name the ProviderOutcome class (list[ProviderOutcome] for a vector of them).
//
//   engine -> Python: an empty pointer gives None, any other a new ProviderOutcome sharing it;
//   Python -> engine: a ProviderOutcome gives its shared outcome, None an empty pointer, and
//                     anything else fails to convert (TypeError for a bound call).

#include <pybind11/pybind11.h>

#include <utility>

#include "qarn/outcome.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// The object behind Python ProviderOutcome. Never holds an empty pointer.
struct ProviderOutcome {
    qarn::SharedOutcome outcome;
};

inline py::object provider_outcome_to_python(qarn::SharedOutcome outcome) {
    if (!outcome) return py::none();
    return py::cast(ProviderOutcome{std::move(outcome)});
}

}  // namespace brindlax::pybind

namespace pybind11::detail {

template <>
class type_caster<qarn::SharedOutcome> {
  public:
    PYBIND11_TYPE_CASTER(qarn::SharedOutcome, make_caster<brindlax::pybind::ProviderOutcome>::name);

    bool load(handle source, bool /*convert*/) {
        if (source.is_none()) {
            value = nullptr;
            return true;
        }
        make_caster<brindlax::pybind::ProviderOutcome> holder;
        if (!holder.load(source, false)) return false;
        value = cast_op<const brindlax::pybind::ProviderOutcome&>(holder).outcome;
        return true;
    }

    static handle cast(const qarn::SharedOutcome& outcome, return_value_policy, handle) {
        return brindlax::pybind::provider_outcome_to_python(outcome).release();
    }
};

}  // namespace pybind11::detail
