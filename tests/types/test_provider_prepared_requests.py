"""PreparedProviderRequest: what a provider's prepare admitted, read in place and sent once."""

import hashlib
import json
import threading

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import request_for

CONSUMED = "^Prepared provider request has already been consumed$"

READERS = ["error", "family", "model", "encoded_body", "mode", "is_cancelled", "max_output_tokens",
           "requires_native_custody", "descriptor"]


@pytest.fixture
def native(engine_made):
    return engine_made.test_provider("echo")


def descriptor_source():
    return json.dumps({"version": 1, "id": "local", "revision": 2, "family": "openai.chat",
                       "base_url": "http://127.0.0.1:9/v1", "headers": {}})


def consumed_request(provider):
    prepared = provider.prepare(request_for(provider, "hi"))
    provider.dispatch(prepared)
    return prepared


def test_prepared_requests_are_made_only_by_providers():
    with pytest.raises(TypeError, match="PreparedProviderRequest: No constructor defined!"):
        bx.PreparedProviderRequest()


def test_a_prepared_request_reads_what_the_provider_admitted(native):
    controls = bx.ProviderControls()
    controls.max_output_tokens = 64
    token = bx.CancelToken()
    request = request_for(native, "hello", model="echo-1", controls=controls, mode=bx.ProviderMode.Stream)
    request.cancel_token = token
    prepared = native.prepare(request)
    assert (prepared.consumed, prepared.valid, prepared.error) == (False, True, None)
    assert (prepared.family, prepared.model, prepared.mode) == ("testing.echo", "echo-1", bx.ProviderMode.Stream)
    assert json.loads(prepared.encoded_body) == {"model": "echo-1", "text": "hello"}
    assert (prepared.max_output_tokens, prepared.requires_native_custody, prepared.descriptor) == (64, False, None)
    assert prepared.is_cancelled is False
    token.cancel()
    assert prepared.is_cancelled is True  # the prepared request shares the request's token


def test_encoded_body_is_documented_as_sensitive():
    assert bx.PreparedProviderRequest.encoded_body.__doc__ == (
        "Sensitive admitted wire body; not a portable replay authority.")


def test_the_admitting_descriptor_and_custody_are_reported(engine_made):
    descriptor = bx.load_provider_descriptor(descriptor_source())
    provider = engine_made.test_provider("echo", descriptor=descriptor, native_custody=True)
    prepared = provider.prepare(request_for(provider, "hi"))
    assert prepared.requires_native_custody is True
    first, second = prepared.descriptor, prepared.descriptor
    assert first is not second
    assert (first.id, first.revision, first.family) == ("local", 2, "openai.chat")


def test_one_request_prepares_any_number_of_times(native):
    request = request_for(native, "hi")
    first, second = native.prepare(request), native.prepare(request)
    native.dispatch(first)
    assert (second.consumed, second.model) == (False, "test-model")
    assert request.messages[0].parts[0].value == "hi"


def test_a_refused_request_is_invalid_and_fails_without_being_sent(native):
    prepared = native.prepare(bx.make_provider_request(native, "m", []))
    assert (prepared.consumed, prepared.valid) == (False, False)
    assert prepared.error.kind == bx.ProviderErrorKind.InvalidRequest
    assert prepared.error.safe_message == "A request needs at least one message"
    outcome = native.dispatch(prepared)
    assert outcome.failure.error.safe_message == "A request needs at least one message"
    assert prepared.consumed


def test_dispatch_sends_the_request_and_consumes_it(native):
    prepared = native.prepare(request_for(native, "hello"))
    outcome = native.dispatch(prepared)
    assert outcome.text == "hello"
    assert (prepared.consumed, prepared.valid) == (True, False)


@pytest.mark.parametrize("reader", READERS)
def test_every_reader_of_a_consumed_request_raises(native, reader):
    prepared = consumed_request(native)
    with pytest.raises(RuntimeError, match=CONSUMED):
        getattr(prepared, reader)


@pytest.mark.parametrize("use", [
    lambda provider, prepared: provider.dispatch(prepared),
    lambda provider, prepared: bx.Provider.request_digest(prepared),
    lambda provider, prepared: provider.conservative_token_upper_bound(prepared),
], ids=["dispatch", "request_digest", "conservative_token_upper_bound"])
def test_a_consumed_request_cannot_be_used_again(native, use):
    prepared = consumed_request(native)
    with pytest.raises(RuntimeError, match=CONSUMED):
        use(native, prepared)


def test_a_request_is_consumed_even_when_sending_it_failed(engine_made):
    failing = engine_made.test_provider("fail")
    prepared = failing.prepare(request_for(failing, "hi"))
    with pytest.raises(RuntimeError, match="test transport failed"):
        failing.dispatch(prepared)
    assert (prepared.consumed, prepared.valid) == (True, False)
    with pytest.raises(RuntimeError, match=CONSUMED):
        failing.dispatch(prepared)


def test_any_provider_sends_what_another_prepared(native):
    class Bystander(bx.Provider):
        pass

    prepared = native.prepare(request_for(native, "relayed"))
    assert Bystander("other.family").dispatch(prepared).text == "relayed"


def test_reading_the_digest_and_the_bound_leaves_the_request_full(native):
    controls = bx.ProviderControls()
    controls.max_output_tokens = 100
    prepared = native.prepare(request_for(native, "hello", controls=controls))
    digest = bx.Provider.request_digest(prepared)
    native.conservative_token_upper_bound(prepared)
    assert bx.Provider.request_digest(prepared) == digest
    assert (prepared.consumed, prepared.valid) == (False, True)
    assert native.dispatch(prepared).text == "hello"


def test_the_digest_names_what_would_be_sent(native):
    def digest(*texts, model="m"):
        return bx.Provider.request_digest(native.prepare(request_for(native, *texts, model=model)))

    first = digest("hello")
    assert len(first) == 64 and set(first) <= set("0123456789abcdef")
    assert digest("hello") == first
    assert len({first, digest("hullo"), digest("hello", model="n")}) == 3


def test_the_digest_is_sha256_of_the_family_model_and_body_each_after_its_length(native):
    prepared = native.prepare(request_for(native, "hello", model="m"))
    fields = [text.encode() for text in (prepared.family, prepared.model, prepared.encoded_body)]
    framed = b"".join(len(field).to_bytes(8, "little") + field for field in fields)
    assert bx.Provider.request_digest(prepared) == hashlib.sha256(framed).hexdigest()


def test_the_token_bound_is_the_body_size_plus_the_output_limit(native):
    controls = bx.ProviderControls()
    controls.max_output_tokens = 100
    prepared = native.prepare(request_for(native, "hello", controls=controls))
    assert bx.Provider.conservative_token_upper_bound(prepared) == len(prepared.encoded_body.encode()) + 100


def test_there_is_no_token_bound_without_an_output_limit_or_for_images(native):
    assert bx.Provider.conservative_token_upper_bound(native.prepare(request_for(native, "hi"))) is None
    controls = bx.ProviderControls()
    controls.max_output_tokens = 100
    png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
    image = bx.ProviderMessage(bx.ProviderRole.User, [bx.ProviderImage("image/png", png)])
    prepared = native.prepare(bx.make_provider_request(native, "m", [image], controls=controls))
    assert bx.Provider.conservative_token_upper_bound(prepared) is None


@pytest.mark.parametrize("name", ["request_digest", "conservative_token_upper_bound"])
def test_the_static_readers_take_one_positional_prepared_request(native, name):
    reader = getattr(bx.Provider, name)
    prepared = native.prepare(request_for(native, "hi"))
    assert getattr(native, name)(prepared) == reader(prepared)
    for bad in (None, "prepared"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            reader(bad)
    with pytest.raises(TypeError):
        reader(prepared=prepared)


@pytest.mark.parametrize("method", ["prepare", "invoke", "dispatch"])
def test_provider_methods_refuse_none(native, method):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(native, method)(None)


def test_a_cancelled_request_fails_without_being_sent(native):
    token = bx.CancelToken()
    token.cancel()
    request = request_for(native, "hi")
    request.cancel_token = token
    failure = native.invoke(request).failure
    assert failure.error.kind == bx.ProviderErrorKind.Cancelled
    assert failure.error.retry_safety == bx.ProviderRetrySafety.NotSent


@pytest.mark.timeout(30)
def test_of_two_threads_dispatching_one_request_only_one_sends_it(engine_made):
    waiting = engine_made.test_provider("wait")
    request = request_for(waiting, "hi")
    request.cancel_token = bx.CancelToken()
    prepared = waiting.prepare(request)
    outcomes = []
    sender = threading.Thread(target=lambda: outcomes.append(waiting.dispatch(prepared)))
    sender.start()
    while not prepared.consumed:
        pass
    with pytest.raises(RuntimeError, match=CONSUMED):
        waiting.dispatch(prepared)
    request.cancel_token.cancel()
    sender.join()
    assert outcomes[0].failure.error.kind == bx.ProviderErrorKind.Cancelled
