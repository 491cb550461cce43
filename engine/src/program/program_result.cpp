/*
 * Writes and reads program results and their pending inputs and effects as canonical JSON records.
 * ProgramResult::create refuses data with non-UTF-8 texts or JSON values that
 * require_canonical_text rejects. It defers the seal of result_body's record until id() or
 * serialize_canonical() first asks for it. ProgramResult::parse opens sealed text, rebuilds the
 * data through the readers here and stores the given text and id as the seal. Each writer has a
 * reader that takes the same keys through a FieldReader. Copies of a ProgramResult share one
 * State, and so one seal.
 */
#include "brindlax/program/program_result.hpp"

#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "brindlax/canonical_json.hpp"
#include "brindlax/utf8.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

// Record names written into each header; parse also requires kRecord when opening a result.
constexpr const char* kRecord = "brindlax.program.result";
constexpr const char* kPendingInputRecord = "brindlax.program.pending_input";
constexpr const char* kPendingEffectRecord = "brindlax.program.pending_effect";

// An absent value is written as JSON null, so the key is always present.
json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// Null reads back as absent; any other value must be an unsigned JSON integer, so a negative or
// fractional number is refused with an error naming the key.
std::optional<std::uint64_t> optional_number_from(detail::FieldReader& fields, const char* key) {
    const json& value = fields.value(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_unsigned()) {
        throw std::invalid_argument(fields.what() + "." + key +
                                    " must be an unsigned integer or null");
    }
    return value.get<std::uint64_t>();
}

// Pending records inside a result carry no record header: the result's seal covers them. An
// input and an effect share every field but the input's kind and the effect's id.
template <class Pending>
json pending_fields(const Pending& data) {
    // The six keys both pending kinds share; state is written as its text form.
    return {{"operation_id", data.operation_id},
            {"call_id", data.call_id},
            {"state", detail::to_text(data.state)},
            {"payload", data.payload},
            {"result_schema", data.result_schema},
            {"expires_at_unix_ms", optional_number(data.expires_at_unix_ms)}};
}

template <class Pending>
void read_pending_fields(detail::FieldReader& fields, Pending& data) {
    // Reads the same six keys as pending_fields writes; payload and result_schema are taken as any
    // JSON value.
    data.operation_id = fields.text("operation_id");
    data.call_id = fields.text("call_id");
    data.state = fields.enumerated<ProgramPendingState>("state");
    data.payload = fields.value("payload");
    data.result_schema = fields.value("result_schema");
    data.expires_at_unix_ms = optional_number_from(fields, "expires_at_unix_ms");
}

json pending_input_fields(const ProgramPendingInputData& data) {
    json fields = pending_fields(data);
    // Kind is the one key an input adds to the shared set.
    fields["kind"] = detail::to_text(data.kind);
    return fields;
}

// finish() comes only after kind, the single field beyond the shared set, has been read.
ProgramPendingInputData pending_input_from(detail::FieldReader fields) {
    ProgramPendingInputData data;
    read_pending_fields(fields, data);
    data.kind = fields.enumerated<ProgramPendingInputKind>("kind");
    fields.finish();
    return data;
}

json pending_effect_fields(const ProgramPendingEffectData& data) {
    json fields = pending_fields(data);
    // The effect id is the one key an effect adds to the shared set.
    fields["effect_id"] = data.effect_id;
    return fields;
}

ProgramPendingEffectData pending_effect_from(detail::FieldReader fields) {
    ProgramPendingEffectData data;
    read_pending_fields(fields, data);
    // finish() comes only after effect_id, the single field beyond the shared set, has been read.
    data.effect_id = fields.text("effect_id");
    fields.finish();
    return data;
}

json checkpoint_to_json(const CoreCheckpointIdentity& checkpoint) {
    return {{"core_name", checkpoint.core_name},
            {"core_generation_id", checkpoint.core_generation_id},
            {"core_thread_id", checkpoint.core_thread_id},
            {"checkpoint_id", checkpoint.checkpoint_id},
            {"checkpoint_schema_version", checkpoint.checkpoint_schema_version}};
}

CoreCheckpointIdentity checkpoint_from(detail::FieldReader fields) {
    // Braced initialization reads the fields left to right; the schema version must fit in 32
    // bits.
    CoreCheckpointIdentity checkpoint{fields.text("core_name"), fields.text("core_generation_id"),
                                      fields.text("core_thread_id"), fields.text("checkpoint_id"),
                                      fields.unsigned32("checkpoint_schema_version")};
    fields.finish();
    return checkpoint;
}

json interrupt_to_json(const ProgramInterrupt& interrupt) {
    // Each pending part is written as null when absent; an interrupt may carry both, one or
    // neither.
    return {{"core_node", interrupt.core_node},
            {"value", interrupt.value},
            {"pending_input", interrupt.pending_input
                                  ? pending_input_fields(interrupt.pending_input->data())
                                  : json(nullptr)},
            {"pending_effect", interrupt.pending_effect
                                   ? pending_effect_fields(interrupt.pending_effect->data())
                                   : json(nullptr)}};
}

ProgramInterrupt interrupt_from(detail::FieldReader fields) {
    ProgramInterrupt interrupt;
    interrupt.core_node = fields.text("core_node");
    interrupt.value = fields.value("value");
    // object_or_null decides whether a pending part is present; only then is it read as a nested
    // object.
    if (!fields.object_or_null("pending_input").is_null()) {
        interrupt.pending_input.emplace(pending_input_from(fields.nested("pending_input")));
    }
    if (!fields.object_or_null("pending_effect").is_null()) {
        interrupt.pending_effect.emplace(pending_effect_from(fields.nested("pending_effect")));
    }
    fields.finish();
    return interrupt;
}

json failure_to_json(const ProgramFailure& failure) {
    return {{"code", failure.code},
            {"message", failure.message},
            {"operation_id", failure.operation_id},
            {"core_node", failure.core_node},
            {"attempts", failure.attempts},
            {"witness", failure.witness}};
}

ProgramFailure failure_from(detail::FieldReader fields) {
    ProgramFailure failure;
    failure.code = fields.text("code");
    failure.message = fields.text("message");
    failure.operation_id = fields.text("operation_id");
    failure.core_node = fields.text("core_node");
    // Attempts must fit in 32 bits; witness is taken as any JSON value.
    failure.attempts = fields.unsigned32("attempts");
    failure.witness = fields.value("witness");
    fields.finish();
    return failure;
}

json count_to_json(const std::optional<qarn::Count>& count) {
    if (!count) return nullptr;
    // Every evidence other than Reported is written as "derived".
    return {{"value", count->value},
            {"evidence", count->evidence == qarn::Evidence::Reported ? "reported" : "derived"}};
}

std::optional<qarn::Count> count_from(const json& value, const std::string& what) {
    if (value.is_null()) return std::nullopt;
    detail::FieldReader fields(value, what);
    qarn::Count count;
    count.value = fields.unsigned64("value");
    const std::string& evidence = fields.text("evidence");
    // Only the two texts are accepted, so a round trip keeps Reported and turns every other
    // evidence into Derived.
    if (evidence != "reported" && evidence != "derived") {
        throw std::invalid_argument(what + ".evidence must be 'reported' or 'derived'");
    }
    count.evidence = evidence == "reported" ? qarn::Evidence::Reported : qarn::Evidence::Derived;
    fields.finish();
    return count;
}

json usage_report_to_json(const qarn::Usage& usage) {
    json report = json::object();
    // Each named counter is reached through its pointer to member and written as null when unset.
    // Extra counters, stage and quality follow; stage and quality are written as integers.
    for (const auto& [name, member] : qarn::kUsageCounters)
        report[name] = count_to_json(usage.*member);
    json extra = json::object();
    for (const auto& [name, count] : usage.extra) extra[name] = count_to_json(count);
    report["extra"] = std::move(extra);
    report["stage"] = static_cast<int>(usage.stage);
    report["quality"] = static_cast<int>(usage.quality);
    json conflicts = json::array();
    for (const auto& conflict : usage.conflicts) {
        conflicts.push_back({{"counter", conflict.counter}, {"detail", conflict.detail}});
    }
    report["conflicts"] = std::move(conflicts);
    return report;
}

qarn::Usage usage_report_from(detail::FieldReader fields) {
    qarn::Usage usage;
    for (const auto& [name, member] : qarn::kUsageCounters) {
        // A named counter may be null and then reads back as unset.
        usage.*member = count_from(fields.value(name), fields.what() + "." + name);
    }
    for (const auto& [name, count] : fields.object("extra").items()) {
        auto value = count_from(count, fields.what() + ".extra." + name);
        // Unlike the named counters, an extra counter must not be null, because the map holds only
        // present counts.
        if (!value) throw std::invalid_argument(fields.what() + ".extra." + name + " is null");
        usage.extra.emplace(name, *value);
    }
    const std::uint32_t stage = fields.unsigned32("stage");
    const std::uint32_t quality = fields.unsigned32("quality");
    // Accepts stage 0 to 2 and quality 0 to 1 before casting; stage 3 or quality 2 is refused.
    if (stage > 2 || quality > 1) {
        throw std::invalid_argument(fields.what() + " has an unknown stage or quality");
    }
    usage.stage = static_cast<qarn::UsageStage>(stage);
    usage.quality = static_cast<qarn::UsageQuality>(quality);
    for (const json& item : fields.array("conflicts")) {
        detail::FieldReader conflict(item, fields.what() + ".conflicts[]");
        usage.conflicts.push_back({conflict.text("counter"), conflict.text("detail")});
        conflict.finish();
    }
    fields.finish();
    return usage;
}

json authority_to_json(const UsageAccumulator::AuthoritySnapshot& authority) {
    return {{"charged", authority.charged},
            {"reserved", authority.reserved},
            {"provider_effects", authority.provider_effects},
            {"reports", usage_report_to_json(authority.reports)},
            {"has_report", authority.has_report}};
}

UsageAccumulator::AuthoritySnapshot authority_from(detail::FieldReader fields) {
    UsageAccumulator::AuthoritySnapshot authority;
    authority.charged = fields.unsigned64("charged");
    authority.reserved = fields.unsigned64("reserved");
    authority.provider_effects = fields.texts("provider_effects");
    authority.reports = usage_report_from(fields.nested("reports"));
    const json& has_report = fields.value("has_report");
    // has_report must be a JSON boolean; 0 or 1 is refused.
    if (!has_report.is_boolean()) {
        throw std::invalid_argument(fields.what() + ".has_report must be a boolean");
    }
    authority.has_report = has_report.get<bool>();
    fields.finish();
    return authority;
}

template <class Value, class Convert>
json optional_to_json(const std::optional<Value>& value, Convert convert) {
    // Writes null for an absent value; otherwise the value goes through the given writer.
    return value ? convert(*value) : json(nullptr);
}

json result_body(const ProgramResultData& data) {
    // The body carries every field but the id, which sealing adds under the "id" key.
    json body = detail::record_header(kRecord);
    body["status"] = detail::to_text(data.status);
    body["run_id"] = data.run_id;
    body["program_version_id"] = data.program_version_id;
    body["bundle_id"] = data.bundle_id;
    body["operation_id"] = data.operation_id;
    body["attempt"] = data.attempt;
    body["checkpoint"] = optional_to_json(data.checkpoint, checkpoint_to_json);
    body["interrupt"] = optional_to_json(data.interrupt, interrupt_to_json);
    body["provider_budget_authority"] =
        optional_to_json(data.provider_budget_authority, authority_to_json);
    body["output"] = data.output;
    body["usage"] = detail::usage_to_json(data.usage);
    body["remaining_budget"] = detail::budget_to_json(data.remaining_budget);
    body["execution_trace"] = data.execution_trace;
    body["failure"] = optional_to_json(data.failure, failure_to_json);
    return body;
}

void require_text(std::string_view text) {
    if (!is_valid_utf8(text)) throw std::invalid_argument("canonical JSON text must be UTF-8");
}

void require_texts(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) require_text(text);
}

// Refuses a result whose text could not be written, without writing it: only its texts and
// values may lack one (its status, counts and limits always have one).
void require_sealable(const ProgramResultData& data) {
    // Plain texts are checked directly. The output, the interrupt and the failure are checked as
    // whole JSON values, the last two only when present.
    require_texts({data.run_id, data.program_version_id, data.bundle_id, data.operation_id});
    for (const auto& entry : data.execution_trace) require_text(entry);
    if (const auto& checkpoint = data.checkpoint) {
        require_texts({checkpoint->core_name, checkpoint->core_generation_id,
                       checkpoint->core_thread_id, checkpoint->checkpoint_id});
    }
    if (const auto& authority = data.provider_budget_authority) {
        for (const auto& effect : authority->provider_effects) require_text(effect);
        // Extra counter names are checked because they become JSON keys in the written report.
        for (const auto& [name, count] : authority->reports.extra) require_text(name);
        for (const auto& conflict : authority->reports.conflicts) {
            require_texts({conflict.counter, conflict.detail});
        }
    }
    require_canonical_text(data.output);
    if (data.interrupt) require_canonical_text(interrupt_to_json(*data.interrupt));
    if (data.failure) require_canonical_text(failure_to_json(*data.failure));
}

ProgramResultData result_data_from(const json& record) {
    detail::FieldReader fields(record, "ProgramResult");
    // The header must carry "id", matching the key the seal writes.
    detail::read_header(fields, "id");
    ProgramResultData data;
    data.status = fields.enumerated<ProgramTerminalStatus>("status");
    data.run_id = fields.text("run_id");
    data.program_version_id = fields.text("program_version_id");
    data.bundle_id = fields.text("bundle_id");
    data.operation_id = fields.text("operation_id");
    data.attempt = fields.unsigned64("attempt");
    // Each optional part is read only when its key holds an object; null leaves it absent.
    if (!fields.object_or_null("checkpoint").is_null()) {
        data.checkpoint = checkpoint_from(fields.nested("checkpoint"));
    }
    if (!fields.object_or_null("interrupt").is_null()) {
        data.interrupt = interrupt_from(fields.nested("interrupt"));
    }
    if (!fields.object_or_null("provider_budget_authority").is_null()) {
        data.provider_budget_authority = authority_from(fields.nested("provider_budget_authority"));
    }
    data.output = fields.value("output");
    data.usage = detail::usage_from_json(fields.nested("usage"));
    data.remaining_budget = detail::budget_from_json(fields.nested("remaining_budget"));
    data.execution_trace = fields.texts("execution_trace");
    if (!fields.object_or_null("failure").is_null()) {
        data.failure = failure_from(fields.nested("failure"));
    }
    fields.finish();
    return data;
}

std::string pending_text(const char* record, json fields) {
    json text = detail::record_header(record);
    // The header is written first and the fields are merged over it, so a field sharing a header
    // key would replace that key.
    text.update(fields);
    return canonical_json_text(text);
}

}  // namespace

bool ProgramFailure::operator==(const ProgramFailure& other) const {
    // All six fields take part; witness is compared as a JSON value.
    return code == other.code && message == other.message && operation_id == other.operation_id &&
           core_node == other.core_node && attempts == other.attempts && witness == other.witness;
}

ProgramPendingInput::ProgramPendingInput(ProgramPendingInputData data)
    : data_(std::make_shared<const ProgramPendingInputData>(std::move(data))) {}

std::string ProgramPendingInput::serialize_canonical() const {
    // The text is rebuilt on each call; nothing is cached, unlike a result's seal.
    return pending_text(kPendingInputRecord, pending_input_fields(*data_));
}

ProgramPendingEffect::ProgramPendingEffect(ProgramPendingEffectData data)
    : data_(std::make_shared<const ProgramPendingEffectData>(std::move(data))) {}

std::string ProgramPendingEffect::serialize_canonical() const {
    // The text is rebuilt on each call; nothing is cached.
    return pending_text(kPendingEffectRecord, pending_effect_fields(*data_));
}

// A result is sealed when its id or its text is first asked for: most results are read and
// dropped, never kept as text. What could keep one from being sealed is refused when it is made.
struct ProgramResult::State {
    ProgramResultData data;
    // The flag makes the seal be computed exactly once, even when id() and serialize_canonical()
    // are first called from different threads.
    mutable std::once_flag sealed;
    // Holds the id in its seal member and the full text in its text member.
    mutable detail::SealedText seal;  // once sealed

    const detail::SealedText& sealed_text() const {
        // The first caller computes the seal; later callers wait for it and then return the same
        // one.
        std::call_once(sealed, [this] { seal = detail::sealed_text(result_body(data), "id"); });
        return seal;
    }
};

ProgramResult ProgramResult::create(ProgramResultData data) {
    // The checks run on the caller's data before it is moved into the shared state.
    require_sealable(data);
    auto state = std::make_shared<State>();
    state->data = std::move(data);
    return ProgramResult(std::move(state));
}

ProgramResult ProgramResult::parse(std::string_view text) {
    // open_sealed checks the record name and the "id" key before any field is read.
    const json record = detail::open_sealed(text, kRecord, "id", "ProgramResult");
    auto state = std::make_shared<State>();
    state->data = result_data_from(record);
    // Consuming the flag here means a parsed result returns the parsed id and the exact input
    // text, and is never sealed again.
    std::call_once(state->sealed, [&] {
        state->seal = {record["id"].get<std::string>(), std::string(text)};
    });
    return ProgramResult(std::move(state));
}

// The first call on a created result computes the seal.
const std::string& ProgramResult::id() const { return state_->sealed_text().seal; }
ProgramTerminalStatus ProgramResult::status() const { return state_->data.status; }
const std::string& ProgramResult::run_id() const { return state_->data.run_id; }
const std::string& ProgramResult::program_version_id() const {
    return state_->data.program_version_id;
}
const std::string& ProgramResult::bundle_id() const { return state_->data.bundle_id; }
const std::string& ProgramResult::operation_id() const { return state_->data.operation_id; }
std::uint64_t ProgramResult::attempt() const { return state_->data.attempt; }
// The optional parts, usage and trace are returned as copies; the text fields, output and budget
// authority are returned as references into the shared state.
std::optional<CoreCheckpointIdentity> ProgramResult::checkpoint() const {
    return state_->data.checkpoint;
}
std::optional<ProgramInterrupt> ProgramResult::interrupt() const { return state_->data.interrupt; }
const std::optional<UsageAccumulator::AuthoritySnapshot>& ProgramResult::provider_budget_authority()
    const {
    return state_->data.provider_budget_authority;
}
const json& ProgramResult::output() const { return state_->data.output; }
ProgramUsage ProgramResult::usage() const { return state_->data.usage; }
RunBudget ProgramResult::remaining_budget() const { return state_->data.remaining_budget; }
std::vector<std::string> ProgramResult::execution_trace() const {
    return state_->data.execution_trace;
}
std::optional<ProgramFailure> ProgramResult::failure() const { return state_->data.failure; }
const ProgramResultData& ProgramResult::data() const { return state_->data; }
// Returns the sealed text, sealing on first use just as id() does.
std::string ProgramResult::serialize_canonical() const { return state_->sealed_text().text; }

}  // namespace brindlax::program
