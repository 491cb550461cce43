/*
 * Reads an outcome's messages and usage from whichever alternative it holds: directly from a
 * completion, or from a failure's partial result. It joins the text parts of every message in
 * order and skips every other part kind.
 */
#include "qarn/outcome.hpp"

namespace qarn {

const std::vector<Message>& outcome_messages(const Outcome& outcome) {
    if (const auto* completion = std::get_if<Completion>(&outcome)) return completion->messages;
    return std::get<Failure>(outcome).partial.messages;
}

const Usage& outcome_usage(const Outcome& outcome) {
    if (const auto* completion = std::get_if<Completion>(&outcome)) return completion->usage;
    return std::get<Failure>(outcome).partial.usage;
}

std::string outcome_text(const Outcome& outcome) {
    std::string text;
    for (const Message& message : outcome_messages(outcome)) {
        for (const Part& part : message.parts) {
            if (const auto* piece = std::get_if<Text>(&part)) text += piece->value;
        }
    }
    return text;
}

}  // namespace qarn
