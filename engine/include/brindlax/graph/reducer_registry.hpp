#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brindlax/graph/named_functions.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// Merges a write into a channel: called with the channel's current value and the written
// value, returns the channel's new value.
using ReducerFunction = std::function<json(const json& current, const json& incoming)>;

// The built-in reducers, known to every registry:
//   "overwrite": the written value replaces the current one;
//   "append": the channel holds an array; a written array is appended element by element,
//             any other written value as one element (a null or non-array current value
//             starts the array).
const NamedFunctions<ReducerFunction>& builtin_reducers();

// Whether `reducer` is the built-in "append" (and not a reducer registered under its name),
// which the graph state applies by sharing what the channel held (ChannelValue::appended).
bool is_builtin_append(const ReducerFunction& reducer);
// Whether `reducer` is the built-in "overwrite" (whose result is the incoming value).
bool is_builtin_overwrite(const ReducerFunction& reducer);

// The process-wide reducers: the built-ins plus what the host registers. Graphs compiled
// without a GraphRegistry, and registries that fall back to the process-wide registrations,
// find their reducers here.
class ReducerRegistry {
  public:
    static ReducerRegistry& instance();

    // Registers or replaces the reducer named `name` (a built-in name included).
    void register_reducer(const std::string& name, ReducerFunction reducer);
    // Throws std::invalid_argument for a name nobody registered.
    ReducerFunction get(const std::string& name) const;
    std::optional<ReducerFunction> find(const std::string& name) const {
        return reducers_.find(name);
    }
    std::vector<std::string> names() const { return reducers_.names(); }

  private:
    ReducerRegistry();
    NamedFunctions<ReducerFunction> reducers_;
};

}  // namespace brindlax::graph
