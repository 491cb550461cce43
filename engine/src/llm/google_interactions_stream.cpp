// A streamed reply of the interactions family, in either of its forms. The step-oriented one:
// "interaction.created", then per step "step.start", its deltas and "step.stop", then
// "interaction.completed" with the finished interaction and a "done" event ("[DONE]"). The older
// one, which services still send: "interaction.start", per output "content.start", its deltas
// and "content.stop", then "interaction.complete". Status updates pass by on the way, and an
// "error" event ends the stream.
//
// Events, in order: Begin and MessageBegin at the first event; a RawWire per event; a part per
// output. A step that is model output holds an output per content, its text running on in one
// part while the deltas continue it; every other step is one output: a thought (its summary
// text, its signature on the signature channel), a function call (its id and name when it
// starts, its arguments as they arrive) or any other step, kept Opaque. In the older form a
// function call opens with its first delta, which brings its id, name and arguments whole. At
// the completion UsageUpdate, the message seal (its wire output the outputs as a collected reply
// lists them, rebuilt from the deltas), Stop, ResponseEnvelope and Commit. A completion that
// carries its outputs when the stream sent none gives them all at once.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec_support.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"
#include "kept_wire.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// The interaction an event carries: its "interaction" member, or the event itself, which some
// services send with the interaction's members alongside its type.
const Value& interaction_of(const Value& event) {
    const Value* interaction = object_member(event, "interaction");
    return interaction ? *interaction : event;
}

class GoogleInteractionsStream : public StreamDecoder {
  public:
    explicit GoogleInteractionsStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view event_type, std::string_view data,
                  const EventSink& sink) override {
        if (data == "[DONE]") return;
        if (done_) throw MalformedReply("The event stream went on after the interaction ended");
        const auto event =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = event->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        std::string type = text_member(root, "event_type");
        if (type.empty()) type = std::string(event_type);
        throw_if_google_error(root);
        const bool opening = type == "interaction.created" || type == "interaction.start";
        if (opening == begun_) {
            throw MalformedReply(begun_ ? "The event stream started its interaction twice"
                                        : "The event stream did not open with "
                                          "interaction.created or interaction.start");
        }
        if (opening) sink(qarn::Begin{text_member(interaction_of(root), "id")});
        sink(qarn::RawWire{type, event});
        on_typed_event(type, root, sink);
    }

    bool complete() const override { return done_; }
    std::uint64_t kept_bytes() const override { return kept_.bytes(); }

  private:
    // One output, as a collected reply lists it, and its part.
    struct Output {
        std::string type;
        std::optional<qarn::LocalId> part;  // an older-form function call opens at its first delta
        KeptObject wire;
        bool has_arguments = false;  // a function call's part holds its arguments
        std::string arguments;       // a function call's arguments as they streamed
    };
    // A step and its outputs; in the older form, one output.
    struct Step {
        std::string type;
        std::vector<Output> outputs;
    };

    void on_typed_event(const std::string& type, const Value& root, const EventSink& sink) {
        if (type == "interaction.created" || type == "interaction.start") {
            begin(interaction_of(root), sink);
        } else if (type == "step.start") {
            start_step(root, sink);
        } else if (type == "step.delta") {
            extend_step(step(root), delta_of(root), sink);
        } else if (type == "content.start") {
            Step& started = steps_[index_of(root)];
            const Value* content = object_member(root, "content");
            started.outputs.push_back(open_output(content ? *content : Value::object(), sink));
        } else if (type == "content.delta") {
            extend_output(last_output(step(root)), delta_of(root), sink);
        } else if (type == "step.stop" || type == "content.stop") {
            for (Output& output : step(root).outputs) seal_output(output, sink);
            if (const Value* usage = object_member(root, "usage")) {
                sink(qarn::UsageUpdate{provisional_usage(google_interactions_usage(*usage))});
            }
        } else if (type == "interaction.completed" || type == "interaction.complete") {
            finish(type, interaction_of(root), sink);
        }
    }

    void begin(const Value& interaction, const EventSink& sink) {
        begun_ = true;
        message_.begin(sink, text_member(interaction, "id"),
                       qarn::NativeContext::Family::GoogleInteractions,
                       text_member(interaction, "model"));
    }

    void start_step(const Value& root, const EventSink& sink) {
        const Value* wire = object_member(root, "step");
        if (!wire) throw MalformedReply("step.start carries no step");
        Step& started = steps_[index_of(root)];
        started.type = text_member(*wire, "type");
        if (started.type != "model_output") {
            started.outputs.push_back(open_output(*wire, sink));
            return;
        }
        kept_.count(*wire);  // its contents open parts; an empty one opens none
        if (const Value* contents = array_member(*wire, "content")) {
            for (const auto& content : *contents) {
                started.outputs.push_back(open_output(content, sink));
            }
        }
    }

    // Opens an output with what its start already carries, and keeps that beside its part.
    Output open_output(const Value& content, const EventSink& sink) {
        const std::uint64_t handed_on = message_.bytes();
        Output opened = open_part_of(content, sink);
        kept_.count_beside_part(content, message_.bytes() - handed_on);
        return opened;
    }

    Output open_part_of(const Value& content, const EventSink& sink) {
        Output opened{text_member(content, "type"), std::nullopt, KeptObject(content)};
        qarn::PartHeader header;
        if (opened.type == "function_call") {
            if (text_view(content, "name").empty()) return opened;  // its first delta names it
            header.wire_id = text_member(content, "id");
            header.name = text_member(content, "name");
            header.wire_type = "function_call";
            opened.part = message_.open(sink, qarn::PartKind::ToolCall, std::move(header));
        } else if (opened.type == "text") {
            opened.part = message_.open(sink, qarn::PartKind::Text, std::move(header));
            message_.extend(sink, *opened.part, text_view(content, "text"));
        } else if (opened.type == "thought") {
            opened.part = message_.open(sink, qarn::PartKind::Thought, std::move(header));
            if (const Value* summary = array_member(content, "summary")) {
                for (const auto& entry : *summary) {
                    message_.extend(sink, *opened.part, text_view(entry, "text"));
                }
            }
            message_.extend(sink, *opened.part, text_view(content, "signature"),
                            qarn::DeltaChannel::Signature);
        } else {
            header.wire_type = opened.type;
            header.wire_metadata = shared_document(content);
            opened.part = message_.open(sink, qarn::PartKind::Opaque, std::move(header));
        }
        return opened;
    }

    Step& step(const Value& root) {
        const auto found = steps_.find(index_of(root));
        if (found == steps_.end()) {
            throw MalformedReply("The stream referred to a step it never started");
        }
        return found->second;
    }

    static Output& last_output(Step& owner) {
        if (owner.outputs.empty()) throw MalformedReply("The stream sent a delta for no output");
        return owner.outputs.back();
    }

    static const Value& delta_of(const Value& root) {
        const Value* delta = object_member(root, "delta");
        if (!delta) throw MalformedReply("A delta event carries no delta");
        return *delta;
    }

    // Text of a model output step runs on in its last content while that is text, else opens a
    // content of its own; its other deltas are not kept. The deltas of every other step go to
    // its one output.
    void extend_step(Step& owner, const Value& delta, const EventSink& sink) {
        if (owner.type != "model_output") return extend_output(last_output(owner), delta, sink);
        if (text_member(delta, "type") != "text") return;
        if (owner.outputs.empty() || owner.outputs.back().type != "text") {
            owner.outputs.push_back(open_output(Value{{"type", "text"}}, sink));
        }
        extend_output(owner.outputs.back(), delta, sink);
    }

    void extend_output(Output& open, const Value& delta, const EventSink& sink) {
        const std::string type = text_member(delta, "type");
        add_to_wire_output(open.wire, type, delta);
        if (type == "function_call") return add_call(open, delta, sink);
        if (!open.part) {
            throw MalformedReply("The stream sent a delta for an unnamed function call");
        }
        if (type == "arguments_delta") {
            if (open.type != "function_call") {
                throw MalformedReply("The stream sent arguments for no function call");
            }
            open.has_arguments = true;
            open.arguments += text_view(delta, "arguments");
            message_.extend(sink, *open.part, text_view(delta, "arguments"));
        } else if (type == "text") {
            message_.extend(sink, *open.part, text_view(delta, "text"));
        } else if (type == "thought_summary") {
            const Value* content = object_member(delta, "content");
            if (content) message_.extend(sink, *open.part, text_view(*content, "text"));
        } else if (type == "thought_signature") {
            message_.extend(sink, *open.part, text_view(delta, "signature"),
                            qarn::DeltaChannel::Signature);
        }
    }

    // Text extends the output's text, a summary its last summary entry of the same type, a
    // signature its signature; an older-form function call's delta brings its members whole.
    void add_to_wire_output(KeptObject& wire, const std::string& type, const Value& delta) {
        const auto append = [](Value& target, const Value& piece) {
            if (!target.is_string()) target = "";
            if (piece.is_string())
                target.get_ref<std::string&>() += piece.get_ref<const std::string&>();
        };
        if (type == "text" && delta.contains("text")) {
            append(wire["text"], delta["text"]);
        } else if (type == "thought_summary" && delta.contains("content")) {
            const Value& content = delta["content"];
            Value& summary = wire["summary"];
            if (!summary.is_array()) summary = Value::array();
            const bool joins = !summary.empty() && summary.back().is_object() &&
                               content.is_object() &&
                               summary.back().value("type", "") == content.value("type", "") &&
                               content.contains("text");
            if (joins) {
                append(summary.back()["text"], content["text"]);
            } else {
                kept_.push(summary, content);
            }
        } else if (type == "thought_signature" && delta.contains("signature")) {
            append(wire["signature"], delta["signature"]);
        } else if (type == "function_call") {
            for (const auto& [name, value] : delta.items()) kept_.set(wire, name, value);
        }
    }

    // An older-form function call's delta brings it whole: its id, its name and its arguments.
    void add_call(Output& open, const Value& delta, const EventSink& sink) {
        if (!open.part) {
            qarn::PartHeader header;
            header.wire_id = text_member(delta, "id");
            header.name = text_member(delta, "name");
            header.wire_type = "function_call";
            open.part = message_.open(sink, qarn::PartKind::ToolCall, std::move(header));
        }
        const auto arguments = delta.find("arguments");
        if (arguments != delta.end()) {
            open.has_arguments = true;
            message_.extend(sink, *open.part, arguments->dump());
        }
    }

    // A function call whose arguments did not stream has those its start carried, or none.
    void seal_output(Output& output, const EventSink& sink) {
        if (!output.part) return;
        if (output.type == "function_call" && !output.has_arguments) {
            Value& arguments = output.wire["arguments"];
            if (arguments.is_null()) arguments = Value::object();
            message_.extend(sink, *output.part, arguments.dump());
            output.has_arguments = true;
        } else if (output.type == "function_call" && !output.arguments.empty()) {
            output.wire["arguments"] = parsed_or_text(output.arguments);
        }
        message_.seal(sink, *output.part);
    }

    // Streamed arguments as a collected reply carries them: an object, unless they are no JSON.
    Value parsed_or_text(const std::string& text) const {
        try {
            return qarn::json::parse(text, {text.size(), context_.limits.max_json_depth}).root();
        } catch (const qarn::json::ParseError&) {
            return text;
        }
    }

    Value wire_outputs() const {
        Value outputs = Value::array();
        for (const auto& [index, step] : steps_) {
            for (const auto& output : step.outputs) outputs.push_back(output.wire.value());
        }
        return outputs;
    }

    // The outputs of a completion that carries them, when the stream sent none of its own.
    void add_whole_outputs(const Value& interaction, const EventSink& sink) {
        const std::optional<Value> outputs = google_interactions_outputs(interaction);
        if (!outputs) return;
        Step& whole = steps_[0];
        for (const auto& output : *outputs) whole.outputs.push_back(open_output(output, sink));
        for (Output& output : whole.outputs) seal_output(output, sink);
    }

    void finish(const std::string& type, const Value& interaction, const EventSink& sink) {
        throw_if_google_interactions_error(interaction);
        if (steps_.empty()) add_whole_outputs(interaction, sink);
        if (const Value* usage = object_member(interaction, "usage")) {
            sink(qarn::UsageUpdate{google_interactions_usage(*usage)});
        }
        message_.seal_all(sink, shared_document(wire_outputs()));
        sink(qarn::Stop{stop_reason(context_.family, google_interactions_stop_text(interaction))});
        Value envelope = interaction;
        for (const char* name : {"outputs", "steps", "event_type"}) envelope.erase(name);
        sink(qarn::ResponseEnvelope{shared_document(std::move(envelope))});
        sink(qarn::Commit{type});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    StreamMessage message_;
    std::map<std::int64_t, Step> steps_;
    KeptWire kept_;
};

}  // namespace

std::unique_ptr<StreamDecoder> GoogleInteractionsCodec::stream_decoder(
    const DecodeContext& context) const {
    return std::make_unique<GoogleInteractionsStream>(context);
}

}  // namespace brindlax::llm
