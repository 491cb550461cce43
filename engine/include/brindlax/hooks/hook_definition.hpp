#pragma once

// Hook definitions: what an operator attaches to fixed points of every run.
//
// A definition says in which phase a hook fires and on which runtime events (a predicate tree),
// how it is delivered, what its failure does to the run, whether repeating it is safe, which hook
// target carries it out, how the target's input is built, which capabilities it needs and which
// class of effect it declares. Hosts fill a HookDefinitionData and turn it into an immutable
// HookDefinition with create(), which checks every field, or read one back from its canonical
// text with parse(). docs/hooks.md is the user's account, the canonical text included.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax {

// The fixed points of a run at which hooks fire.
enum class HookPhase : std::uint8_t {
    MessageAdmitted = 0,            // a message from outside joins the conversation
    BeforeProviderRequest = 1,      // a provider request is about to be sent
    AfterProviderResponse = 2,      // a provider call has ended
    BeforeToolExecution = 3,        // a tool is about to run
    AfterToolExecution = 4,         // a tool has run
    CheckpointPublished = 5,        // a checkpoint has been saved
    BeforeTerminalPublication = 6,  // the run is done and about to hand out its result
    RunFailed = 7,                  // the run ends with an error
    RunCancelled = 8,               // the run ends cancelled or past its deadline
};

enum class HookDelivery : std::uint8_t {
    BlockingMandatory = 0,     // the run waits for the hook; its failure may stop the run
    DurableObservational = 1,  // journaled and run like the others, but never stops the run
};

enum class HookFailureMode : std::uint8_t {
    FailClosed = 0,  // a blocking hook that fails for good stops the run at its boundary
    Continue = 1,    // the failure is journaled and the run goes on
};

enum class HookIdempotency : std::uint8_t {
    Idempotent = 0,     // a failed attempt may be repeated
    NonIdempotent = 1,  // one attempt only
};

enum class HookPredicateKind : std::uint8_t {
    True = 0,    // every event
    All = 1,     // every child matches (at least one child)
    Any = 2,     // some child matches (at least one child)
    Not = 3,     // its one child does not match
    Equals = 4,  // the field equals `value`
    Exists = 5,  // the field is there: a non-empty text, or a value at the data pointer
};

// The part of a runtime event a predicate looks at.
enum class RuntimeEventField : std::uint8_t {
    Type = 0,
    OwnerScope = 1,
    RunId = 2,
    DataPointer = 3,  // the value at `pointer` in the event's data
};

enum class HookInputMapperKind : std::uint8_t {
    JsonPointer = 0,  // the value at `json_pointer` in the event's data (null when absent)
    Template = 1,     // `value_template` with its references to the event filled in
    HostMapper = 2,   // built by the host mapper `host_mapper_id`
};

// What running a tool (here: a hook target) may change, in increasing order of reach.
enum class ToolEffectClass : std::uint8_t {
    Unknown = 0,
    ReadOnly = 1,
    ExternalRead = 2,
    WorkspaceWrite = 3,
    ExternalWrite = 4,
};

// The host mapper every registry knows: the whole event, as
// {"type", "owner_scope", "run_id", "data"}.
inline constexpr std::string_view kRuntimeEventHostMapper = "runtime_event";

// One node of a predicate tree.
struct HookPredicate {
    HookPredicateKind kind = HookPredicateKind::True;
    RuntimeEventField field = RuntimeEventField::Type;
    std::string pointer;  // a JSON pointer into the event's data, for DataPointer only
    json value;           // what Equals compares with
    std::vector<HookPredicate> children;
};

// How the hook target's input is built from the event.
//
// A template is any JSON value; a string in it that begins with "$" refers to the event and is
// replaced whole by what it names: "$type", "$owner_scope", "$run_id", "$data" or "$data/<JSON
// pointer>" (null when absent). "$$" stands for a literal "$" at the start of a string.
struct HookInputMapper {
    HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
    std::string json_pointer;
    json value_template;
    std::string host_mapper_id;
};

struct HookDefinitionData {
    std::string definition_id;
    std::uint32_t priority = 0;  // higher fires first; equal priorities in definition id order
    HookPhase phase = HookPhase::MessageAdmitted;
    HookDelivery delivery = HookDelivery::BlockingMandatory;
    HookFailureMode failure_mode = HookFailureMode::FailClosed;
    HookIdempotency idempotency = HookIdempotency::Idempotent;
    ToolEffectClass effect = ToolEffectClass::ReadOnly;
    std::string target_id;
    std::set<std::string> required_capabilities;
    HookPredicate predicate;
    HookInputMapper input_mapper;
};

// An immutable definition whose every field has been checked.
class HookDefinition {
  public:
    // Throws std::invalid_argument naming the field at fault: an empty id or target, a value
    // that names no enum member, a predicate or input mapper whose fields do not fit its kind
    // (for example an Equals on Type with a value that is not a string), a malformed JSON
    // pointer or template reference, a predicate nested deeper than kMaxPredicateDepth, or text
    // that is not UTF-8.
    static HookDefinition create(HookDefinitionData data);
    // Reads the text serialize_canonical() gives, and nothing else: malformed JSON, unknown or
    // missing keys, values of the wrong type and texts not in canonical form are refused with
    // std::invalid_argument.
    static HookDefinition parse(std::string_view text);

    const std::string& id() const noexcept { return data_.definition_id; }
    const HookDefinitionData& data() const noexcept { return data_; }
    // One JSON object, keys in byte order, no whitespace (canonical_json.hpp).
    const std::string& serialize_canonical() const noexcept { return canonical_text_; }

    static constexpr std::size_t kMaxPredicateDepth = 32;

  private:
    HookDefinition(HookDefinitionData data, std::string canonical_text)
        : data_(std::move(data)), canonical_text_(std::move(canonical_text)) {}

    HookDefinitionData data_;
    std::string canonical_text_;
};

// The member names, as the canonical text and messages spell them; "" for a value that names
// no member.
std::string_view hook_phase_name(HookPhase phase);
std::string_view tool_effect_class_name(ToolEffectClass effect);

}  // namespace brindlax
