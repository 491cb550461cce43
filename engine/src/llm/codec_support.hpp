#pragma once

// Helpers every wire codec shares while it reads a reply: parsing its JSON, reading members,
// tool-call arguments, stop reasons, usage counts and the limits on a message's content.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/content_parts.hpp"
#include "qarn/descriptor/family_rules.hpp"
#include "qarn/json.hpp"
#include "qarn/message.hpp"
#include "qarn/native_context.hpp"
#include "qarn/runtime/semantic_limits.hpp"
#include "qarn/stop_reason.hpp"
#include "qarn/usage.hpp"

namespace brindlax::llm {

// What a tool call announces before its arguments.
struct ToolCallHead {
    std::string id;
    std::string name;
    qarn::ToolCallKind kind = qarn::ToolCallKind::ClientExecuted;
    std::string wire_type;
    qarn::SharedDocument wire_metadata;
};

// How the text of a tool call's arguments ended.
enum class ArgumentsEnd {
    Complete,     // the provider finished the call
    OutputLimit,  // the output reached its token limit, which may have cut the arguments
    BrokenOff,    // the reply broke off before the call was finished
};

// The part for a tool call whose arguments arrived as `arguments`: a ToolCall when they are a
// JSON object within the semantic limits, otherwise an InvalidToolCall that keeps the text and
// says why. Arguments that broke off are never trusted; unreadable arguments that the output
// limit may have cut are Truncated rather than NotJson.
qarn::Part tool_call_part(ToolCallHead head, std::string_view arguments,
                          const qarn::SemanticLimits& limits, ArgumentsEnd end);

// The engine's stop reason for a wire stop reason, by the family's table; a reason the table
// does not know is Unknown, its wire text kept in `raw`.
qarn::StopReason stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw);

// The stop reason of a turn in a family whose wire has no word for stopping to call tools: a
// turn that ended normally while asking for client tool calls stops with ToolUse, its wire
// text kept in `raw`.
qarn::StopReason turn_stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw,
                                  bool calls_tools);
// The same for a reply whose parts are known: it calls tools when one is a client tool call.
qarn::StopReason turn_stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw,
                                  const std::vector<qarn::Part>& parts);

qarn::SharedDocument shared_document(qarn::json::Value value);

// Parses one JSON text of a reply within the semantic limits' depth, or throws MalformedReply.
qarn::json::Document parse_reply_json(std::string_view text, const qarn::SemanticLimits& limits);

// The integer "index" member of a choice, block or output event; 0 when it has none.
std::int64_t index_of(const qarn::json::Value& object);
// A string member of `object`; empty when it is missing or no string.
std::string text_member(const qarn::json::Value& object, const char* name);
// An integer member of `object` in digits ("401"); empty when it is missing or no integer.
std::string integer_text(const qarn::json::Value& object, const char* name);
// A code member: an integer in digits, or a string; empty when it is neither.
std::string code_member(const qarn::json::Value& object, const char* name);
// The vendor code of an OpenAI family's error object: its code, else its type.
std::string openai_vendor_code(const qarn::json::Value& error);
// The same as a view into `object`, which must outlive the view.
std::string_view text_view(const qarn::json::Value& object, const char* name);
// An object or array member of `object`, or null when it is missing or of another type.
const qarn::json::Value* object_member(const qarn::json::Value& object, const char* name);
const qarn::json::Value* array_member(const qarn::json::Value& object, const char* name);

// A count the provider reported as the unsigned member `name` of `object`.
std::optional<qarn::Count> reported_count(const qarn::json::Value& object, const char* name);
// The sum of the counts present, reported when only one is, derived when several are.
std::optional<qarn::Count> summed_count(std::initializer_list<std::optional<qarn::Count>> counts);

// Completes a usage report from its input and output counts: the total (their sum; a reported
// total that differs makes the usage Inconsistent, `reported_name` and `sum_text` naming the
// two in the conflict), the uncached input (input less what the cache served) and the stage.
void complete_usage(qarn::Usage& usage, std::string_view reported_name, std::string_view sum_text);
// A usage report that came before the reply said it was complete: its counts may still grow,
// so it is Partial at most.
qarn::Usage provisional_usage(qarn::Usage usage);

// Gives a collected reply's message its native replay payload: the message's wire output, as
// the provider of `family` and `model` sent it, read into its final parts.
void attach_native_replay(qarn::Message& message, qarn::NativeContext::Family family,
                          std::string model);

// Throws ReplyLimitExceeded when a reply message's parts pass the semantic limits.
void check_message_limits(const std::vector<qarn::Part>& parts, const qarn::SemanticLimits& limits);

}  // namespace brindlax::llm
