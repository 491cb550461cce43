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
#include "openai_chat_codec.hpp"
#include "qarn/native_context.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

constexpr qarn::LocalId kMessage{1};

// The "index" of a choice or a streamed tool call; 0 when it has none.
std::int64_t index_of(const Value& object) {
    const auto found = object.find("index");
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string text_member(const Value& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A string member as a view into the chunk, which outlives the events made from it.
std::string_view text_view(const Value& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

class OpenAiChatStream : public StreamDecoder {
  public:
    explicit OpenAiChatStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view, std::string_view data, const EventSink& sink) override {
        if (done_) throw MalformedReply("The event stream went on after [DONE]");
        if (data == "[DONE]") return finish(sink);
        // Shared with the RawWire event; the deltas are views into it.
        const auto chunk =
            std::make_shared<const qarn::json::Document>(parse_openai_chat_json(data, context_));
        const Value& root = chunk->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        throw_if_openai_chat_error(root);
        if (!begun_) {
            sink(qarn::Begin{text_member(root, "id")});
            begun_ = true;
        }
        sink(qarn::RawWire{text_member(root, "object"), chunk});
        keep_envelope(root);
        const auto choices = root.find("choices");
        if (choices != root.end() && choices->is_array()) {
            for (const auto& choice : *choices) {
                if (choice.is_object() && index_of(choice) == 0) on_choice(root, choice, sink);
            }
        }
        const auto usage = root.find("usage");
        if (usage != root.end() && usage->is_object()) {
            sink(qarn::UsageUpdate{openai_chat_usage(*usage)});
        }
    }

    bool complete() const override { return done_; }

  private:
    struct OpenPart {
        qarn::LocalId id;
        bool sealed = false;
    };

    void keep_envelope(const Value& chunk) {
        for (const auto& [name, value] : chunk.items()) {
            if (name != "choices") envelope_[name] = value;
        }
    }

    void on_choice(const Value& chunk, const Value& choice, const EventSink& sink) {
        const auto delta = choice.find("delta");
        if (delta != choice.end() && delta->is_object()) on_delta(chunk, *delta, sink);
        const auto finish_reason = choice.find("finish_reason");
        if (finish_reason != choice.end() && finish_reason->is_string()) {
            seal_message(sink);
            sink(qarn::Stop{stop_reason(context_.family, finish_reason->get<std::string>())});
        }
    }

    void on_delta(const Value& chunk, const Value& delta, const EventSink& sink) {
        if (!message_sealed_) begin_message(chunk, sink);
        extend(chunk, reasoning_, qarn::PartKind::Reasoning, {}, text_view(delta, "reasoning"),
               sink);
        extend(chunk, text_, qarn::PartKind::Text, {}, text_view(delta, "content"), sink);
        extend(chunk, refusal_, qarn::PartKind::Refusal, {}, text_view(delta, "refusal"), sink);
        const auto calls = delta.find("tool_calls");
        if (calls == delta.end() || !calls->is_array()) return;
        for (const auto& call : *calls) {
            if (!call.is_object()) throw MalformedReply("A streamed tool call is not an object");
            const auto function = call.find("function");
            const Value no_function = Value::object();
            const Value& fields =
                function != call.end() && function->is_object() ? *function : no_function;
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
    void extend(const Value& chunk, std::optional<OpenPart>& part, qarn::PartKind kind,
                qarn::PartHeader header, std::string_view bytes, const EventSink& sink,
                bool open_empty = false) {
        if (!part && (bytes.empty() && !open_empty)) return;
        if (message_sealed_)
            throw MalformedReply("The stream sent content after its finish reason");
        begin_message(chunk, sink);
        if (!part) {
            part = OpenPart{{next_id_++}};
            sink(qarn::PartBegin{kMessage, part->id, kind, std::move(header), order_++});
            opened_.push_back(&*part);
        }
        if (!bytes.empty()) {
            sink(qarn::PartDelta{part->id, kind, bytes, qarn::DeltaChannel::Content});
        }
    }

    void begin_message(const Value& chunk, const EventSink& sink) {
        if (message_begun_) return;
        message_begun_ = true;
        auto context = std::make_shared<qarn::NativeContext>();
        context->family = qarn::NativeContext::Family::OpenAiChat;
        context->model = text_member(chunk, "model");
        const std::string id = text_member(chunk, "id");
        sink(qarn::MessageBegin{kMessage, id.empty() ? std::nullopt : std::optional(id),
                                qarn::Role::Assistant, std::move(context)});
    }

    void seal_message(const EventSink& sink) {
        if (message_sealed_) return;
        message_sealed_ = true;
        for (OpenPart* part : opened_) {
            sink(qarn::PartSeal{part->id, std::nullopt, nullptr});
            part->sealed = true;
        }
        if (message_begun_) sink(qarn::MessageSeal{kMessage, nullptr});
    }

    void finish(const EventSink& sink) {
        if (!begun_) throw MalformedReply("The event stream ended before any response");
        if (!message_sealed_) {  // no finish reason came: the provider did not say why it stopped
            seal_message(sink);
            sink(qarn::Stop{qarn::StopReason{}});
        }
        sink(qarn::ResponseEnvelope{shared_document(envelope_)});
        sink(qarn::Commit{"[DONE]"});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool message_begun_ = false;
    bool message_sealed_ = false;
    bool done_ = false;
    std::uint32_t next_id_ = kMessage.value + 1;
    std::uint64_t order_ = 0;
    std::optional<OpenPart> reasoning_;
    std::optional<OpenPart> text_;
    std::optional<OpenPart> refusal_;
    std::map<std::int64_t, std::optional<OpenPart>> tool_calls_;
    std::vector<OpenPart*> opened_;  // in the order the parts opened
    Value envelope_ = Value::object();
};

}  // namespace

std::unique_ptr<StreamDecoder> OpenAiChatCodec::stream_decoder(const DecodeContext& context) const {
    return std::make_unique<OpenAiChatStream>(context);
}

}  // namespace brindlax::llm
