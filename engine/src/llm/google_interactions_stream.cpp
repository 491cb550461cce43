// A streamed reply of the interactions family: "interaction.start", then per output
// "content.start", its deltas and "content.stop", and "interaction.complete" with the finished
// interaction and its usage; status updates pass by on the way, and an "error" event ends the
// stream. A "[DONE]" after the completion is taken as the end it is.
//
// Events, in order: Begin and MessageBegin at "interaction.start"; a RawWire per event; a part
// per output (text, a thought with its summary text and its signature on the signature channel,
// a function call opened by its first delta, which brings its id, name and arguments); at
// "interaction.complete" UsageUpdate, the message seal (its wire output the outputs rebuilt from
// their deltas), Stop, ResponseEnvelope and Commit.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

class GoogleInteractionsStream : public StreamDecoder {
  public:
    explicit GoogleInteractionsStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view event_type, std::string_view data,
                  const EventSink& sink) override {
        if (data == "[DONE]") return;
        if (done_) throw MalformedReply("The event stream went on after interaction.complete");
        const auto event =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = event->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        std::string type = text_member(root, "event_type");
        if (type.empty()) type = std::string(event_type);
        throw_if_google_error(root);
        const Value no_interaction = Value::object();
        const Value* found = object_member(root, "interaction");
        const Value& interaction = found ? *found : no_interaction;
        if (type == "interaction.start") {
            if (begun_) throw MalformedReply("The event stream started its interaction twice");
            sink(qarn::Begin{text_member(interaction, "id")});
        } else if (!begun_) {
            throw MalformedReply("The event stream did not open with interaction.start");
        }
        sink(qarn::RawWire{type, event});
        if (type == "interaction.start") {
            begun_ = true;
            message_.begin(sink, text_member(interaction, "id"),
                           qarn::NativeContext::Family::GoogleInteractions,
                           text_member(interaction, "model"));
        } else if (type == "content.start") {
            open_output(root, sink);
        } else if (type == "content.delta") {
            extend_output(root, sink);
        } else if (type == "content.stop") {
            if (const auto part = output(root).part) message_.seal(sink, *part);
        } else if (type == "interaction.complete") {
            finish(root, sink);
        }
    }

    bool complete() const override { return done_; }

  private:
    struct Output {
        std::string type;
        std::optional<qarn::LocalId> part;  // a function call's opens with its first delta
        Value wire;                         // the output as a collected reply carries it
    };

    void open_output(const Value& root, const EventSink& sink) {
        const Value* content = object_member(root, "content");
        Output& opened = outputs_[index_of(root)];
        opened.type = content ? text_member(*content, "type") : std::string();
        opened.wire = content ? *content : Value::object();
        if (opened.type == "function_call") return;
        qarn::PartHeader header;
        qarn::PartKind kind = qarn::PartKind::Opaque;
        if (opened.type == "text") {
            kind = qarn::PartKind::Text;
        } else if (opened.type == "thought") {
            kind = qarn::PartKind::Thought;
        } else {
            header.wire_type = opened.type;
            if (content) header.wire_metadata = shared_document(*content);
        }
        opened.part = message_.open(sink, kind, std::move(header));
        if (kind == qarn::PartKind::Text && content) {
            message_.extend(sink, *opened.part, text_view(*content, "text"));
        }
    }

    Output& output(const Value& root) {
        const auto found = outputs_.find(index_of(root));
        if (found == outputs_.end()) {
            throw MalformedReply("The stream referred to an output it never started");
        }
        return found->second;
    }

    void extend_output(const Value& root, const EventSink& sink) {
        Output& open = output(root);
        const Value* delta = object_member(root, "delta");
        if (!delta) throw MalformedReply("content.delta carries no delta");
        const std::string type = text_member(*delta, "type");
        add_to_wire_output(open.wire, type, *delta);
        if (type == "function_call") return add_call(open, *delta, sink);
        if (!open.part) throw MalformedReply("The stream sent text for a function call");
        if (type == "text") {
            message_.extend(sink, *open.part, text_view(*delta, "text"));
        } else if (type == "thought_summary") {
            const Value* content = object_member(*delta, "content");
            if (content) message_.extend(sink, *open.part, text_view(*content, "text"));
        } else if (type == "thought_signature") {
            message_.extend(sink, *open.part, text_view(*delta, "signature"),
                            qarn::DeltaChannel::Signature);
        }
    }

    // Text extends the output's text, a summary its last summary entry of the same type, a
    // signature its signature; a function call's delta brings its members whole.
    static void add_to_wire_output(Value& wire, const std::string& type, const Value& delta) {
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
                summary.push_back(content);
            }
        } else if (type == "thought_signature" && delta.contains("signature")) {
            append(wire["signature"], delta["signature"]);
        } else if (type == "function_call") {
            for (const auto& [name, value] : delta.items()) wire[name] = value;
        }
    }

    Value wire_outputs() const {
        Value outputs = Value::array();
        for (const auto& [index, output] : outputs_) outputs.push_back(output.wire);
        return outputs;
    }

    // A function call's delta brings it whole: its id, its name and its arguments.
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
            const std::string text = arguments->dump();
            message_.extend(sink, *open.part, text);
        }
    }

    void finish(const Value& root, const EventSink& sink) {
        const Value* interaction = object_member(root, "interaction");
        if (!interaction) throw MalformedReply("interaction.complete carries no interaction");
        throw_if_google_interactions_error(*interaction);
        if (const Value* usage = object_member(*interaction, "usage")) {
            sink(qarn::UsageUpdate{google_interactions_usage(*usage)});
        }
        message_.seal_all(sink, shared_document(wire_outputs()));
        sink(qarn::Stop{stop_reason(context_.family, google_interactions_stop_text(*interaction))});
        Value envelope = *interaction;
        envelope.erase("outputs");
        sink(qarn::ResponseEnvelope{shared_document(std::move(envelope))});
        sink(qarn::Commit{"interaction.complete"});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    StreamMessage message_;
    std::map<std::int64_t, Output> outputs_;
};

}  // namespace

std::unique_ptr<StreamDecoder> GoogleInteractionsCodec::stream_decoder(
    const DecodeContext& context) const {
    return std::make_unique<GoogleInteractionsStream>(context);
}

}  // namespace brindlax::llm
