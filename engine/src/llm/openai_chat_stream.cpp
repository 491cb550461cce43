// A streamed reply of the chat completions family: "chat.completion.chunk" events, each with a
// delta of the one choice asked for, then a chunk with the usage (stream_options.include_usage)
// and the "[DONE]" sentinel.
//
// Events, in order: Begin with the first chunk; each chunk's RawWire; MessageBegin with the
// first delta; a part per kind of content as it first appears (reasoning, text, refusal, then
// one per tool call), with its deltas; at the finish reason every part's seal, the message seal
// and Stop; UsageUpdate with the usage chunk; at "[DONE]" the ResponseEnvelope and Commit.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "kept_wire.hpp"
#include "openai_chat_codec.hpp"
#include "qarn/native_context.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

class OpenAiChatStream : public StreamDecoder {
  public:
    explicit OpenAiChatStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view, std::string_view data, const EventSink& sink) override {
        if (done_) throw MalformedReply("The event stream went on after [DONE]");
        if (data == "[DONE]") return finish(sink);
        // Shared with the RawWire event; the deltas are views into it.
        const auto chunk =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = chunk->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        throw_if_openai_chat_error(root);
        if (!begun_) {
            sink(qarn::Begin{text_member(root, "id")});
            begun_ = true;
        }
        sink(qarn::RawWire{text_member(root, "object"), chunk});
        keep_envelope(root);
        if (const Value* choices = array_member(root, "choices")) {
            for (const auto& choice : *choices) {
                if (choice.is_object() && index_of(choice) == 0) on_choice(root, choice, sink);
            }
        }
        if (const Value* usage = object_member(root, "usage")) {
            sink(qarn::UsageUpdate{openai_chat_usage(*usage)});
        }
    }

    bool complete() const override { return done_; }
    std::uint64_t kept_bytes() const override { return kept_.bytes(); }

  private:
    struct WireCall {
        KeptObject call;
        KeptObject function;
    };

    void keep_envelope(const Value& chunk) {
        for (const auto& [name, value] : chunk.items()) {
            if (name != "choices") kept_.set(envelope_, name, value);
        }
    }

    void on_choice(const Value& chunk, const Value& choice, const EventSink& sink) {
        if (const Value* delta = object_member(choice, "delta")) on_delta(chunk, *delta, sink);
        const auto finish_reason = choice.find("finish_reason");
        if (finish_reason != choice.end() && finish_reason->is_string() && !message_.sealed()) {
            message_.seal_all(sink, shared_document(wire_message()));
            sink(qarn::Stop{stop_reason(context_.family, finish_reason->get<std::string>())});
        }
    }

    void on_delta(const Value& chunk, const Value& delta, const EventSink& sink) {
        if (!message_.sealed()) begin_message(chunk, sink);
        add_to_wire_message(delta);
        extend(chunk, reasoning_, qarn::PartKind::Reasoning, {}, text_view(delta, "reasoning"),
               sink);
        extend(chunk, text_, qarn::PartKind::Text, {}, text_view(delta, "content"), sink);
        extend(chunk, refusal_, qarn::PartKind::Refusal, {}, text_view(delta, "refusal"), sink);
        const Value* calls = array_member(delta, "tool_calls");
        if (!calls) return;
        for (const auto& call : *calls) {
            if (!call.is_object()) throw MalformedReply("A streamed tool call is not an object");
            const Value* function = object_member(call, "function");
            const Value no_function = Value::object();
            const Value& fields = function ? *function : no_function;
            auto& part = tool_calls_[index_of(call)];
            qarn::PartHeader header;
            if (!part) {
                header.wire_id = text_member(call, "id");
                header.name = text_member(fields, "name");
                header.wire_type = call.contains("type") ? text_member(call, "type") : "function";
            }
            extend(chunk, part, qarn::PartKind::ToolCall, std::move(header),
                   text_view(fields, "arguments"), sink, /*open_empty=*/true);
        }
    }

    // Opens `part` on its first content (a tool call opens even before its arguments arrive),
    // then hands on the content as a delta.
    void extend(const Value& chunk, std::optional<qarn::LocalId>& part, qarn::PartKind kind,
                qarn::PartHeader header, std::string_view bytes, const EventSink& sink,
                bool open_empty = false) {
        if (!part && (bytes.empty() && !open_empty)) return;
        if (message_.sealed()) {
            // The usage chunk that follows the finish reason may carry an empty delta: no content.
            if (part && bytes.empty()) return;
            throw MalformedReply("The stream sent content after its finish reason");
        }
        begin_message(chunk, sink);
        if (!part) part = message_.open(sink, kind, std::move(header));
        message_.extend(sink, *part, bytes);
    }

    // The deltas add up to the message a collected reply carries: its texts joined, each tool
    // call's arguments joined by the call's index, every other member as it first came.
    void add_to_wire_message(const Value& delta) {
        for (const auto& [name, value] : delta.items()) {
            if (name == "tool_calls" && value.is_array()) {
                for (const auto& call : value) {
                    if (call.is_object()) add_to_wire_call(wire_calls_[index_of(call)], call);
                }
            } else if (name == "content" || name == "refusal" || name == "reasoning") {
                append_text(wire_message_, name, value);
            } else {
                keep_first(wire_message_, name, value);
            }
        }
    }

    // A call's function is kept apart from the call's other members, in its place among them.
    void add_to_wire_call(WireCall& wire, const Value& call) {
        for (const auto& [name, value] : call.items()) {
            if (name == "index") continue;
            if (name == "function" && value.is_object()) {
                if (!wire.call.contains(name)) wire.call[name] = Value::object();
                for (const auto& [field, part] : value.items()) {
                    if (field == "arguments") {
                        append_text(wire.function, field, part);
                    } else {
                        keep_first(wire.function, field, part);
                    }
                }
            } else {
                keep_first(wire.call, name, value);
            }
        }
    }

    // Text runs on, as its part's deltas count it; a piece that is no text is kept as it first
    // came.
    void append_text(KeptObject& owner, const std::string& name, const Value& piece) {
        if (!piece.is_string()) return keep_first(owner, name, piece);
        Value& target = owner[name];
        if (!target.is_string()) target = "";
        target.get_ref<std::string&>() += piece.get_ref<const std::string&>();
    }

    void keep_first(KeptObject& owner, const std::string& name, const Value& value) {
        if (!owner.contains(name) || owner[name].is_null()) kept_.set(owner, name, value);
    }

    Value wire_message() const {
        Value message = wire_message_.value();
        if (!wire_message_.contains("role")) message["role"] = "assistant";
        if (!wire_calls_.empty()) {
            Value calls = Value::array();
            for (const auto& [index, wire] : wire_calls_) {
                Value call = wire.call.value();
                if (!wire.function.value().empty()) call["function"] = wire.function.value();
                calls.push_back(std::move(call));
            }
            message["tool_calls"] = std::move(calls);
        }
        return message;
    }

    void begin_message(const Value& chunk, const EventSink& sink) {
        message_.begin(sink, text_member(chunk, "id"), qarn::NativeContext::Family::OpenAiChat,
                       text_member(chunk, "model"));
    }

    void finish(const EventSink& sink) {
        if (!begun_) throw MalformedReply("The event stream ended before any response");
        if (!message_.sealed()) {  // no finish reason came: the provider did not say why it stopped
            message_.seal_all(sink, shared_document(wire_message()));
            sink(qarn::Stop{qarn::StopReason{}});
        }
        sink(qarn::ResponseEnvelope{shared_document(envelope_.value())});
        sink(qarn::Commit{"[DONE]"});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    StreamMessage message_;
    std::optional<qarn::LocalId> reasoning_;
    std::optional<qarn::LocalId> text_;
    std::optional<qarn::LocalId> refusal_;
    std::map<std::int64_t, std::optional<qarn::LocalId>> tool_calls_;
    KeptObject wire_message_;
    std::map<std::int64_t, WireCall> wire_calls_;
    KeptObject envelope_;
    KeptWire kept_;
};

}  // namespace

std::unique_ptr<StreamDecoder> OpenAiChatCodec::stream_decoder(const DecodeContext& context) const {
    return std::make_unique<OpenAiChatStream>(context);
}

}  // namespace brindlax::llm
