#pragma once

// How concurrently one named tool may run when graphs dispatch tool calls: the contract the
// host declares for the tool, which ToolExecutionController enforces. docs/tool-policies.md
// describes each contract.

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlax {

enum class ToolConcurrency : std::uint8_t {
    // Calls overlap freely.
    Reentrant = 0,
    // The call holds its resource key alone: repeated calls of one tool serialise.
    KeyedExclusive = 1,
    // The call runs alone: it waits until no other call runs, and holds every later call off
    // until it ends.
    Exclusive = 2,
    // At most `capacity` calls at once per resource key; the rest wait their turn.
    Capacity = 3,
    // Calls with the same resource key and the same arguments that overlap share one execution
    // and its result; distinct calls take one of `capacity` slots per resource key.
    SingleFlight = 4,
    // The service behind the tool enforces its own limit of `capacity` calls at once and turns
    // the rest away: beyond that limit a call is refused at once instead of waiting.
    ExternalLimited = 5,
};

// The host's policy for one tool. A plain value: registries keep copies.
struct ToolExecutionPolicy {
    ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
    // How many calls may run at once for one resource key (Capacity, SingleFlight,
    // ExternalLimited). At least 1.
    std::uint32_t capacity = 1;
    // How many calls may wait for one resource key; one more is refused at once. 0: a call
    // that cannot run at once is refused.
    std::uint32_t max_pending = 128;
    // The resource key of a call; "{tool}" stands for the tool's name. Tools whose templates
    // expand to one key share its limit, so "service:search" puts every tool of a service
    // behind one limit.
    std::string resource_key_template = "tool:{tool}";

    // Throws std::invalid_argument saying what is wrong: a concurrency that names no contract,
    // a capacity of 0, or a template that is empty or has braces other than "{tool}".
    void validate() const;

    // The template with every "{tool}" replaced by `tool_name`.
    std::string resource_key(std::string_view tool_name) const;
};

}  // namespace brindlax
