#pragma once

// Conversions between the portable chat message that graphs exchange and the native provider
// message that providers speak.
//
// Admission (portable -> native) is strict, because a chat message may come from anywhere: it
// never imports reasoning, takes images only as inline base64 data URLs (nothing is ever
// fetched), and takes tool-call arguments only when they are a JSON object within the wire
// limits. Projection (native -> portable) keeps what a chat message can say and drops the rest.
// Both build new values and touch no shared state. Refusals throw std::invalid_argument.

#include <string>

#include "brindlax/chat.hpp"
#include "qarn/message.hpp"

namespace brindlax {

qarn::Message portable_message(const ChatMessage& message);

ChatMessage project_message(const qarn::Message& message);

// The name of a role in a chat message: "system", "developer", "user", "assistant" or "tool".
std::string role_name(qarn::Role role);

// The text of a message made of one text part alone, whose chat form is its role and that text;
// null for any other message.
const std::string* sole_text(const qarn::Message& message);

}  // namespace brindlax
