/*
 * Builds the four program command node types: two pause the run for the caller, and two start a
 * child run. command_node_types maps each type string to a factory. Each factory reads its config
 * through CommandConfig, which checks the type of every key it reads and then refuses any key
 * nobody asked for. A pausing node throws a NodeInterrupt carrying its question until the run
 * resumes with an answer for it, and then writes that answer. A child-run node awaits ChildRuns
 * and writes the child's output.
 */
#include "brindlax/program/command_nodes.hpp"

#include <set>
#include <stdexcept>

#include "brindlax/graph/errors.hpp"

namespace brindlax::program {
namespace {

using graph::NodeInput;
using graph::NodeResult;

// Reads a command node's config: every key it reads is checked for its type, and finish()
// refuses keys it did not read.
class CommandConfig {
  public:
    // Holds node and config by reference, so an instance must not outlive its arguments; every
    // factory here keeps it local. A config that is not an object is refused before any key is
    // read.
    CommandConfig(const std::string& node, const char* type, const json& config)
        : node_(node), type_(type), config_(config) {
        if (!config_.is_object()) refuse("", "must be an object");
    }

    // The key must be present and be a non-empty string; an empty string is refused just like a
    // number or null.
    std::string text(const char* key) {
        const json& value = required(key);
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            refuse(key, "must be a non-empty string");
        }
        return value.get<std::string>();
    }

    // An absent key yields the empty string, which the pausing node reads as "no channel". A key
    // that is present but empty still goes through text() and is refused.
    std::string optional_text(const char* key) { return has(key) ? text(key) : std::string(); }

    // Accepts any JSON type, including null. The fallback is used only when the key is absent, not
    // when its value is null.
    json value(const char* key, json fallback) {
        return has(key) ? required(key) : std::move(fallback);
    }

    json object(const char* key) {
        json found = value(key, json::object());
        if (!found.is_object()) refuse(key, "must be an object");
        return found;
    }

    std::vector<std::string> texts(const char* key) {
        const json listed = value(key, json::array());
        if (!listed.is_array()) refuse(key, "must be an array of channel names");
        std::vector<std::string> found;
        for (const json& item : listed) {
            if (!item.is_string()) refuse(key, "must be an array of channel names");
            found.push_back(item.get<std::string>());
        }
        return found;
    }

    // Returns JSON null when the key is absent. Only values stored as unsigned integers pass, so
    // -1 and 1.5 are refused.
    json optional_count(const char* key) {
        if (!has(key)) return nullptr;
        const json& found = required(key);
        if (!found.is_number_unsigned()) refuse(key, "must be a whole number of milliseconds");
        return found;
    }

    // Must run after every read, because has() records each key asked about, present or not. For
    // example, await_input with {writes: "w", extra: 1} fails here on 'extra'.
    void finish() const {
        for (const auto& [key, value] : config_.items()) {
            if (!read_.contains(key)) refuse(key, "is not a key of " + std::string(type_));
        }
    }

  private:
    bool has(const char* key) {
        read_.insert(key);
        return config_.contains(key);
    }

    const json& required(const char* key) {
        if (!has(key)) refuse(key, "is required");
        return config_[key];
    }

    // The message names the node, its type and the key, as in node 'ask' (its type): config key
    // 'writes' is required. An empty key drops the key part.
    [[noreturn]] void refuse(const std::string& key, const std::string& problem) const {
        throw std::invalid_argument("node '" + node_ + "' (" + type_ + "): config" +
                                    (key.empty() ? "" : " key '" + key + "'") + " " + problem);
    }

    const std::string& node_;
    const char* type_;
    const json& config_;
    std::set<std::string> read_;
};

// Whether this execution answers this node's own interrupt.
bool answers(const NodeInput& input, const std::string& node) {
    // True only when a resume value is present and the resumed interrupt is an object whose node
    // field equals this node's name. A resume meant for another node leaves this node asking
    // again.
    const json& answered = input.ctx.resumed_interrupt;
    return input.ctx.resume_value && answered.is_object() && answered.value("node", "") == node;
}

NodeResult write(const std::string& channel, json value) {
    NodeResult result;
    result.writes.push_back(graph::ChannelWrite{channel, std::move(value)});
    return result;
}

json values_of(const graph::GraphState& state, const std::vector<std::string>& channels) {
    json values = json::object();
    for (const auto& channel : channels) values[channel] = state.get(channel);
    return values;
}

// A node that pauses the run until the caller answers, then writes the answer.
class PausingNode : public graph::GraphNode {
  public:
    PausingNode(std::string name, std::string writes, json question, std::string reads)
        : name_(std::move(name)),
          writes_(std::move(writes)),
          question_(std::move(question)),
          reads_(std::move(reads)) {}

    asio::awaitable<NodeResult> execute(NodeInput input) override {
        // A resume addressed to this node ends the pause: the answer is written as given, and no
        // question is built.
        if (answers(input, name_)) co_return write(writes_, *input.ctx.resume_value);
        // Copied on each execution, so the read channel's value never sticks to the stored
        // question. The interrupt's reason is the command field, which both factories below always
        // set.
        json question = question_;
        if (!reads_.empty()) question["input"] = input.state.get(reads_);
        const std::string reason = question["command"].get<std::string>();
        throw graph::NodeInterrupt(reason, std::move(question)).keep_answer_out_of_messages();
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::string writes_;
    json question_;
    std::string reads_;
};

// A node that starts a child run and writes its output.
class ChildRunNode : public graph::GraphNode {
  public:
    ChildRunNode(std::string name, const char* type, std::shared_ptr<ChildRuns> children,
                 std::string target, std::vector<std::string> input, std::string writes)
        : name_(std::move(name)),
          type_(type),
          children_(std::move(children)),
          target_(std::move(target)),
          input_(std::move(input)),
          writes_(std::move(writes)) {}

    asio::awaitable<NodeResult> execute(NodeInput input) override {
        if (!children_) {
            throw std::logic_error("node '" + name_ + "' (" + type_ +
                                   ") runs only inside a program runtime");
        }
        json values = values_of(input.state, input_);
        // A resume that answers this node goes to the child call as its answer; otherwise the
        // answer stays empty.
        ChildCall call{name_, input, std::nullopt};
        if (answers(input, name_)) call.answer = *input.ctx.resume_value;
        json output;
        // Compares type_ by content. The only other type the factories pass is kRunDefinitionType,
        // which takes the else branch: there target_ names the channel holding the definition, and
        // that channel is read at this moment.
        if (type_ == std::string(kCallGraphType)) {
            output = co_await children_->run_graph(target_, std::move(values), std::move(call));
        } else {
            json definition = input.state.get(target_);
            output = co_await children_->run_definition(std::move(definition), std::move(values),
                                                        std::move(call));
        }
        co_return write(writes_, std::move(output));
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    const char* type_;
    std::shared_ptr<ChildRuns> children_;
    std::string target_;  // the core to call, or the channel that holds the definition
    std::vector<std::string> input_;
    std::string writes_;
};

// prompt may be any JSON and defaults to null, schema defaults to {}, and expires_after_ms is null
// when absent, so the question always holds all four keys.
std::unique_ptr<graph::GraphNode> await_input(const std::string& name, const json& config) {
    CommandConfig read(name, kAwaitInputType, config);
    std::string writes = read.text("writes");
    json question = {{"command", "await_input"},
                     {"prompt", read.value("prompt", nullptr)},
                     {"schema", read.object("schema")},
                     {"expires_after_ms", read.optional_count("expires_after_ms")}};
    read.finish();
    return std::make_unique<PausingNode>(name, std::move(writes), std::move(question), "");
}

// capability is read first, so a config missing both capability and writes reports capability.
// reads is optional; when it is set, the node adds that channel's value to the question as input
// when it pauses.
std::unique_ptr<graph::GraphNode> request_capability(const std::string& name, const json& config) {
    CommandConfig read(name, kRequestCapabilityType, config);
    json question = {{"command", "request_capability"},
                     {"capability", read.text("capability")},
                     {"arguments", read.value("arguments", json::object())},
                     {"schema", read.object("schema")}};
    std::string writes = read.text("writes");
    std::string reads = read.optional_text("reads");
    read.finish();
    return std::make_unique<PausingNode>(name, std::move(writes), std::move(question),
                                         std::move(reads));
}

// target_key is "graph" for call_graph and "reads" for run_definition. Both types accept an input
// list of channels, which is empty when absent.
std::unique_ptr<graph::GraphNode> child_run(const std::string& name, const json& config,
                                            const char* type, const char* target_key,
                                            std::shared_ptr<ChildRuns> children) {
    CommandConfig read(name, type, config);
    std::string target = read.text(target_key);
    std::string writes = read.text("writes");
    std::vector<std::string> input = read.texts("input");
    read.finish();
    return std::make_unique<ChildRunNode>(name, type, std::move(children), std::move(target),
                                          std::move(input), std::move(writes));
}

}  // namespace

// The pausing factories capture nothing; the child-run factories share one ChildRuns pointer,
// which may be null and then fails only when such a node executes. None of the four uses the
// NodeContext argument.
std::map<std::string, graph::NodeFactoryFunction> command_node_types(
    std::shared_ptr<ChildRuns> children) {
    return {
        {kAwaitInputType, [](const std::string& name, const json& config,
                             const graph::NodeContext&) { return await_input(name, config); }},
        {kRequestCapabilityType,
         [](const std::string& name, const json& config, const graph::NodeContext&) {
             return request_capability(name, config);
         }},
        {kCallGraphType,
         [children](const std::string& name, const json& config, const graph::NodeContext&) {
             return child_run(name, config, kCallGraphType, "graph", children);
         }},
        {kRunDefinitionType,
         [children](const std::string& name, const json& config, const graph::NodeContext&) {
             return child_run(name, config, kRunDefinitionType, "reads", children);
         }},
    };
}

}  // namespace brindlax::program
