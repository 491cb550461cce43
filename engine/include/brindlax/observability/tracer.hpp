#pragma once

// The tracing interfaces the engine records spans through. A host implements them over its
// tracing system (the Python binding over an OpenTelemetry tracer); the engine decides what it
// records.
//
// Implementations may throw from any operation: the engine treats that as a failure of tracing,
// never of the work it traces.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindlax::observability {

// The value of a span attribute: text, an integer, a floating number or a boolean.
using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;
// Attributes set together, in order.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// One span: a timed operation with attributes, events and a status. The engine ends every span
// it started exactly once.
class Span {
  public:
    virtual ~Span() = default;

    virtual void set_string_attribute(std::string_view key, std::string_view value) = 0;
    virtual void set_int_attribute(std::string_view key, std::int64_t value) = 0;
    virtual void set_double_attribute(std::string_view key, double value) = 0;
    virtual void set_bool_attribute(std::string_view key, bool value) = 0;
    // An event carrying one piece of streamed output.
    virtual void add_event(std::string_view name, std::string_view chunk) = 0;
    virtual void set_status_ok() = 0;
    virtual void set_status_error(std::string_view description) = 0;
    virtual void end() = 0;
    // Sets each attribute as its set_*_attribute operation would, in order; by default through
    // them. A host whose every call costs (one into another language's runtime) sets them all in
    // one call.
    virtual void set_attributes(const Attributes& attributes);
};

class Tracer {
  public:
    virtual ~Tracer() = default;

    // Starts a span named `name`; where it sits in a trace is the tracing system's business.
    virtual std::unique_ptr<Span> start_span(std::string_view name) = 0;
    // Runs `operations`, tracer and span operations that follow one another (dropping a span
    // included); by default, just so. A host whose every call enters another language's runtime
    // enters it once around them. `operations` throws nothing.
    virtual void run_together(const std::function<void()>& operations);
};

// Gives a span the host has already started for the operation at hand, or null when there is
// none. A traced operation records into such a span instead of starting one of its own, and
// leaves it to its owner to end.
using CurrentSpanFunction = std::function<Span*()>;

}  // namespace brindlax::observability
