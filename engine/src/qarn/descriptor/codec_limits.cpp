/*
 * Reads and checks the JSON that sets the codec's size and depth limits. The limits come as two
 * sets, admission and resources, which share one list of fields. kLimitFields pairs each member
 * name with a pointer to the CodecLimitSet member it fills, and both the reading loop and the
 * cross-check walk that table. read_codec_limits requires version 1, reads both sets, and then
 * refuses any resources value above its admission counterpart; builtin_codec_limits runs it once
 * over the built-in defaults.
 */
#include "qarn/descriptor/codec_limits.hpp"

#include <array>
#include <utility>

namespace qarn::descriptor {
namespace {

using brindlax::json;
using LimitField = std::pair<const char*, std::uint64_t CodecLimitSet::*>;

// Only members listed here are read or compared, and the count in the type must match the number
// of entries.
constexpr std::array<LimitField, 15> kLimitFields{{
    {"chat_text_request_bytes", &CodecLimitSet::chat_text_request_bytes},
    {"descriptor_bytes", &CodecLimitSet::descriptor_bytes},
    {"descriptor_depth", &CodecLimitSet::descriptor_depth},
    {"image_decoded_bytes", &CodecLimitSet::image_decoded_bytes},
    {"json_bytes", &CodecLimitSet::json_bytes},
    {"json_depth", &CodecLimitSet::json_depth},
    {"native_bytes", &CodecLimitSet::native_bytes},
    {"native_depth", &CodecLimitSet::native_depth},
    {"native_members", &CodecLimitSet::native_members},
    {"policy_bytes", &CodecLimitSet::policy_bytes},
    {"policy_depth", &CodecLimitSet::policy_depth},
    {"request_bytes", &CodecLimitSet::request_bytes},
    {"request_messages", &CodecLimitSet::request_messages},
    {"request_parts", &CodecLimitSet::request_parts},
    {"request_tools", &CodecLimitSet::request_tools},
}};

CodecLimitSet read_limit_set(ObjectReader reader) {
    CodecLimitSet limits;
    for (const auto& [name, field] : kLimitFields) {
        // Each field is required and must be a non-negative integer; zero is then refused, so
        // every limit is at least 1.
        limits.*field = reader.unsigned_integer(name);
        if (limits.*field == 0) {
            reader.where(name).fail(reader.where(name).path + " must be at least 1");
        }
    }
    // Refuses any member of the set that the table does not name.
    reader.finish();
    return limits;
}

}  // namespace

CodecLimits read_codec_limits(const json& document, const Where& where) {
    ObjectReader reader(document, where);
    if (reader.unsigned_integer("version") != 1) {
        reader.where("version").fail(where.path + ".version must be 1");
    }
    CodecLimits limits{read_limit_set(reader.object("admission")),
                       read_limit_set(reader.object("resources"))};
    reader.finish();
    for (const auto& [name, field] : kLimitFields) {
        // Example: a resources.json_depth of 64 against an admission.json_depth of 32 fails and
        // names both values; equal values pass.
        if (limits.resources.*field > limits.admission.*field) {
            const auto at = where.member("resources").member(name);
            at.fail(at.path + " (" + std::to_string(limits.resources.*field) +
                    ") exceeds admission." + name + " (" + std::to_string(limits.admission.*field) +
                    ")");
        }
    }
    return limits;
}

const CodecLimits& builtin_codec_limits() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* limits = [] {
        // The built-in text is capped at 4096 bytes and 4 nesting levels. A failure throws
        // LoadError out of this call, and because the static is then left unset, the next call
        // parses again.
        const Where where{"invalid_policy", "codec_defaults"};
        return new CodecLimits(read_codec_limits(
            parse_document(builtin_codec_defaults_json(), {4096, 4}, where), where));
    }();
    return *limits;
}

}  // namespace qarn::descriptor
