"""The output cap a prepared request reports is the one its body carries: the request's own, or
the cap its family adds by default, and the conservative token bound counts it."""

import json

import pytest

import brindlax_engine as bx
from fixtures.agents import schema_provider
from fixtures.provider_requests import output_cap_of, request_for


@pytest.mark.parametrize("family, default_cap", [
    ("openai.chat", None),
    ("openai.responses", None),
    ("anthropic.messages", 1024),
    ("google.generate", 4096),
    ("google.interactions", 4096),
])
@pytest.mark.parametrize("asked", [None, 77])
def test_a_prepared_request_reports_the_output_cap_it_sends(model_server, family, default_cap, asked):
    provider = schema_provider(model_server, family)
    controls = bx.ProviderControls()
    controls.max_output_tokens = asked
    prepared = provider.prepare(request_for(provider, "hi", controls=controls))

    sent = asked if asked is not None else default_cap
    assert output_cap_of(json.loads(prepared.encoded_body)) == sent
    assert prepared.max_output_tokens == sent
    bound = None if sent is None else len(prepared.encoded_body.encode()) + sent
    assert bx.Provider.conservative_token_upper_bound(prepared) == bound
