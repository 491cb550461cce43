#pragma once

#include <string>

#include "brindlax/chat.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

// A tool the engine can offer to a model and run. Implementations may be called from any
// engine thread.
class Tool {
public:
    virtual ~Tool() = default;

    // What the model is told about the tool: name, description, parameter schema.
    virtual ChatTool get_definition() const = 0;
    // Runs the tool with JSON arguments and returns its result text.
    virtual std::string execute(const json& arguments) = 0;
    virtual std::string get_name() const = 0;
};

}  // namespace brindlax
