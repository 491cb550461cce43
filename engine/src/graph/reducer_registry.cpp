/*
 * Named reducers that merge a channel's current value with an incoming write. There are two
 * built-ins, "overwrite" and "append", and a process-wide registry starts with them and accepts
 * more by name.
 */
#include "brindlax/graph/reducer_registry.hpp"

#include <stdexcept>
#include <utility>

namespace brindlax::graph {
namespace {

json overwrite(const json& /*current*/, const json& incoming) { return incoming; }

// Examples: null current and incoming [1,2] gives [1,2]; current 5 and incoming 6 gives [5,6];
// current [1] and incoming [2,3] gives [1,2,3]. An incoming array is spread into the result, never
// nested.
json append(const json& current, const json& incoming) {
    json merged = current.is_array()  ? current
                  : current.is_null() ? json::array()
                                      : json::array({current});
    if (incoming.is_array()) {
        merged.insert(merged.end(), incoming.begin(), incoming.end());
    } else {
        merged.push_back(incoming);
    }
    return merged;
}

}  // namespace

bool is_builtin_append(const ReducerFunction& reducer) {
    // Recognizes a built-in only by comparing the stored plain function pointer with append's
    // address. A lambda or other callable with the same behaviour does not match.
    const auto* target = reducer.target<json (*)(const json&, const json&)>();
    return target && *target == &append;
}

bool is_builtin_overwrite(const ReducerFunction& reducer) {
    const auto* target = reducer.target<json (*)(const json&, const json&)>();
    return target && *target == &overwrite;
}

const NamedFunctions<ReducerFunction>& builtin_reducers() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* reducers =
        new NamedFunctions<ReducerFunction>(std::map<std::string, ReducerFunction>{
            {"append", append},
            {"overwrite", overwrite},
        });
    return *reducers;
}

ReducerRegistry::ReducerRegistry() : reducers_(builtin_reducers()) {}

ReducerRegistry& ReducerRegistry::instance() {
    static auto* registry = new ReducerRegistry;  // never destroyed, as above
    return *registry;
}

namespace {
[[maybe_unused]] const bool registry_made =
    (ReducerRegistry::instance(), true);  // at load: see fork_safety.hpp
}  // namespace

void ReducerRegistry::register_reducer(const std::string& name, ReducerFunction reducer) {
    reducers_.put(name, std::move(reducer));
}

ReducerFunction ReducerRegistry::get(const std::string& name) const {
    // An unknown name throws std::invalid_argument naming it, rather than returning an empty
    // function.
    if (auto reducer = reducers_.find(name)) return std::move(*reducer);
    throw std::invalid_argument("No reducer named '" + name + "' is registered");
}

}  // namespace brindlax::graph
