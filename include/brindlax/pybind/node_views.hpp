#pragma once

// Views of what one call into Python hands over: the NodeInput of a node execution with its
// GraphState and RunContext, or the GraphState a condition reads.
//
// A view points into engine memory that lives only as long as that call, and keeps nothing
// alive. Whoever makes the call hands the views out through a ViewScope; when the scope ends,
// every view it handed out (and every view read from one, such as `input.state`) is detached,
// and a later use raises RuntimeError instead of reading freed memory:
//
//     {
//         PythonEntry entry("a Python graph node");
//         ViewScope views;
//         py::object result = node.attr("run")(views.node_input(input));
//         ...
//     }  // input, input.state and input.ctx are detached here
//
// Every access checks the scope under the GIL, and the scope ends under the GIL, so a view
// cannot be detached halfway through a read.

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/run_context.hpp"
#include "brindlax/pybind/instance_init.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// Whether the call that handed views out is still running. Read and changed with the GIL held.
class ViewLifetime {
  public:
    bool ended() const noexcept { return ended_; }
    void end() noexcept { ended_ = true; }

  private:
    bool ended_ = false;
};

// A non-owning pointer to an engine value of type Engine, valid while its lifetime has not
// ended. `Name` is the Python class name, for the error text.
template <class Engine, const char* Name>
class EngineView {
  public:
    EngineView(const Engine& target, std::shared_ptr<const ViewLifetime> lifetime)
        : target_(&target), lifetime_(std::move(lifetime)) {}

    // The engine value; raises RuntimeError once the call that handed the view out returned.
    const Engine& get() const {
        if (lifetime_->ended()) {
            throw std::runtime_error(
                std::string(Name) +
                " used after the call that received it returned: node inputs, graph states and "
                "run contexts are views valid only during that call; copy what you need from "
                "them while it runs");
        }
        return *target_;
    }

    const std::shared_ptr<const ViewLifetime>& lifetime() const { return lifetime_; }

  private:
    const Engine* target_;
    std::shared_ptr<const ViewLifetime> lifetime_;
};

inline constexpr char kGraphStateName[] = "GraphState";
inline constexpr char kRunContextName[] = "RunContext";
inline constexpr char kNodeInputName[] = "NodeInput";

// The objects behind Python GraphState, RunContext and NodeInput (bound by init_node).
using GraphStateView = EngineView<graph::GraphState, kGraphStateName>;
using RunContextView = EngineView<graph::RunContext, kRunContextName>;

// NodeInput also keeps the GraphState it hands out as `input.state`, so a node that reads
// `input.state` again and again gets the same object without making a new one each time.
class NodeInputView : public EngineView<graph::NodeInput, kNodeInputName> {
  public:
    using EngineView::EngineView;

    // The GraphState view of the input's state, made on the first call. Call with the GIL held.
    const py::object& state() const;

  private:
    mutable py::object state_;
};

}  // namespace brindlax::pybind

namespace pybind11::detail {

// Views are made and read several times on every node step. Their casters keep pybind11's
// record of the bound class, found once, instead of looking it up by the type's name on every
// call: in a profile of a chain of Python nodes those lookups took a tenth of a step.
template <class View>
class view_caster : public type_caster_generic {
  public:
    static constexpr auto name = const_name<View>();

    view_caster() : type_caster_generic(bound_class()) {}

    static handle cast(const View& view, return_value_policy, handle parent) {
        return type_caster_generic::cast(&view, return_value_policy::copy, parent, bound_class(),
                                         &copy, &move);
    }
    static handle cast(View&& view, return_value_policy, handle parent) {
        return type_caster_generic::cast(&view, return_value_policy::move, parent, bound_class(),
                                         &copy, &move);
    }

    template <typename T>
    using cast_op_type = detail::cast_op_type<T>;
    operator View*() { return static_cast<View*>(value); }  // NOLINT(google-explicit-constructor)
    operator View&() {                                      // NOLINT(google-explicit-constructor)
        if (!value) throw reference_cast_error();
        return *static_cast<View*>(value);
    }

  private:
    static const type_info* bound_class() {
        static const type_info* const bound = get_type_info(typeid(View), true);
        return bound;
    }
    static void* copy(const void* view) { return new View(*static_cast<const View*>(view)); }
    static void* move(const void* view) {
        return new View(std::move(*static_cast<View*>(const_cast<void*>(view))));
    }
};

template <class Engine, const char* Name>
class type_caster<brindlax::pybind::EngineView<Engine, Name>>
    : public view_caster<brindlax::pybind::EngineView<Engine, Name>> {};

template <>
class type_caster<brindlax::pybind::NodeInputView>
    : public view_caster<brindlax::pybind::NodeInputView> {};

}  // namespace pybind11::detail

namespace brindlax::pybind {

// Hands out views for the length of one call and detaches them when it is destroyed. Make,
// use and destroy it with the GIL held.
class ViewScope {
  public:
    ViewScope() : lifetime_(std::make_shared<ViewLifetime>()) {}
    ~ViewScope() { lifetime_->end(); }
    ViewScope(const ViewScope&) = delete;
    ViewScope& operator=(const ViewScope&) = delete;

    py::object node_input(const graph::NodeInput& input) const {
        return new_instance(NodeInputView(input, lifetime_));
    }
    py::object graph_state(const graph::GraphState& state) const {
        return new_instance(GraphStateView(state, lifetime_));
    }

  private:
    std::shared_ptr<ViewLifetime> lifetime_;
};

}  // namespace brindlax::pybind
