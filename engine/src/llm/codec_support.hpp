#pragma once

// Helpers every wire codec shares: reading tool-call arguments, naming stop reasons and keeping
// wire JSON as shared documents.

#include <string>
#include <string_view>

#include "qarn/content_parts.hpp"
#include "qarn/descriptor/family_rules.hpp"
#include "qarn/json.hpp"
#include "qarn/message.hpp"
#include "qarn/runtime/semantic_limits.hpp"
#include "qarn/stop_reason.hpp"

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

qarn::SharedDocument shared_document(qarn::json::Value value);

}  // namespace brindlax::llm
