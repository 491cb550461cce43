/*
 * Runs one program script inside a fresh QuickJS runtime and turns each way it can stop into a
 * SandboxError with a diagnostic code. Sandbox owns the runtime and two contexts: a parse-only one
 * that has eval, and a running one without eval, clock or Math.random. evaluate compiles in the
 * first and moves the bytecode into the second. A shared Watch holds the step count, deadline,
 * first refused module and unhandled rejections; the interrupt handler, module loader and
 * rejection tracker fill it in, and run() inspects it after the prelude, the script and its jobs
 * have run. script_position reads the program's line and column back out of a stack trace.
 */
#include "javascript_sandbox.hpp"

#include <quickjs.h>

#include <memory>
#include <optional>
#include <vector>

#include "authoring_prelude.hpp"
#include "brindlax/safe_text.hpp"

namespace brindlax::program::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The longest error name or module name a diagnostic quotes.
constexpr std::size_t kMaxNameBytes = 200;

// What stopped a script from outside it.
enum class Stop { None, Steps, WallTime };

// The state the runtime's callbacks share: the limits, and what the script tried that the
// sandbox refused.
struct Watch {
    std::uint64_t max_steps = 0;
    Clock::time_point deadline;
    std::uint64_t steps = 0;
    // Set once by on_interrupt, after which every later check returns 1 at once; thrown_in reports
    // this limit instead of whatever error QuickJS raised for the interrupt.
    Stop stop = Stop::None;
    // Only the first refused module name is kept; later imports still throw but are not recorded.
    std::optional<std::string> refused_module;
    // Keyed by the promise's address so that a handler attached later can remove the entry; run()
    // reports only the first one left.
    std::vector<std::pair<void*, std::string>> unhandled_rejections;  // promise, reason
};

// Counts steps in chunks of kStepsPerInterruptCheck, since QuickJS calls this only that often, so
// the step limit holds only to that granularity: with max_steps 25'000, the third call reaches
// 30'000 and stops. Steps are checked before the clock, so when both are passed the step limit is
// the one reported.
int on_interrupt(JSRuntime* /*runtime*/, void* opaque) {
    auto& watch = *static_cast<Watch*>(opaque);
    if (watch.stop != Stop::None) return 1;
    watch.steps += kStepsPerInterruptCheck;
    if (watch.steps > watch.max_steps) {
        watch.stop = Stop::Steps;
    } else if (Clock::now() > watch.deadline) {
        watch.stop = Stop::WallTime;
    }
    return watch.stop == Stop::None ? 0 : 1;
}

// Records the first module name and throws, so both static and dynamic imports fail; run() then
// reports the refusal as P3.
JSModuleDef* refuse_module(JSContext* context, const char* module_name, void* opaque) {
    auto& watch = *static_cast<Watch*>(opaque);
    if (!watch.refused_module) watch.refused_module = module_name;
    JS_ThrowReferenceError(context, "modules cannot be loaded by programs");
    return nullptr;
}

// Converts any value with JavaScript's ToString. When that throws, for example through an object
// whose toString throws, the exception is taken and freed and empty text is returned, so building
// a diagnostic never leaves a pending exception behind.
std::string text_of(JSContext* context, JSValueConst value) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(context, &length, value);
    if (!text) {
        JS_FreeValue(context, JS_GetException(context));
        return {};
    }
    std::string copy(text, length);
    JS_FreeCString(context, text);
    return copy;
}

// A property as text; empty when it is missing, or when reading it throws (a thrown object's own
// getter may).
std::string property_text(JSContext* context, JSValueConst object, const char* name) {
    if (!JS_IsObject(object)) return {};
    JSValue value = JS_GetPropertyStr(context, object, name);
    if (JS_IsException(value)) {
        JS_FreeValue(context, JS_GetException(context));
        return {};
    }
    std::string text = JS_IsUndefined(value) ? std::string() : text_of(context, value);
    JS_FreeValue(context, value);
    return text;
}

// Called when a promise is rejected and when a handler is attached to it later. The promise's
// entry is removed first either way, so a rejection handled before the jobs finish leaves nothing.
// A reason without a message property is described by its string form.
void track_rejection(JSContext* context, JSValueConst promise, JSValueConst reason, bool is_handled,
                     void* opaque) {
    auto& watch = *static_cast<Watch*>(opaque);
    void* key = JS_VALUE_GET_PTR(promise);
    auto& pending = watch.unhandled_rejections;
    std::erase_if(pending, [key](const auto& entry) { return entry.first == key; });
    if (!is_handled) {
        std::string described = property_text(context, reason, "message");
        if (described.empty()) described = text_of(context, reason);
        pending.emplace_back(key, std::move(described));
    }
}

// One JavaScript value, freed with its context.
class Value {
  public:
    // Owns value, and the destructor frees it, so callers pass only values they own, such as fresh
    // results of JS calls. Copying is deleted so that no value is freed twice.
    Value(JSContext* context, JSValue value) : context_(context), value_(value) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { JS_FreeValue(context_, value_); }
    JSValueConst get() const { return value_; }
    bool is_exception() const { return JS_IsException(value_); }

  private:
    JSContext* context_;
    JSValue value_;
};

struct RuntimeDeleter {
    void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
struct ContextDeleter {
    void operator()(JSContext* context) const { JS_FreeContext(context); }
};
using RuntimePtr = std::unique_ptr<JSRuntime, RuntimeDeleter>;
using ContextPtr = std::unique_ptr<JSContext, ContextDeleter>;

// thrown_in compares messages against this exact text to classify the error as P3, so the throw
// and that check must share it.
constexpr const char* kNoRandomness =
    "Math.random is not available to programs: a program must declare the same graphs every time";

JSValue refuse_randomness(JSContext* context, JSValueConst, int, JSValueConst*) {
    return JS_ThrowTypeError(context, "%s", kNoRandomness);
}

// What the sandbox leaves out of the language, by the name a program would reach it under.
bool is_left_out(const std::string& name, const std::string& message) {
    // Matched against QuickJS's wording for a missing global, "X is not defined". A script that
    // throws its own ReferenceError with that exact text is classified the same way.
    static const char* const kLeftOut[] = {"std",         "os",      "Date",
                                           "performance", "WeakRef", "FinalizationRegistry"};
    if (name != "ReferenceError") return false;
    for (const char* global : kLeftOut) {
        if (message == std::string(global) + " is not defined") return true;
    }
    return false;
}

// The context that only parses: it has eval, which parsing needs, and never runs anything.
ContextPtr parsing_context(JSRuntime* runtime) {
    // Only base objects and eval are added here; the RegExp compiler is added so that
    // regular-expression literals in a script can be compiled to bytecode in this context.
    ContextPtr context(JS_NewContextRaw(runtime));
    if (!context || JS_AddIntrinsicBaseObjects(context.get()) ||
        JS_AddIntrinsicEval(context.get())) {
        throw SandboxError("P4", "the JavaScript sandbox ran out of memory while starting", "");
    }
    JS_AddIntrinsicRegExpCompiler(context.get());
    return context;
}

// The context programs run in: the language without eval, clock, randomness or weak references.
ContextPtr running_context(JSRuntime* runtime) {
    // No eval intrinsic is added, so prepared bytecode is the only way code gets in. Date and the
    // other names in is_left_out are never added, which is why using them raises the
    // ReferenceError that is_left_out recognises.
    ContextPtr context(JS_NewContextRaw(runtime));
    if (!context || JS_AddIntrinsicBaseObjects(context.get()) ||
        JS_AddIntrinsicRegExp(context.get()) || JS_AddIntrinsicJSON(context.get()) ||
        JS_AddIntrinsicMapSet(context.get()) || JS_AddIntrinsicPromise(context.get()) ||
        JS_AddIntrinsicBigInt(context.get())) {
        throw SandboxError("P4", "the JavaScript sandbox ran out of memory while starting", "");
    }
    JS_AddIntrinsicRegExpCompiler(context.get());
    Value global(context.get(), JS_GetGlobalObject(context.get()));
    Value math(context.get(), JS_GetPropertyStr(context.get(), global.get(), "Math"));
    // Math.random is replaced by a function that throws kNoRandomness rather than being removed,
    // so a call gets a specific message instead of a generic TypeError.
    JS_SetPropertyStr(context.get(), math.get(), "random",
                      JS_NewCFunction(context.get(), &refuse_randomness, "random", 0));
    return context;
}

class Sandbox {
  public:
    // The deadline starts at construction, so the time spent making both contexts counts against
    // wall_time. All three callbacks get &watch_; because of the member order, watch_ is destroyed
    // after the runtime and outlives every callback.
    explicit Sandbox(const SandboxLimits& limits) : runtime_(JS_NewRuntime()) {
        if (!runtime_) throw std::runtime_error("QuickJS could not make a runtime");
        watch_.max_steps = limits.max_steps;
        watch_.deadline = Clock::now() + limits.wall_time;
        JS_SetMemoryLimit(runtime_.get(), limits.memory_bytes);
        JS_SetMaxStackSize(runtime_.get(), limits.stack_bytes);
        JS_SetInterruptHandler(runtime_.get(), &on_interrupt, &watch_);
        JS_SetModuleLoaderFunc(runtime_.get(), nullptr, &refuse_module, &watch_);
        JS_SetHostPromiseRejectionTracker(runtime_.get(), &track_rejection, &watch_);
        parser_ = parsing_context(runtime_.get());
        context_ = running_context(runtime_.get());
    }

    // The prelude must be evaluated first, so the vocabulary exists when the script calls into it.
    // Pending jobs run before the module and rejection checks, so asynchronous imports and
    // rejections have already happened by then. The deadline is checked once more at the end.
    std::string run(const std::string& script) {
        Value declaration(context_.get(), evaluate(authoring_prelude(), kPreludeFileName));
        // The script's completion value is discarded; only what it declared through the prelude
        // counts.
        Value ignored(context_.get(), evaluate(script, kProgramFileName));
        run_pending_jobs();
        if (watch_.refused_module) {
            throw SandboxError("P3",
                               "modules cannot be loaded by programs: import('" +
                                   safe_text(*watch_.refused_module, "", kMaxNameBytes) +
                                   "') was refused",
                               "");
        }
        if (!watch_.unhandled_rejections.empty()) {
            throw SandboxError("P2",
                               "a promise was rejected and nothing handled it: " +
                                   safe_text(watch_.unhandled_rejections.front().second, "",
                                             kMaxThrownMessageBytes),
                               "");
        }
        // Calls the prelude's result with no arguments to get the declaration; text_of turns
        // whatever it returns into text.
        Value text(context_.get(),
                   JS_Call(context_.get(), declaration.get(), JS_UNDEFINED, 0, nullptr));
        if (text.is_exception()) throw thrown("");
        // A built-in that takes no steps returns past the deadline without being stopped.
        if (Clock::now() > watch_.deadline) throw wall_time_passed("");
        return text_of(context_.get(), text.get());
    }

  private:
    // Parses `script` in the parsing context, moves its bytecode into the running context and
    // runs it there, so that nothing the script does can reach eval.
    JSValue evaluate(const std::string& script, const char* file_name) {
        // Strict, compile-only parsing yields a function object that has not run yet.
        Value parsed(parser_.get(), JS_Eval(parser_.get(), script.c_str(), script.size(), file_name,
                                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT |
                                                JS_EVAL_FLAG_COMPILE_ONLY));
        // A syntax error keeps QuickJS's message but carries code P1 instead of the generic P2.
        if (parsed.is_exception()) throw thrown_in(parser_.get(), "P1");
        std::size_t size = 0;
        std::uint8_t* bytecode =
            JS_WriteObject(parser_.get(), &size, parsed.get(), JS_WRITE_OBJ_BYTECODE);
        if (!bytecode) throw thrown_in(parser_.get(), "P4");
        JSValue function = JS_ReadObject(context_.get(), bytecode, size, JS_READ_OBJ_BYTECODE);
        // The buffer is freed through the parser context that allocated it, after the read,
        // whether or not the read succeeded.
        js_free(parser_.get(), bytecode);
        if (JS_IsException(function)) throw thrown("");
        // JS_EvalFunction takes ownership of function, so it is not freed here.
        JSValue result = JS_EvalFunction(context_.get(), function);
        if (JS_IsException(result)) throw thrown("");
        return result;
    }

    // Runs promise jobs until none remain. A job that throws, including one stopped by the
    // interrupt handler, ends the run; its exception is read from the context the job ran in, or
    // from the running context when none is given.
    void run_pending_jobs() {
        JSContext* job_context = nullptr;
        while (JS_IsJobPending(runtime_.get())) {
            if (JS_ExecutePendingJob(runtime_.get(), &job_context) < 0) {
                throw thrown_in(job_context ? job_context : context_.get(), "");
            }
        }
    }

    SandboxError thrown(const char* code) { return thrown_in(context_.get(), code); }

    // The pending exception of `context` as a SandboxError, classified: a limit the watch or
    // the runtime enforced, something the sandbox does not have, or the script's own error.
    SandboxError thrown_in(JSContext* context, const std::string& code) {
        Value exception(context, JS_GetException(context));
        const std::string name =
            safe_text(property_text(context, exception.get(), "name"), "", kMaxNameBytes);
        const std::string message = safe_text(
            JS_IsObject(exception.get()) ? property_text(context, exception.get(), "message")
                                         : text_of(context, exception.get()),
            "", kMaxThrownMessageBytes);
        // The stack is kept in full, not cut to a length, so script_position can find the
        // program's frame.
        std::string stack = property_text(context, exception.get(), "stack");
        if (watch_.stop == Stop::Steps) {
            return {"P6", "the program did not finish within its step limit", std::move(stack)};
        }
        if (watch_.stop == Stop::WallTime) return wall_time_passed(std::move(stack));
        // Out of memory even for the error object, QuickJS has nothing to throw; `throw null`
        // throws null.
        if (JS_IsUninitialized(exception.get()) ||
            (name == "InternalError" && message == "out of memory")) {
            return {"P4", "the program ran out of its memory limit", std::move(stack)};
        }
        if (name == "RangeError" && message == "Maximum call stack size exceeded") {
            return {"P5", "the program ran out of its stack limit: recursion too deep",
                    std::move(stack)};
        }
        if (message == "eval is not supported") {
            return {"P3", "programs cannot evaluate code they make (eval, new Function)",
                    std::move(stack)};
        }
        if (is_left_out(name, message)) {
            return {"P3", "the sandbox has no such global: " + message, std::move(stack)};
        }
        if (message == kNoRandomness) return {"P3", message, std::move(stack)};
        // A thrown primitive has no name, so `throw 'boom'` is described as just "boom".
        const std::string described = name.empty() ? message : name + ": " + message;
        if (!code.empty()) return {code, described, std::move(stack)};
        return {"P2", "the program threw " + described, std::move(stack)};
    }

    Watch watch_;
    RuntimePtr runtime_;  // freed last: the contexts below belong to it
    ContextPtr parser_;
    ContextPtr context_;
};

// Uses the last occurrence of "<program>:" in a frame and reads line:column after it; for "    at
// f (<program>:12:5)" this gives {12, 5}. A frame without the marker, or without two numbers after
// it, gives nothing.
std::optional<ScriptPosition> position_in_frame(const std::string& frame) {
    const std::string marker = std::string(kProgramFileName) + ":";
    const auto at = frame.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    if (std::sscanf(frame.c_str() + at + marker.size(), "%u:%u", &line, &column) != 2) {
        return std::nullopt;
    }
    return ScriptPosition{line, column};
}

}  // namespace

SandboxError wall_time_passed(std::string stack) {
    return {"P7", "the program did not finish within its wall-time limit", std::move(stack)};
}

// Each call makes and frees its own runtime, so no state carries over from one script to the next.
std::string declare_program(const std::string& script, const SandboxLimits& limits) {
    Sandbox sandbox(limits);
    return sandbox.run(script);
}

// Walks the trace one line at a time from the top, so the first frame that names the program's
// file, the innermost one, wins. An empty trace, or one with no such frame, gives {0, 0}.
ScriptPosition script_position(const std::string& stack) {
    std::size_t start = 0;
    while (start < stack.size()) {
        std::size_t end = stack.find('\n', start);
        if (end == std::string::npos) end = stack.size();
        if (auto position = position_in_frame(stack.substr(start, end - start))) return *position;
        start = end + 1;
    }
    return {};
}

}  // namespace brindlax::program::detail
