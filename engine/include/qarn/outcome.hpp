#pragma once

// The outcome of one provider call: a completion or a failure. The engine makes it once and
// shares it, never changed, with everyone who keeps it (runs, exceptions, Python objects), so it
// may be read and dropped on any thread.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qarn/completion.hpp"
#include "qarn/failure.hpp"
#include "qarn/message.hpp"
#include "qarn/usage.hpp"

namespace qarn {

using Outcome = std::variant<Completion, Failure>;
using SharedOutcome = std::shared_ptr<const Outcome>;

// The messages of the outcome: the completion's, or what the failed call produced before it
// failed.
const std::vector<Message>& outcome_messages(const Outcome& outcome);

// The usage of the outcome, chosen the same way as its messages.
const Usage& outcome_usage(const Outcome& outcome);

// The text of the outcome's messages: the value of every Text part, of every message whatever
// its role, in order and without separators. Every other kind of part is left out.
std::string outcome_text(const Outcome& outcome);

}  // namespace qarn
