// A streamed reply of the messages family: "message_start", then per content block
// "content_block_start", its deltas and "content_block_stop", then "message_delta" with the
// stop reason and the output usage, and "message_stop". "ping" events keep the connection
// alive; an "error" event ends the stream.
//
// Events, in order: Begin, MessageBegin and UsageUpdate (Partial at most) at "message_start"; a
// RawWire per event; a part per content block, opened, extended and sealed as the wire does
// (text, thinking with its signature on the signature channel, tool input JSON); UsageUpdate at
// "message_delta"; at "message_stop" the message seal (its wire output the content blocks as a
// collected reply carries them), Stop, ResponseEnvelope and Commit.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "anthropic_messages_codec.hpp"
#include "codec_support.hpp"
#include "kept_wire.hpp"
#include "stream_message.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

class AnthropicMessagesStream : public StreamDecoder {
  public:
    explicit AnthropicMessagesStream(const DecodeContext& context) : context_(context) {}

    void on_event(std::string_view event_type, std::string_view data,
                  const EventSink& sink) override {
        if (done_) throw MalformedReply("The event stream went on after message_stop");
        const auto event =
            std::make_shared<const qarn::json::Document>(parse_reply_json(data, context_.limits));
        const Value& root = event->root();
        if (!root.is_object()) throw MalformedReply("A stream event is not a JSON object");
        std::string type = text_member(root, "type");
        if (type.empty()) type = std::string(event_type);
        throw_if_anthropic_messages_error(root);
        const Value* message = object_member(root, "message");
        if (type == "message_start") {
            if (begun_) throw MalformedReply("The event stream started its message twice");
            if (!message) throw MalformedReply("message_start carries no message");
            sink(qarn::Begin{text_member(*message, "id")});
        } else if (!begun_) {
            throw MalformedReply("The event stream did not open with message_start");
        }
        sink(qarn::RawWire{type, event});
        if (type == "message_start") {
            start(*message, sink);
        } else if (type == "content_block_start") {
            open_block(root, sink);
        } else if (type == "content_block_delta") {
            extend_block(root, sink);
        } else if (type == "content_block_stop") {
            close_block(root, sink);
        } else if (type == "message_delta") {
            update(root, sink);
        } else if (type == "message_stop") {
            finish(sink);
        }
    }

    bool complete() const override { return done_; }
    std::uint64_t kept_bytes() const override { return kept_.bytes(); }

  private:
    struct Block {
        qarn::LocalId part;
        bool tool_input = false;  // its deltas are tool input JSON
        bool has_bytes = false;
        Value wire;              // the block as a collected reply would carry it
        std::string input_json;  // a tool block's input so far
    };

    void start(const Value& message, const EventSink& sink) {
        begun_ = true;
        Value envelope = message;
        envelope.erase("content");
        kept_.keep(envelope_, std::move(envelope));
        message_.begin(sink, text_member(message, "id"),
                       qarn::NativeContext::Family::AnthropicMessages,
                       text_member(message, "model"));
        // Its output count is a placeholder: the real counts come with message_delta.
        if (const Value* usage = object_member(message, "usage")) {
            usage_ = KeptObject(*usage);
            sink(qarn::UsageUpdate{provisional_usage(anthropic_messages_usage(*usage))});
        }
    }

    void open_block(const Value& root, const EventSink& sink) {
        const Value* block = object_member(root, "content_block");
        if (!block) throw MalformedReply("content_block_start carries no block");
        const std::string type = text_member(*block, "type");
        qarn::PartHeader header;
        qarn::PartKind kind = qarn::PartKind::Opaque;
        std::string_view initial;
        std::string server_result;
        Block opened;
        if (type == "text") {
            kind = qarn::PartKind::Text;
            initial = text_view(*block, "text");
        } else if (type == "thinking") {
            kind = qarn::PartKind::Thinking;
            initial = text_view(*block, "thinking");
        } else if (type == "redacted_thinking") {
            kind = qarn::PartKind::RedactedThinking;
            initial = text_view(*block, "data");
        } else if (type == "tool_use" || type == "server_tool_use") {
            kind = qarn::PartKind::ToolCall;
            header.wire_id = text_member(*block, "id");
            header.name = text_member(*block, "name");
            header.tool_kind = type == "tool_use" ? qarn::ToolCallKind::ClientExecuted
                                                  : qarn::ToolCallKind::ServerExecuted;
            opened.tool_input = true;
        } else if (is_anthropic_server_tool_result(type)) {
            kind = qarn::PartKind::ServerToolResult;
            header.wire_id = text_member(*block, "tool_use_id");
            if (block->contains("content")) server_result = (*block)["content"].dump();
            initial = server_result;
        } else {
            header.wire_metadata = shared_document(*block);
        }
        header.wire_type = type;
        opened.wire = *block;
        opened.part = message_.open(sink, kind, std::move(header));
        opened.has_bytes = !initial.empty();
        message_.extend(sink, opened.part, initial);
        kept_.count_beside_part(opened.wire, message_.bytes(opened.part));
        blocks_[index_of(root)] = std::move(opened);
    }

    Block& block(const Value& root) {
        const auto found = blocks_.find(index_of(root));
        if (found == blocks_.end()) {
            throw MalformedReply("The stream referred to a content block it never started");
        }
        return found->second;
    }

    void extend_block(const Value& root, const EventSink& sink) {
        Block& open = block(root);
        const Value* delta = object_member(root, "delta");
        if (!delta) throw MalformedReply("content_block_delta carries no delta");
        const std::string type = text_member(*delta, "type");
        std::string_view bytes;
        auto channel = qarn::DeltaChannel::Content;
        if (type == "text_delta") {
            bytes = text_view(*delta, "text");
        } else if (type == "input_json_delta") {
            bytes = text_view(*delta, "partial_json");
        } else if (type == "thinking_delta") {
            bytes = text_view(*delta, "thinking");
        } else if (type == "signature_delta") {
            bytes = text_view(*delta, "signature");
            channel = qarn::DeltaChannel::Signature;
        }
        if (channel == qarn::DeltaChannel::Content)
            open.has_bytes = open.has_bytes || !bytes.empty();
        message_.extend(sink, open.part, bytes, channel);
        add_to_wire_block(open, type, *delta, bytes);
    }

    // Deltas extend the text member they name; citations add to the block's list.
    void add_to_wire_block(Block& open, const std::string& type, const Value& delta,
                           std::string_view bytes) {
        const char* member = type == "text_delta"        ? "text"
                             : type == "thinking_delta"  ? "thinking"
                             : type == "signature_delta" ? "signature"
                                                         : nullptr;
        if (member) {
            Value& text = open.wire[member];
            if (!text.is_string()) text = "";
            text.get_ref<std::string&>().append(bytes);
        } else if (type == "input_json_delta") {
            open.input_json.append(bytes);
        } else if (type == "citations_delta" && delta.contains("citation")) {
            Value& citations = open.wire["citations"];
            if (!citations.is_array()) citations = Value::array();
            kept_.push(citations, delta["citation"]);
        }
    }

    // A tool called without input streams no JSON at all: its input is the empty object.
    void close_block(const Value& root, const EventSink& sink) {
        Block& open = block(root);
        if (open.tool_input && !open.has_bytes) {
            open.has_bytes = true;
            message_.extend(sink, open.part, "{}");
        }
        if (open.tool_input) open.wire["input"] = tool_input(open.input_json);
        message_.seal(sink, open.part);
    }

    // A tool block's input as an object; input that is none goes back as the empty object,
    // as the typed part of an invalid call does.
    Value tool_input(const std::string& text) const {
        try {
            Value input =
                qarn::json::parse(text.empty() ? "{}" : text,
                                  {context_.limits.max_tool_bytes, context_.limits.max_json_depth})
                    .root();
            if (input.is_object()) return input;
        } catch (const qarn::json::ParseError&) {
        }
        return Value::object();
    }

    Value wire_content() const {
        Value content = Value::array();
        for (const auto& [index, block] : blocks_) content.push_back(block.wire);
        return content;
    }

    void update(const Value& root, const EventSink& sink) {
        if (const Value* delta = object_member(root, "delta")) {
            for (const auto& [name, value] : delta->items()) kept_.set(envelope_, name, value);
        }
        if (const Value* usage = object_member(root, "usage")) {
            for (const auto& [name, value] : usage->items()) {
                if (!value.is_null()) kept_.set(usage_, name, value);
            }
            kept_.set(envelope_, "usage", usage_.value());
            sink(qarn::UsageUpdate{anthropic_messages_usage(usage_.value())});
        }
    }

    void finish(const EventSink& sink) {
        message_.seal_all(sink, shared_document(wire_content()));
        sink(qarn::Stop{anthropic_messages_stop(context_.family, envelope_.value())});
        sink(qarn::ResponseEnvelope{shared_document(envelope_.value())});
        sink(qarn::Commit{"message_stop"});
        done_ = true;
    }

    const DecodeContext& context_;
    bool begun_ = false;
    bool done_ = false;
    StreamMessage message_;
    std::map<std::int64_t, Block> blocks_;
    KeptObject usage_;
    KeptObject envelope_;
    KeptWire kept_;
};

}  // namespace

std::unique_ptr<StreamDecoder> AnthropicMessagesCodec::stream_decoder(
    const DecodeContext& context) const {
    return std::make_unique<AnthropicMessagesStream>(context);
}

}  // namespace brindlax::llm
