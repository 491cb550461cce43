// What a loaded descriptor and runtime policy hold beyond the fields Python can read: the
// headers sent with every request, where the API key goes, and the policy-derived options.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "qarn/descriptor/loader.hpp"
#include "qarn/runtime/options.hpp"

namespace {

using namespace qarn::descriptor;

// Loads source with the built-in policy; on a LoadFailure it adds a non-fatal failure giving code
// and message and returns a default descriptor, so the test's later checks fail rather than the
// call throwing.
ValidatedDescriptor load_ok(const std::string& source, const HeaderOverrides& overrides = {},
                            const DeploymentHeaderEnvironment& environment = {}) {
    auto loaded = load_with_deployment_headers(source, overrides, environment, builtin_policy());
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        ADD_FAILURE() << failure->code << ": " << failure->message;
        return {};
    }
    return std::get<ValidatedDescriptor>(std::move(loaded));
}

// A minimal descriptor for family; extra is spliced in after base_url, so it must start with a
// comma, as the api_key and headers arguments below do.
std::string source_for(const std::string& family, const std::string& extra = "") {
    return R"({"version":1,"id":"d","revision":1,"family":")" + family +
           R"(","base_url":"https://api.example.com")" + extra + "}";
}

// Flattens headers to name/value pairs in their stored order, so a comparison checks both the
// merged values and their sorting.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Header>& headers) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& header : headers) {
        result.emplace_back(header.name, header.value);
    }
    return result;
}

TEST(DescriptorLoader, PlacesTheApiKeyWhereTheFamilyExpectsIt) {
    // With no api_key in the source, header and scheme come from the family: authorization with
    // Bearer, x-api-key, or x-goog-api-key with no scheme.
    EXPECT_EQ(load_ok(source_for("openai.chat")).api_key.header, "authorization");
    EXPECT_EQ(load_ok(source_for("openai.chat")).api_key.scheme, "Bearer");
    EXPECT_EQ(load_ok(source_for("anthropic.messages")).api_key.header, "x-api-key");
    EXPECT_EQ(load_ok(source_for("google.interactions")).api_key.header, "x-goog-api-key");
    EXPECT_EQ(load_ok(source_for("google.interactions")).api_key.scheme, "");

    // A named header replaces the family's and is lower-cased ("Api-Key" becomes "api-key"); with
    // no scheme given, none is kept.
    const auto chosen = load_ok(source_for("openai.chat", R"(,"api_key":{"header":"Api-Key"})"));
    EXPECT_EQ(chosen.api_key.header, "api-key");
    EXPECT_EQ(chosen.api_key.scheme, "");
}

TEST(DescriptorLoader, MergesHeadersInLowerCaseSortedByName) {
    // The override "x-trace" replaces the descriptor's "X-Trace" despite the case difference, and
    // "X-New" is kept though its value is empty.
    const auto descriptor = load_ok(
        source_for("openai.chat", R"(,"headers":{"X-Trace":"1","OpenAI-Organization":"org-1"})"),
        {{"x-trace", "2"}, {"X-New", ""}});
    // Every name lower-cased and sorted, with the override's value winning for x-trace.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"openai-organization", "org-1"}, {"x-new", ""}, {"x-trace", "2"}};
    EXPECT_EQ(pairs(descriptor.headers), expected);
    EXPECT_EQ(descriptor.policy, builtin_policy());
}

TEST(DescriptorLoader, AddsTheDefaultApiVersionAndDeploymentHeaders) {
    DeploymentHeaderEnvironment environment;
    environment.anthropic_beta = "files-1";
    environment.anthropic_workspace_id = "wrk-7";
    // Values from the deployment environment join the family's default anthropic-version header,
    // all sorted by name.
    const auto descriptor = load_ok(source_for("anthropic.messages"), {}, environment);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"anthropic-beta", "files-1"},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-workspace-id", "wrk-7"}};
    EXPECT_EQ(pairs(descriptor.headers), expected);
    // openai.chat adds no default headers when the source names none.
    EXPECT_TRUE(load_ok(source_for("openai.chat")).headers.empty());
}

TEST(DescriptorLoader, FailureCarriesCodeLocationAndOffset) {
    // The 15-character source ends in a stray "]"; the failure reports its code, location and
    // offset.
    const auto loaded = load("{\"version\": 1,]", builtin_policy());
    const auto& failure = std::get<LoadFailure>(loaded);
    EXPECT_EQ(failure.code, "malformed_json");
    EXPECT_EQ(failure.location, "descriptor");
    EXPECT_EQ(failure.offset, 15);

    // The second override's value holds a newline, and the failure names it by zero-based index.
    const auto header = load_with_environment_headers(
        source_for("openai.chat"), {{"X-A", "1"}, {"X-B", "a\nb"}}, builtin_policy());
    EXPECT_EQ(std::get<LoadFailure>(header).location, "overrides[1]");
}

TEST(RuntimePolicy, DocumentsOverrideOnlyTheMembersTheyName) {
    auto loaded = qarn::configuration::load_runtime_policy(
        R"({"version":1,"workers":6,"http_version":"Http1_1","transport":{"dns_ttl_seconds":5},
            "limits":{"semantic":{"max_parts":9}}})",
        R"({"version":1,"statuses":{"429":{"kind":"Overloaded","retry":"Transient"}}})");
    const auto policy = std::get<std::shared_ptr<const qarn::configuration::RuntimePolicy>>(loaded);
    const auto builtin = qarn::configuration::builtin_runtime_policy();

    // Members the policy document names take its values: six workers, HTTP/1.1, a five-second DNS
    // TTL, max_parts 9.
    EXPECT_EQ(policy->defaults.workers, 6u);
    EXPECT_EQ(policy->defaults.http_version, qarn::transport::HttpVersion::Http1_1);
    EXPECT_EQ(policy->defaults.transport.dns_ttl.count(), 5);
    // Members it leaves out keep the built-in values, among them io_threads and default_timeout
    // next to their overridden siblings.
    EXPECT_EQ(policy->defaults.transport.io_threads, builtin->defaults.transport.io_threads);
    EXPECT_EQ(policy->defaults.limits.semantic.max_parts, 9u);
    EXPECT_EQ(policy->defaults.limits.semantic.max_json_depth, 64u);
    EXPECT_EQ(policy->defaults.default_timeout, builtin->defaults.default_timeout);
    EXPECT_EQ(policy->errors.statuses.at(429).kind, qarn::ErrorKind::Overloaded);
    // The errors document replaces only status 429; 401 keeps its built-in kind and the Never
    // retry class.
    EXPECT_EQ(policy->errors.statuses.at(401).kind, qarn::ErrorKind::Authentication);
    EXPECT_EQ(policy->errors.statuses.at(401).retry, qarn::RetryClass::Never);
}

TEST(RuntimeOptions, StartFromThePolicyDefaults) {
    auto loaded = qarn::configuration::load_runtime_policy(
        R"({"version":1,"workers":3,"retry_tokens":4,"slow_callback_threshold_ms":7})",
        R"({"version":1})");
    // Options take workers, retry tokens and the slow-callback threshold from the policy defaults,
    // start with an empty api_key, and refuse a null policy.
    const qarn::runtime::Options options(
        std::get<std::shared_ptr<const qarn::configuration::RuntimePolicy>>(loaded));
    EXPECT_EQ(options.workers, 3u);
    EXPECT_EQ(options.retry_tokens, 4u);
    EXPECT_EQ(options.slow_callback_threshold.count(), 7);
    EXPECT_TRUE(options.api_key.empty());
    EXPECT_THROW(qarn::runtime::Options(nullptr), std::invalid_argument);
}

}  // namespace
