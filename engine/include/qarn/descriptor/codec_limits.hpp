#pragma once

#include <cstdint>
#include <string_view>

#include "brindlax/json.hpp"
#include "qarn/descriptor/document_reader.hpp"

namespace qarn::descriptor {

// One set of codec bounds: how large and how deep each kind of wire or configuration
// document may be, and how many messages, parts and tools a request may carry.
struct CodecLimitSet {
    std::uint64_t chat_text_request_bytes = 0;
    std::uint64_t descriptor_bytes = 0;
    std::uint64_t descriptor_depth = 0;
    std::uint64_t image_decoded_bytes = 0;
    std::uint64_t json_bytes = 0;
    std::uint64_t json_depth = 0;
    std::uint64_t native_bytes = 0;
    std::uint64_t native_depth = 0;
    std::uint64_t native_members = 0;
    std::uint64_t policy_bytes = 0;
    std::uint64_t policy_depth = 0;
    std::uint64_t request_bytes = 0;
    std::uint64_t request_messages = 0;
    std::uint64_t request_parts = 0;
    std::uint64_t request_tools = 0;
};

// The codec limits of a descriptor policy. `admission` holds the ceilings the codecs accept at
// all; `resources` the bounds in force, never above the ceilings. Loaders bound their input
// by the `resources` values (a descriptor by descriptor_bytes and descriptor_depth).
struct CodecLimits {
    CodecLimitSet admission;
    CodecLimitSet resources;
};

// The built-in codec limits document, canonical JSON (760 characters).
std::string_view builtin_codec_defaults_json();

// builtin_codec_defaults_json(), read. Its policy_bytes and policy_depth resources bound every
// policy document, descriptor and runtime policies alike.
const CodecLimits& builtin_codec_limits();

// Reads a codec limits document: {"admission": {...}, "resources": {...}, "version": 1}, each
// set with all fifteen keys as positive integers, no resources value above its admission value.
CodecLimits read_codec_limits(const brindlax::json& document, const Where& where);

}  // namespace qarn::descriptor
