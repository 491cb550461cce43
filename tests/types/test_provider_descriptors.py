import json

import pytest

from brindlax_engine import _brindlax as b

REMOVE = object()


def descriptor(**changes):
    """A descriptor source for openai.chat; a change to REMOVE drops that member."""
    source = {
        "version": 1,
        "id": "openai-prod",
        "revision": 3,
        "family": "openai.chat",
        "base_url": "https://api.example.com/v1",
        "headers": {"OpenAI-Organization": "org-1"},
    }
    source.update(changes)
    return json.dumps({key: value for key, value in source.items() if value is not REMOVE})


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def descriptor_fields(loaded):
    return (loaded.id, loaded.revision, loaded.family, loaded.base_url)


# --- the built-in documents ---------------------------------------------------------------


def test_builtin_documents_are_canonical_json_of_fixed_length():
    policy_text = b.provider_policy_json()
    codec_text = b.provider_codec_defaults_json()
    assert (len(policy_text), len(codec_text)) == (8301, 760)
    assert canonical(json.loads(policy_text)) == policy_text
    assert canonical(json.loads(codec_text)) == codec_text
    assert policy_text.isascii() and codec_text.isascii()


def test_codec_defaults_hold_admission_ceilings_above_resources():
    codec = json.loads(b.provider_codec_defaults_json())
    assert codec["version"] == 1
    assert codec["resources"]["descriptor_bytes"] == 65536
    assert codec["admission"]["descriptor_bytes"] == 1048576
    assert codec["admission"]["native_bytes"] == 134217728
    assert codec["resources"]["request_messages"] == 100000
    assert len(codec["admission"]) == len(codec["resources"]) == 15
    assert all(codec["resources"][key] <= codec["admission"][key] for key in codec["admission"])


def test_builtin_policy_lists_five_families_and_their_models():
    policy = json.loads(b.provider_policy_json())
    assert (policy["version"], policy["revision"]) == (1, 4)
    families = {entry["family"]: entry for entry in policy["families"]}
    assert list(families) == [
        "openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions"
    ]
    assert all(len(entry) == 18 for entry in policy["families"])
    anthropic = families["anthropic.messages"]
    assert (anthropic["header_version"], anthropic["header_versions"]) == ("2023-06-01", ["2023-06-01"])
    assert anthropic["required_output_cap"] is True
    assert anthropic["thinking_top_p_minimum"] == 0.95
    assert len(anthropic["server_tools"]) == 13
    assert families["google.generate"]["bindings"]["usage"] == ["usageMetadata"]
    assert families["openai.responses"]["stop_reasons"]["completed"] == "EndTurn"
    assert [len(entry["openrouter_origins"]) for entry in policy["families"]] == [1, 1, 1, 0, 0]
    models = {(entry["family"], entry["model"]): entry for entry in policy["models"]}
    assert models[("anthropic.messages", "claude-haiku-4-5-20251001")]["output_limit"] == 64000
    assert models[("google.generate", "gemini-2.5-flash-lite")]["input_limit"] == 1048576
    assert all(entry["defaults"] == families[entry["family"]]["defaults"] for entry in policy["models"])


# --- descriptor policies ------------------------------------------------------------------


def test_policy_identity_is_bytes_and_follows_the_rules_not_the_spelling():
    builtin = b.builtin_provider_policy()
    assert isinstance(builtin.identity, bytes) and builtin.identity == builtin.identity
    assert b.builtin_provider_policy().identity == builtin.identity

    policy = json.loads(b.provider_policy_json())
    respaced = json.dumps(policy, indent=2)
    codec = b.provider_codec_defaults_json()
    assert b.load_provider_policy(respaced, codec).identity == builtin.identity

    policy["revision"] = 5
    assert b.load_provider_policy(json.dumps(policy), codec).identity != builtin.identity


def test_policy_texts_may_be_bytes_or_bytearray():
    loaded = b.load_provider_policy(b.provider_policy_json().encode(),
                                    bytearray(b.provider_codec_defaults_json().encode()))
    assert loaded.identity == b.builtin_provider_policy().identity


def _policy_with(change):
    policy = json.loads(b.provider_policy_json())
    change(policy)
    return json.dumps(policy)


def _codec_with(change):
    codec = json.loads(b.provider_codec_defaults_json())
    change(codec)
    return json.dumps(codec)


def _set(path, value):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


@pytest.mark.parametrize(
    ("family_json", "resource_json", "expected"),
    [
        (_policy_with(_set(["version"], 2)), None, "invalid_policy: policy.version must be 1"),
        (_policy_with(_set(["families", 0, "family"], "mistral.chat")), None,
         "is not a family the engine speaks"),
        (_policy_with(_set(["families"], [])), None, "must list at least one family"),
        (_policy_with(lambda p: p["families"].append(p["families"][0])), None, "twice"),
        (_policy_with(_set(["families", 2, "defaults", "reasoning_effort"], "extreme")), None,
         "policy.families[2].defaults.reasoning_effort \"extreme\" is not among"),
        (_policy_with(_set(["families", 0, "temperature_range"], [2, 0])), None, "minimum above its maximum"),
        (_policy_with(_set(["families", 0, "openrouter_origins"], ["http://openrouter.example"])), None,
         "insecure_base_url"),
        (_policy_with(_set(["families", 0, "stop_reason"], {})), None, "is not a recognised member"),
        (_policy_with(_set(["families", 0, "stop_reasons", "stop"], "EndTrun")), None,
         'policy.families[0].stop_reasons.stop names no stop kind: "EndTrun"'),
        (_policy_with(_set(["models", 0, "family"], "openai.other")), None, "is not one of the policy's families"),
        (_policy_with(_set(["models", 0, "input_limit"], -1)), None, "must not be negative"),
        ("{\"families\": [", None, "malformed_json: policy is not valid JSON"),
        (None, _codec_with(_set(["resources", "json_depth"], 1000)), "exceeds admission.json_depth"),
        (None, _codec_with(lambda c: c["admission"].pop("policy_bytes")), "admission.policy_bytes is required"),
        (None, _codec_with(_set(["admission", "native_depth"], 0)), "must be at least 1"),
        (None, "[]", "codec_limits must be an object, not an array"),
    ],
)
def test_policy_loader_failures_are_value_errors(family_json, resource_json, expected):
    with pytest.raises(ValueError, match=None) as caught:
        b.load_provider_policy(family_json or b.provider_policy_json(),
                               resource_json or b.provider_codec_defaults_json())
    assert expected in str(caught.value)


def test_oversized_policy_document_is_refused():
    with pytest.raises(ValueError, match="^document_too_large: policy is 1048577 bytes long"):
        b.load_provider_policy(" " * (1 << 20) + "{", b.provider_codec_defaults_json())


@pytest.mark.parametrize("cls", [b.ValidatedDescriptor, b.ProviderDescriptorPolicy, b.ProviderRuntimePolicy])
def test_loader_results_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"{cls.__qualname__}: No constructor defined!"):
        cls()


# --- descriptors --------------------------------------------------------------------------


def test_descriptor_loads_the_same_against_none_or_the_builtin_policy():
    source = descriptor()
    results = [
        b.load_provider_descriptor(source),
        b.load_provider_descriptor(source, None),
        b.load_provider_descriptor(source, policy=b.builtin_provider_policy()),
        b.load_provider_descriptor(source.encode()),
        b.load_provider_descriptor(bytearray(source.encode())),
        b.load_provider_descriptor_with_environment_headers(source),
        b.load_provider_descriptor_with_deployment_headers(source, [], b.ProviderDeploymentHeaderEnvironment()),
    ]
    expected = ("openai-prod", 3, "openai.chat", "https://api.example.com/v1")
    assert all(descriptor_fields(result) == expected for result in results)


def test_descriptor_fields_are_read_only():
    loaded = b.load_provider_descriptor(descriptor(revision=2**64 - 1))
    assert loaded.revision == 2**64 - 1
    with pytest.raises(AttributeError):
        loaded.base_url = "https://elsewhere.example"


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        ({"version": 2}, "invalid_descriptor: descriptor.version must be 1"),
        ({"id": REMOVE}, "invalid_descriptor: descriptor.id is required"),
        ({"id": "has space"}, "descriptor.id must be 1 to 128 letters"),
        ({"id": "x" * 129}, "descriptor.id must be 1 to 128 letters"),
        ({"revision": -1}, "descriptor.revision must not be negative"),
        ({"revision": "3"}, "descriptor.revision must be a non-negative integer, not a string"),
        ({"family": "openai.other"}, "unknown_family: descriptor.family \"openai.other\" is not a family"),
        ({"base_uri": "https://x.example"}, "descriptor.base_uri is not a recognised member"),
        ({"base_url": "api.example.com/v1"}, "must be an absolute URL starting with https://"),
        ({"base_url": "ftp://api.example.com"}, "must be an absolute URL starting with https://"),
        ({"base_url": "https:///v1"}, "must name a host"),
        ({"base_url": "https://api.example.com:0/v1"}, "invalid port"),
        ({"base_url": "https://api.example.com/v1?key=abc"}, "must not carry a query"),
        ({"base_url": "https://api.example.com/v1#top"}, "must not carry a fragment"),
        ({"base_url": "https://user:pw@api.example.com"}, "must not carry user information"),
        ({"base_url": "https://api.example.com/a b"}, "printable ASCII URL characters"),
        ({"api_key": "sk-live-123"}, "descriptor.api_key must be an object naming where the key is sent"),
        ({"api_key": {"header": "x-key", "scheme": "Bearer token"}}, "must be a token"),
        ({"headers": ["OpenAI-Organization"]}, "descriptor.headers must be an object, not an array"),
        ({"headers": {"X-Retries": 3}}, "descriptor.headers must map header names to string values"),
    ],
)
def test_descriptor_loader_failures_are_value_errors(changes, expected):
    with pytest.raises(ValueError) as caught:
        b.load_provider_descriptor(descriptor(**changes))
    assert expected in str(caught.value)


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("", "malformed_json: descriptor is not valid JSON (line 1, column 1, byte 1)"),
        ('{"version": 1,\n  "id": }', "malformed_json: descriptor is not valid JSON (line 2, column 9, byte 24)"),
        (b'{"id": "\xff"}', "malformed_json"),
        ('{"id": "a", "id": "b"}', "descriptor names the member \"id\" twice"),
        ("[" * 17 + "]" * 17, "document_too_deep: descriptor nests deeper than 16 levels"),
        (descriptor(padding="x" * 65536), "document_too_large: descriptor is"),
        ("[]", "descriptor must be an object, not an array"),
    ],
)
def test_malformed_descriptor_sources_are_value_errors(source, expected):
    with pytest.raises(ValueError) as caught:
        b.load_provider_descriptor(source)
    assert expected in str(caught.value)


def test_malformed_json_error_does_not_quote_the_source():
    with pytest.raises(ValueError) as caught:
        b.load_provider_descriptor('{"headers": {"X-Token": "secret-value"}, oops}')
    assert "secret-value" not in str(caught.value)


@pytest.mark.parametrize(
    "base_url",
    [
        "http://localhost:8080/v1",
        "http://LOCALHOST/v1",
        "http://127.0.0.1/v1",
        "http://127.8.9.10:9000",
        "http://[::1]:9000/v1",
        "https://[2001:db8::1]/v1",
        "HTTPS://api.example.com",
        "https://api.example.com/v1/%7Euser/",
    ],
)
def test_plain_http_is_accepted_for_loopback_and_https_anywhere(base_url):
    assert b.load_provider_descriptor(descriptor(base_url=base_url)).base_url == base_url


@pytest.mark.parametrize(
    "base_url",
    [
        "http://api.example.com/v1",
        "http://10.0.0.1/v1",
        "http://localhost.example.com/v1",
        "http://127.0.0.1.example.com/v1",
        "http://[::2]/v1",
        "http://128.0.0.1",
    ],
)
def test_plain_http_to_other_hosts_is_refused(base_url):
    with pytest.raises(ValueError, match="^insecure_base_url: descriptor.base_url uses plain http"):
        b.load_provider_descriptor(descriptor(base_url=base_url))


def test_descriptor_against_a_loaded_policy_obeys_its_families_and_limits():
    policy = json.loads(b.provider_policy_json())
    policy["families"] = [entry for entry in policy["families"] if entry["family"] == "google.generate"]
    policy["models"] = [entry for entry in policy["models"] if entry["family"] == "google.generate"]
    codec = json.loads(b.provider_codec_defaults_json())
    codec["resources"]["descriptor_bytes"] = 120
    loaded_policy = b.load_provider_policy(json.dumps(policy), json.dumps(codec))

    google = json.dumps({"version": 1, "id": "g", "revision": 1, "family": "google.generate",
                         "base_url": "https://g.example"})
    assert b.load_provider_descriptor(google, loaded_policy).family == "google.generate"
    with pytest.raises(ValueError, match="^unknown_family: .*expected one of: google.generate$"):
        b.load_provider_descriptor(descriptor(headers=REMOVE), loaded_policy)
    with pytest.raises(ValueError, match="^document_too_large: descriptor is .* the limit is 120 bytes"):
        b.load_provider_descriptor(descriptor(), loaded_policy)


# --- header rules -------------------------------------------------------------------------

SECRET = "sk-do-not-print-0123"


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("X-Trace\r\nX-Evil", "1"),
        ("X-Trace\n", "1"),
        ("X-Trace\0", "1"),
        ("X-Trace", "1\r\nX-Evil: 2"),
        ("X-Trace", "1\n"),
        ("X-Trace", "1\0" + SECRET),
        ("X-Trace", "1\x0b"),
        ("X-Trace", "1\x1f"),
        ("X-Trace", "1\x7f"),
        ("X-Trace", "\x01" + SECRET),
    ],
)
def test_control_characters_are_refused_in_descriptor_headers_and_overrides(name, value):
    with pytest.raises(ValueError, match="^invalid_header: .*carriage return, line feed or NUL byte") as in_source:
        b.load_provider_descriptor(descriptor(headers={name: value}))
    with pytest.raises(ValueError, match="^invalid_header: overrides\\[1\\]: .*carriage return") as in_override:
        b.load_provider_descriptor_with_environment_headers(descriptor(), [("X-Ok", "1"), (name, value)])
    assert SECRET not in str(in_source.value) and SECRET not in str(in_override.value)


@pytest.mark.parametrize(
    ("family", "name"),
    [
        ("openai.chat", "Authorization"),
        ("openai.chat", "authorization"),
        ("openai.chat", "Proxy-Authorization"),
        ("anthropic.messages", "X-Api-Key"),
        ("google.generate", "x-goog-api-key"),
        ("openai.chat", "x-api-key"),
    ],
)
def test_headers_may_not_replace_the_api_key(family, name):
    source = descriptor(family=family, headers=REMOVE)
    with pytest.raises(ValueError, match=f"^invalid_header: overrides\\[0\\]: the header \"{name.lower()}\" "
                                         "would replace the API key header") as caught:
        b.load_provider_descriptor_with_environment_headers(source, [(name, "Bearer " + SECRET)])
    assert SECRET not in str(caught.value)
    with pytest.raises(ValueError, match="would replace the API key header"):
        b.load_provider_descriptor(descriptor(family=family, headers={name: SECRET}))


def test_a_chosen_api_key_header_is_protected_too():
    source = descriptor(api_key={"header": "api-key"}, headers=REMOVE)
    assert b.load_provider_descriptor(source).id == "openai-prod"
    with pytest.raises(ValueError, match="the header \"api-key\" would replace the API key header"):
        b.load_provider_descriptor_with_environment_headers(source, [["Api-Key", SECRET]])


@pytest.mark.parametrize("name", ["Host", "content-length", "Transfer-Encoding", "Connection"])
def test_transport_framing_headers_cannot_be_configured(name):
    with pytest.raises(ValueError, match="is set by the transport and cannot be configured"):
        b.load_provider_descriptor_with_environment_headers(descriptor(), [(name, "x")])
    with pytest.raises(ValueError, match="is set by the transport"):
        b.load_provider_descriptor(descriptor(api_key={"header": name}))


@pytest.mark.parametrize("name", ["", "X Trace", "X-Trace:", "Ünicode"])
def test_header_names_must_be_tokens(name):
    with pytest.raises(ValueError, match="a header name must be a non-empty token"):
        b.load_provider_descriptor_with_environment_headers(descriptor(), [(name, "1")])


def test_overrides_replace_descriptor_headers_but_name_each_header_once():
    accepted = b.load_provider_descriptor_with_environment_headers(
        descriptor(), [("openai-organization", "org-2"), ("X-Extra", "")])
    assert accepted.id == "openai-prod"
    with pytest.raises(ValueError, match="the header \"x-trace\" is overridden twice"):
        b.load_provider_descriptor_with_environment_headers(descriptor(), [("X-Trace", "1"), ("x-trace", "2")])
    with pytest.raises(ValueError, match="the header \"x-trace\" is named twice"):
        b.load_provider_descriptor(descriptor(headers={"X-Trace": "1", "x-trace": "2"}))


def test_anthropic_version_header_must_be_one_the_policy_accepts():
    source = descriptor(family="anthropic.messages", headers={"anthropic-version": "2023-06-01"})
    assert b.load_provider_descriptor(source).family == "anthropic.messages"
    with pytest.raises(ValueError, match="names a version the policy does not accept; accepted: 2023-06-01"):
        b.load_provider_descriptor_with_environment_headers(source, [("Anthropic-Version", "2099-01-01")])


@pytest.mark.parametrize(
    ("overrides", "error"),
    [
        ([("A", "b", "c")], TypeError),
        ([("A",)], TypeError),
        ([("A", 1)], TypeError),
        ("ab", TypeError),
        (None, TypeError),
    ],
)
def test_overrides_must_be_pairs_of_strings(overrides, error):
    with pytest.raises(error):
        b.load_provider_descriptor_with_environment_headers(descriptor(), overrides)


def test_non_text_sources_and_foreign_policies_are_type_errors():
    with pytest.raises(TypeError):
        b.load_provider_descriptor(42)
    with pytest.raises(TypeError):
        b.load_provider_descriptor(descriptor(), policy=b.builtin_provider_runtime_policy())
    with pytest.raises(TypeError):
        b.load_provider_policy(b.provider_policy_json())


# --- deployment headers -------------------------------------------------------------------


def test_deployment_environment_members_are_optional_strings():
    environment = b.ProviderDeploymentHeaderEnvironment()
    assert (environment.anthropic_workspace_id, environment.anthropic_beta) == (None, None)
    environment.anthropic_beta = "x"
    assert environment.anthropic_beta == "x"
    environment.anthropic_beta = None
    assert environment.anthropic_beta is None
    with pytest.raises(TypeError):
        environment.anthropic_workspace_id = 5


def test_deployment_headers_apply_to_anthropic_descriptors_only():
    environment = b.ProviderDeploymentHeaderEnvironment()
    environment.anthropic_workspace_id = "wrk-1"
    environment.anthropic_beta = "tools-2026-01-01"
    anthropic = descriptor(family="anthropic.messages", headers=REMOVE)
    loaded = b.load_provider_descriptor_with_deployment_headers(anthropic, [("X-Trace", "1")], environment)
    assert loaded.family == "anthropic.messages"
    with pytest.raises(ValueError, match="^invalid_header: environment.anthropic_workspace_id applies only"):
        b.load_provider_descriptor_with_deployment_headers(descriptor(), [], environment)
    with pytest.raises(ValueError, match="the header \"anthropic-beta\" is overridden twice"):
        b.load_provider_descriptor_with_deployment_headers(anthropic, [("anthropic-beta", "x")], environment)

    environment.anthropic_beta = "beta\r\nX-Evil: 1"
    with pytest.raises(ValueError, match="^invalid_header: environment.anthropic_beta: .*line feed"):
        b.load_provider_descriptor_with_deployment_headers(anthropic, [], environment)


def test_deployment_loader_needs_an_environment():
    with pytest.raises(TypeError):
        b.load_provider_descriptor_with_deployment_headers(descriptor(), [], None)


# --- runtime policies ---------------------------------------------------------------------


def test_runtime_policy_documents_may_override_any_subset():
    policy = b.load_provider_runtime_policy(
        json.dumps({"version": 1, "workers": 4, "http_version": "Http1_1",
                    "limits": {"sse": {"max_total_bytes": 1 << 25}}}),
        json.dumps({"version": 1, "statuses": {"418": {"kind": "InvalidRequest", "retry": "Never"}}}),
    )
    assert isinstance(policy, b.ProviderRuntimePolicy)
    assert isinstance(b.load_provider_runtime_policy(b'{"version":1}', bytearray(b'{"version":1}')),
                      b.ProviderRuntimePolicy)


@pytest.mark.parametrize(
    ("runtime_json", "error_json", "expected"),
    [
        ({"version": 2}, {}, "invalid_runtime_policy: runtime.version must be 1"),
        ({"workers": 0}, {}, "runtime.workers must be at least 1"),
        ({"default_timeout_ms": 0}, {}, "runtime.default_timeout_ms must be at least 1"),
        ({"retry_tokens_per_second": -1}, {}, "must not be negative"),
        ({"http_version": "Http4"}, {}, "runtime.http_version must be one of: Auto, Http1_1"),
        ({"transport": {"io_threads": 2**32}}, {}, "runtime.transport.io_threads is too large"),
        ({"transport": {"dns_ttl": 5}}, {}, "runtime.transport.dns_ttl is not a recognised member"),
        ({"limits": {"sse": {"max_line_bytes": 2 << 20}}}, {}, "max_line_bytes <= max_event_bytes"),
        ({"limits": {"semantic": {"max_parts": 0}}}, {}, "runtime.limits.semantic.max_parts must be at least 1"),
        ({}, {"statuses": {"200": {"kind": "RateLimited", "retry": "Never"}}}, "from 400 to 599"),
        ({}, {"statuses": {"429": {"kind": "Slow", "retry": "Never"}}}, "errors.statuses.429.kind must be one of"),
        ({}, {"server_default": {"kind": "Overloaded", "retry": "Sometimes"}}, "errors.server_default.retry"),
    ],
)
def test_runtime_policy_loader_failures_are_value_errors(runtime_json, error_json, expected):
    with pytest.raises(ValueError) as caught:
        b.load_provider_runtime_policy(json.dumps({"version": 1, **runtime_json}),
                                       json.dumps({"version": 1, **error_json}))
    assert expected in str(caught.value)


def test_malformed_runtime_documents_are_value_errors():
    with pytest.raises(ValueError, match="^malformed_json: errors is not valid JSON"):
        b.load_provider_runtime_policy('{"version":1}', "{")
