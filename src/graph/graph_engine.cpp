// GraphEngine: the compiled graph. This file registers the class, compile and the engine
// settings; the runs and the state access are registered from engine_runs.cpp and
// engine_state.cpp, in the class's member order.
//
// compile and every setting keep the GIL for their whole engine call, so Python node factories
// called while compiling run on this same thread.

#include "brindlax/graph/graph_engine.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_thread_pool.hpp"
#include "brindlax/pybind/python_tools.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/typed_objects.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::CacheKeyPolicy;
using graph::CacheScope;
using graph::CheckpointStore;
using graph::GraphEngine;
using graph::GraphRegistry;
using graph::NodeContext;
using graph::RetryPolicy;

// Registers GraphEngine for Python: the static compile, the engine settings and a read-only name,
// with runs, resumes, state access, attachments and awaitable runs added by the def_* calls in
// bind_graph_engine. compile converts the context, store and definition, builds the engine, and
// pins the Python context and store onto the returned object as attributes, which the class's
// dynamic attributes allow. set_checkpoint_store replaces that pinned store in the same way. The
// settings act on the engine directly: a worker count above one becomes an engine-owned pool of
// Python-aware threads, and the cache settings and stats change or read the engine's node cache.
constexpr const char* kGraphEngineDoc =
    "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or "
    "run_stream(). Single instance is safe to share across threads with distinct thread_ids.";
constexpr const char* kCompileDoc =
    "Compile a graph from a JSON-shaped Python dict.\n"
    "\n"
    "Args:\n"
    "    definition: JSON graph definition (nodes, edges, channels).\n"
    "    ctx: NodeContext providing the LLM provider, tools, model, system instructions.\n"
    "    store: Optional CheckpointStore for HITL / resume / multi-turn.\n"
    "    registry: Optional engine-scoped GraphRegistry. If omitted, uses the legacy "
    "process-global registrations. If supplied, its built-ins and local registrations are "
    "snapshotted before compilation; later mutation cannot affect this engine.\n"
    "\n"
    "Raises ``RuntimeError`` on bad shape.";
constexpr const char* kSetWorkerCountDoc =
    "Resize (or install) the engine-owned worker pool used for parallel fan-out. **compile() "
    "default is set_worker_count(1)** \u2014 no engine-owned pool, fan-out branches dispatch "
    "inline on the coroutine's own executor (cheap for sequential / single-Send workloads, safe "
    "for nodes holding non-thread-safe state). Call this with N >= 2 to opt into real CPU "
    "parallelism for multi-Send fan-out or multi-outgoing edges (e.g. set_worker_count(4) for a "
    "4-way Send). set_worker_count_auto() picks hardware_concurrency() for you. Must be called "
    "before any run(). Values < 1 clamp to 1. Resizing mid-run is a hard error.";
constexpr const char* kSetWorkerCountAutoDoc =
    "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the "
    "platform fails to detect). Equivalent to set_worker_count(hardware_concurrency()). "
    "**compile() default is set_worker_count(1)** \u2014 fan-out runs serially on a single "
    "thread until this (or set_worker_count(N)) is called explicitly. Must be called before any "
    "run().";
constexpr const char* kSetRetryPolicyDoc =
    "Install the runtime default retry policy after compile.";
constexpr const char* kSetNodeRetryPolicyDoc = "Override the runtime retry policy for one node.";
constexpr const char* kSetNodeCacheEnabledDoc =
    "Opt a node into result caching. The executor hashes the input state and replays a cached "
    "NodeResult on hit, skipping the node's run(input) entirely. Off by default \u2014 only "
    "enable for pure nodes (deterministic, no side effects). Streaming runs (run_stream) bypass "
    "the cache for the affected node because cached hits cannot replay LLM_TOKEN events. Cache "
    "entries are execution-local by default: an entry serves only the run that made it and is "
    "dropped when that run ends. Pass CacheScope.Reusable only for a node proven independent of "
    "tenant, provider, Store, tools, credentials, and resume context.";
constexpr const char* kClearNodeCacheDoc =
    "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench "
    "iterations or after external state changes the cached results would no longer reflect.";
constexpr const char* kSetNodeCacheMaxEntriesDoc =
    "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value "
    "evicts least-recently-used entries immediately.";
constexpr const char* kNodeCacheStatsDoc =
    "Return cache size, hits, misses, evictions, and entry bound.";
constexpr const char* kSetCheckpointStoreDoc =
    "Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); "
    "without it those methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process "
    "state. Must be called before any run().";

// None gives no store; anything but a CheckpointStore raises pybind11's cast error.
std::shared_ptr<CheckpointStore> checkpoint_store_from_python(const py::object& store) {
    // None is accepted so that both compile and set_checkpoint_store can leave an engine without a
    // store; the empty pointer returned here is passed straight on.
    if (store.is_none()) return nullptr;
    return engine_part_of<CheckpointStore>(store, "store", "a CheckpointStore or None");
}

InstanceOf<GraphEngine> compile(const py::object& definition, const py::object& ctx,
                                const py::object& store, std::shared_ptr<GraphRegistry> registry) {
    // All three conversions finish before any engine is built, so a bad ctx, store or definition
    // raises without compiling anything; the store is checked before the definition is converted.
    NodeContext context = node_context_from_python(ctx);
    std::shared_ptr<CheckpointStore> checkpoint_store = checkpoint_store_from_python(store);
    const json graph = python_to_json(definition);
    // A non-empty registry selects GraphEngine::build, which receives the registry; without one,
    // GraphEngine::compile is used, and there the context is passed as an lvalue, not moved.
    std::shared_ptr<GraphEngine> engine =
        registry ? GraphEngine::build(graph, {std::move(context), std::move(checkpoint_store)},
                                      {std::move(registry)})
                 : GraphEngine::compile(graph, context, std::move(checkpoint_store));
    // Casting the shared_ptr makes the Python object share ownership of the engine; setting
    // attributes on it below works only because the class is registered with py::dynamic_attr.
    py::object compiled = py::cast(std::move(engine));
    // The engine relies on these Python objects: they live as long as the engine object.
    compiled.attr("_pycontext") = ctx;
    // The store is pinned exactly as given, None included, so a later set_checkpoint_store
    // overwrites this same attribute.
    compiled.attr("_pycheckpointstore") = store;
    return InstanceOf<GraphEngine>(std::move(compiled));
}

void set_checkpoint_store(const py::object& self, const py::object& store) {
    // The store is converted before the engine is touched, so a wrong type raises and leaves both
    // the engine's store and the _pycheckpointstore attribute unchanged.
    std::shared_ptr<CheckpointStore> checkpoint_store = checkpoint_store_from_python(store);
    // self is taken as a plain object because the attribute below must be set on the Python
    // instance; given_as reaches the GraphEngine inside it.
    given_as<GraphEngine&>(self, "self", "a GraphEngine")
        .set_checkpoint_store(std::move(checkpoint_store));
    // Replacing the attribute drops the reference to the previous Python store and keeps the new
    // one alive as long as the engine object, as compile arranged.
    self.attr("_pycheckpointstore") = store;
}

// The engine's pool is made here, of threads that keep their Python thread states
// (python_thread_pool.hpp); one thread needs no pool.
void set_worker_count(GraphEngine& engine, std::size_t count) {
    // Zero becomes one. For example, n=0 and n=1 both pass a null pool with count 1, so fan-out
    // stays inline, while n=4 builds a four-thread pool and passes count 4.
    count = std::max<std::size_t>(count, 1);
    engine.set_worker_pool(count > 1 ? python_worker_pool(count) : nullptr, count);
}

void set_worker_count_auto(GraphEngine& engine) {
    // hardware_concurrency returns 0 when it cannot tell, which falls back to 4. A machine
    // reporting 8 gets an eight-thread pool; one reporting 1 gets no pool at all.
    const unsigned detected = std::thread::hardware_concurrency();
    set_worker_count(engine, detected == 0 ? 4 : detected);
}

py::dict node_cache_stats(GraphEngine& engine) {
    // Each value comes from its own accessor call and is copied into a fresh dict, so later cache
    // activity does not change a dict already returned.
    const graph::NodeCache& cache = engine.node_cache();
    py::dict stats;
    stats["size"] = cache.size();
    stats["hits"] = cache.hit_count();
    stats["misses"] = cache.miss_count();
    stats["evictions"] = cache.eviction_count();
    stats["max_entries"] = cache.max_entries();
    return stats;
}

void def_engine_settings(GraphEngineClass& cls) {
    // Only the two worker-count settings go through the helpers above; the retry and cache setters
    // bind GraphEngine's members directly, with pybind11 converting their arguments.
    cls.def("set_worker_count", &set_worker_count, py::arg("n"), kSetWorkerCountDoc)
        .def("set_worker_count_auto", &set_worker_count_auto, kSetWorkerCountAutoDoc)
        .def("set_retry_policy", &GraphEngine::set_retry_policy, py::arg("policy"),
             kSetRetryPolicyDoc)
        .def("set_node_retry_policy", &GraphEngine::set_node_retry_policy, py::arg("node_name"),
             py::arg("policy"), kSetNodeRetryPolicyDoc)
        .def(
            "set_node_cache_enabled",
            [](GraphEngine& engine, const std::string& node_name, bool enabled, CacheScope scope) {
                // Python passes only a scope; the lambda wraps it in a CacheKeyPolicy whose second
                // member is left value-initialised by the empty braces.
                engine.set_node_cache_enabled(node_name, enabled, CacheKeyPolicy{scope, {}});
            },
            py::arg("node_name"), py::arg("enabled"), py::arg("scope") = CacheScope::Execution,
            kSetNodeCacheEnabledDoc)
        .def("clear_node_cache", &GraphEngine::clear_node_cache, kClearNodeCacheDoc)
        .def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries,
             py::arg("max_entries"), kSetNodeCacheMaxEntriesDoc)
        .def("node_cache_stats", &node_cache_stats, kNodeCacheStatsDoc)
        .def("set_checkpoint_store", &set_checkpoint_store, py::arg("store"),
             kSetCheckpointStoreDoc);
}

}  // namespace

void bind_graph_engine(py::module_& module) {
    // py::dynamic_attr is what lets compile and set_checkpoint_store attach _pycontext and
    // _pycheckpointstore to instances.
    GraphEngineClass cls(module, "GraphEngine", py::dynamic_attr(), kGraphEngineDoc);
    // compile(definition, ctx) needs no store or registry; a None registry arrives as an empty
    // shared_ptr and so selects GraphEngine::compile.
    cls.def_static("compile", &compile, py::arg("definition"), py::arg("ctx"),
                   py::arg("store") = py::none(), py::arg("registry") = py::none(), kCompileDoc);
    def_run(cls);
    def_engine_attachments(cls);
    def_resumes_and_stream(cls);
    def_state_access(cls);
    def_engine_settings(cls);
    def_awaitable_runs(cls);
    // Each access calls GraphEngine::get_graph_name; Python has no setter.
    cls.def_property_readonly("name", &GraphEngine::get_graph_name);
}

}  // namespace brindlax::pybind
