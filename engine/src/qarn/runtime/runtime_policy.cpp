/*
 * Reads a runtime policy from two JSON documents, one of runtime defaults and one of error
 * classification, each applied over a copy of the built-in policy. Both documents are parsed under
 * the bounds of descriptor policies and must carry version 1. Only members present in a document
 * change the copy, and nested objects are read the same way. The built-in policy is a process-wide
 * static that is never destroyed. load_runtime_policy hands the whole reading to
 * descriptor::load_or_failure.
 */
#include "qarn/runtime/runtime_policy.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include "qarn/descriptor/codec_limits.hpp"
#include "qarn/descriptor/document_reader.hpp"

namespace qarn::configuration {
namespace {

using brindlax::json;
using descriptor::ObjectReader;
using descriptor::Where;

using qarn::ErrorKind;
using qarn::RetryClass;

// The order of a table's pairs sets the order in which read_named lists the accepted names when a
// name is refused.
template <typename Enum>
using NameTable = std::initializer_list<std::pair<std::string_view, Enum>>;

const NameTable<ErrorKind> kErrorKinds{
    {"InvalidConfig", ErrorKind::InvalidConfig},
    {"InvalidRequest", ErrorKind::InvalidRequest},
    {"Unsupported", ErrorKind::Unsupported},
    {"Transport", ErrorKind::Transport},
    {"ProtocolCorrupt", ErrorKind::ProtocolCorrupt},
    {"Truncated", ErrorKind::Truncated},
    {"RemoteFailure", ErrorKind::RemoteFailure},
    {"Cancelled", ErrorKind::Cancelled},
    {"DeadlineExceeded", ErrorKind::DeadlineExceeded},
    {"ResourceLimit", ErrorKind::ResourceLimit},
    {"Misuse", ErrorKind::Misuse},
    {"ReplayIneligible", ErrorKind::ReplayIneligible},
    {"Authentication", ErrorKind::Authentication},
    {"Permission", ErrorKind::Permission},
    {"NotFound", ErrorKind::NotFound},
    {"RateLimited", ErrorKind::RateLimited},
    {"QuotaExhausted", ErrorKind::QuotaExhausted},
    {"LimitUnknown", ErrorKind::LimitUnknown},
    {"Overloaded", ErrorKind::Overloaded},
};
const NameTable<RetryClass> kRetryClasses{
    {"Never", RetryClass::Never},
    {"Transient", RetryClass::Transient},
    {"AfterReset", RetryClass::AfterReset},
    {"Unknown", RetryClass::Unknown},
};
const NameTable<transport::HttpVersion> kHttpVersions{
    {"Auto", transport::HttpVersion::Auto},
    {"Http1_1", transport::HttpVersion::Http1_1},
    {"Http2PriorKnowledge", transport::HttpVersion::Http2PriorKnowledge},
    {"Http3Preferred", transport::HttpVersion::Http3Preferred},
    {"Http3Only", transport::HttpVersion::Http3Only},
};

// The enum value `where` names, refusing any name not in `names`.
template <typename Enum>
Enum read_named(const json& value, const Where& where, NameTable<Enum> names) {
    // The known names are gathered while the table is scanned, so a match returns early. When
    // nothing matches, the message lists every name, for example "Never, Transient, AfterReset,
    // Unknown".
    const auto name = descriptor::read_string(value, where);
    std::string known;
    for (const auto& [candidate, member] : names) {
        if (name == candidate) {
            return member;
        }
        known += (known.empty() ? "" : ", ") + std::string(candidate);
    }
    where.fail(where.path + " must be one of: " + known);
}

ErrorClassification builtin_error_classification() {
    ErrorClassification errors;
    errors.statuses = {
        {400, {ErrorKind::InvalidRequest, RetryClass::Never}},
        {401, {ErrorKind::Authentication, RetryClass::Never}},
        {402, {ErrorKind::QuotaExhausted, RetryClass::Never}},
        {403, {ErrorKind::Permission, RetryClass::Never}},
        {404, {ErrorKind::NotFound, RetryClass::Never}},
        {408, {ErrorKind::DeadlineExceeded, RetryClass::Transient}},
        {413, {ErrorKind::ResourceLimit, RetryClass::Never}},
        {422, {ErrorKind::InvalidRequest, RetryClass::Never}},
        {429, {ErrorKind::RateLimited, RetryClass::AfterReset}},
        {500, {ErrorKind::RemoteFailure, RetryClass::Transient}},
        {502, {ErrorKind::RemoteFailure, RetryClass::Transient}},
        {503, {ErrorKind::Overloaded, RetryClass::Transient}},
        {504, {ErrorKind::DeadlineExceeded, RetryClass::Transient}},
        {529, {ErrorKind::Overloaded, RetryClass::Transient}},
    };
    errors.client_default = {ErrorKind::InvalidRequest, RetryClass::Never};
    errors.server_default = {ErrorKind::RemoteFailure, RetryClass::Transient};
    return errors;
}

// Reads an optional member into `target`, leaving it unchanged when absent.
template <typename T, typename Read>
void update(ObjectReader& reader, std::string_view key, T& target, Read read) {
    // The reader receives the member's own location, so its failures name the full path of the
    // member.
    if (const json* value = reader.optional(key)) {
        target = read(*value, reader.where(key));
    }
}

// Zero is refused, so every limit and count read through this is at least 1.
std::uint64_t read_positive(const json& value, const Where& where) {
    const auto number = descriptor::read_unsigned(value, where);
    if (number == 0) {
        where.fail(where.path + " must be at least 1");
    }
    return number;
}

// The value is read unsigned, then capped at the int64 maximum so the cast cannot wrap: 2^63 is
// refused, 2^63 - 1 passes. Zero is allowed.
std::int64_t read_signed_count(const json& value, const Where& where) {
    const auto number = descriptor::read_unsigned(value, where);
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        where.fail(where.path + " is too large");
    }
    return static_cast<std::int64_t>(number);
}

// The value must be positive and fit in 32 bits, so 4294967296 is refused.
std::uint32_t read_thread_count(const json& value, const Where& where) {
    const auto number = read_positive(value, where);
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        where.fail(where.path + " is too large");
    }
    return static_cast<std::uint32_t>(number);
}

// Zero is accepted here. Only default_timeout_ms refuses it, through its own check.
std::chrono::milliseconds read_milliseconds(const json& value, const Where& where) {
    return std::chrono::milliseconds(read_signed_count(value, where));
}

// Zero and any positive rate are accepted. Only negative values fail.
double read_rate(const json& value, const Where& where) {
    const double rate = descriptor::read_number(value, where);
    if (rate < 0) {
        where.fail(where.path + " must not be negative");
    }
    return rate;
}

transport::HttpVersion read_http_version(const json& value, const Where& where) {
    return read_named(value, where, kHttpVersions);
}

void update_transport(ObjectReader reader, transport::TransportOptions& options) {
    update(reader, "io_threads", options.io_threads, read_thread_count);
    update(reader, "max_host_connections", options.max_host_connections, read_signed_count);
    update(reader, "max_head_bytes", options.max_head_bytes, read_positive);
    update(reader, "resolver_threads", options.resolver_threads, read_thread_count);
    // The value is given in seconds and stored as a seconds duration, with the same range as other
    // signed counts.
    if (const json* value = reader.optional("dns_ttl_seconds")) {
        options.dns_ttl =
            std::chrono::seconds(read_signed_count(*value, reader.where("dns_ttl_seconds")));
    }
    reader.finish();
}

void update_semantic(ObjectReader reader, SemanticLimits& limits) {
    update(reader, "max_parts", limits.max_parts, read_positive);
    update(reader, "max_content_bytes", limits.max_content_bytes, read_positive);
    update(reader, "max_tool_bytes", limits.max_tool_bytes, read_positive);
    update(reader, "max_json_depth", limits.max_json_depth, read_positive);
    reader.finish();
}

void update_sse(ObjectReader reader, transport::SseLimits& limits) {
    update(reader, "max_line_bytes", limits.max_line_bytes, read_positive);
    update(reader, "max_event_bytes", limits.max_event_bytes, read_positive);
    update(reader, "max_total_bytes", limits.max_total_bytes, read_positive);
    reader.finish();
    // The order is checked after finish, on the merged values. Setting only max_line_bytes above
    // the current max_event_bytes therefore fails even though the document names no event limit.
    if (limits.max_line_bytes > limits.max_event_bytes ||
        limits.max_event_bytes > limits.max_total_bytes) {
        reader.where().fail(reader.where().path +
                            " must keep max_line_bytes <= max_event_bytes <= max_total_bytes");
    }
}

void update_limits(ObjectReader reader, runtime::Limits& limits) {
    update(reader, "max_operations", limits.max_operations, read_positive);
    update(reader, "queued_body_chunks", limits.queued_body_chunks, read_positive);
    update(reader, "queued_body_bytes", limits.queued_body_bytes, read_positive);
    update(reader, "max_response_bytes", limits.max_response_bytes, read_positive);
    update(reader, "max_error_bytes", limits.max_error_bytes, read_positive);
    // An absent sub-object keeps every one of its built-in limits.
    if (reader.optional("semantic") != nullptr) {
        update_semantic(reader.object("semantic"), limits.semantic);
    }
    if (reader.optional("sse") != nullptr) {
        update_sse(reader.object("sse"), limits.sse);
    }
    reader.finish();
}

void check_version(ObjectReader& reader) {
    // version is required, and any value other than 1 fails.
    if (descriptor::read_unsigned(reader.required("version"), reader.where("version")) != 1) {
        reader.where("version").fail(reader.where("version").path + " must be 1");
    }
}

void update_defaults(const json& document, const Where& where, RuntimeDefaults& defaults) {
    ObjectReader reader(document, where);
    check_version(reader);
    update(reader, "workers", defaults.workers, read_positive);
    if (const json* value = reader.optional("default_timeout_ms")) {
        const auto timeout = read_milliseconds(*value, reader.where("default_timeout_ms"));
        if (timeout.count() == 0) {
            // A zero timeout is refused here, while a zero slow callback threshold is allowed.
            reader.where("default_timeout_ms")
                .fail("runtime.default_timeout_ms must be at least 1");
        }
        defaults.default_timeout = timeout;
    }
    update(reader, "slow_callback_threshold_ms", defaults.slow_callback_threshold,
           read_milliseconds);
    // Any unsigned value, including zero, is accepted for retry_tokens.
    update(reader, "retry_tokens", defaults.retry_tokens, descriptor::read_unsigned);
    update(reader, "retry_tokens_per_second", defaults.retry_tokens_per_second, read_rate);
    update(reader, "http_version", defaults.http_version, read_http_version);
    if (reader.optional("transport") != nullptr) {
        update_transport(reader.object("transport"), defaults.transport);
    }
    if (reader.optional("limits") != nullptr) {
        update_limits(reader.object("limits"), defaults.limits);
    }
    reader.finish();
}

ErrorClass read_error_class(const json& value, const Where& where) {
    ObjectReader reader(value, where);
    ErrorClass error_class{
        read_named(reader.required("kind"), reader.where("kind"), kErrorKinds),
        read_named(reader.required("retry"), reader.where("retry"), kRetryClasses)};
    reader.finish();
    return error_class;
}

int read_status(const std::string& key, const Where& where) {
    // The key must be exactly three ASCII digits, or status stays 0 and fails the range check.
    // This refuses "4xx", "0404" and " 429" and keeps stoi from ever seeing text it could throw
    // on. "429" gives 429, and "600" is out of range.
    const bool three_digits = key.size() == 3 && std::all_of(key.begin(), key.end(), [](char c) {
                                  return c >= '0' && c <= '9';
                              });
    const int status = three_digits ? std::stoi(key) : 0;
    if (status < 400 || status > 599) {
        where.fail(where.path + " must be an HTTP error status from 400 to 599");
    }
    return status;
}

void update_errors(const json& document, const Where& where, ErrorClassification& errors) {
    ObjectReader reader(document, where);
    check_version(reader);
    if (const json* statuses = reader.optional("statuses")) {
        const Where statuses_where = reader.where("statuses");
        for (const auto& [key, value] :
             descriptor::expect_object(*statuses, statuses_where).items()) {
            const Where at = statuses_where.member(key);
            // Assigning into the map replaces the built-in class of the same status or adds a new
            // one. Statuses the document does not name keep their built-in classes.
            errors.statuses[read_status(key, at)] = read_error_class(value, at);
        }
    }
    // Each default is replaced only when present, and must name both a kind and a retry class.
    update(reader, "client_default", errors.client_default, read_error_class);
    update(reader, "server_default", errors.server_default, read_error_class);
    reader.finish();
}

// Runtime documents are configuration like descriptor policies, and bounded the same way.
descriptor::JsonBounds runtime_document_bounds() {
    const auto& resources = descriptor::builtin_codec_limits().resources;
    return {resources.policy_bytes, resources.policy_depth};
}

// The runtime document is applied first and the error document second. A failure in either leaves
// the function by exception, so no partly read policy is returned.
std::shared_ptr<const RuntimePolicy> read_runtime_policy(std::string_view runtime_json,
                                                         std::string_view error_json) {
    const Where runtime_where{"invalid_runtime_policy", "runtime"};
    const Where errors_where{"invalid_runtime_policy", "errors"};
    const auto bounds = runtime_document_bounds();
    // Copying the built-in policy leaves the shared built-in instance unchanged.
    auto policy = std::make_shared<RuntimePolicy>(*builtin_runtime_policy());
    update_defaults(descriptor::parse_document(runtime_json, bounds, runtime_where), runtime_where,
                    policy->defaults);
    update_errors(descriptor::parse_document(error_json, bounds, errors_where), errors_where,
                  policy->errors);
    return policy;
}

}  // namespace

std::shared_ptr<const RuntimePolicy> builtin_runtime_policy() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* policy =
        new std::shared_ptr<const RuntimePolicy>(std::make_shared<const RuntimePolicy>(
            RuntimePolicy{RuntimeDefaults{}, builtin_error_classification()}));
    // Each call returns another owner of the same policy, created once. Function-local static
    // initialization makes the first call thread-safe.
    return *policy;
}

descriptor::Loaded<std::shared_ptr<const RuntimePolicy>> load_runtime_policy(
    std::string_view runtime_json, std::string_view error_json) {
    return descriptor::load_or_failure(
        [&] { return read_runtime_policy(runtime_json, error_json); });
}

}  // namespace qarn::configuration
