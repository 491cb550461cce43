#pragma once

// Conversions between the portable chat message that graphs exchange and the native provider
// message that providers speak.
//
// Admission (portable -> native) is strict, because a chat message may come from anywhere: it
// never imports reasoning, takes images only as inline base64 data URLs (nothing is ever
// fetched), and takes tool-call arguments only when they are a JSON object within the wire
// limits. Projection (native -> portable) keeps what a chat message can say and drops the rest.
// Both build new values and touch no shared state. Refusals throw std::invalid_argument.

#include "brindlax/chat.hpp"
#include "qarn/message.hpp"

namespace brindlax {

qarn::Message portable_message(const ChatMessage& message);

ChatMessage project_message(const qarn::Message& message);

}  // namespace brindlax
