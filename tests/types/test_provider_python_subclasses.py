"""Provider from Python: the plain class, subclasses that prepare through a native provider, and
the texts of the trampoline when a subclass gets prepare wrong."""

import gc
import weakref

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import request_for, texts_of, user_message

NOT_OVERRIDDEN = "Provider.prepare must be overridden"
NOT_AUTHENTIC = "Provider.prepare must return an authentic PreparedProviderRequest"
CONSUMED = "Prepared provider request has already been consumed"


@pytest.fixture
def native(engine_made):
    return engine_made.test_provider("echo")


class Delegating(bx.Provider):
    """Prepares every request with a native provider, as a Python provider does."""

    def __init__(self, native):
        super().__init__("python.delegating")
        self.native = native
        self.seen = []

    def get_name(self):
        return "delegating"

    def prepare(self, request):
        self.seen.append(request)
        return self.native.prepare(request)


class Returning(bx.Provider):
    """Its prepare returns whatever it was given."""

    def __init__(self, result):
        super().__init__("python.returning")
        self.result = result

    def prepare(self, request):
        return self.result


def test_a_plain_provider_keeps_its_family_and_implements_nothing(native):
    plain = bx.Provider("openai.chat")
    assert plain.family() == "openai.chat"
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "Provider::get_name"$'):
        plain.get_name()
    with pytest.raises(RuntimeError, match=f"^{NOT_OVERRIDDEN}$"):
        plain.prepare(request_for(native, "hi"))
    with pytest.raises(RuntimeError, match=f"^{NOT_OVERRIDDEN}$"):
        plain.invoke(request_for(native, "hi"))


def test_a_subclass_without_get_name_raises_the_pure_virtual_text():
    class Unnamed(bx.Provider):
        pass

    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "Provider::get_name"'):
        Unnamed("f").get_name()


@pytest.mark.parametrize("name, expected", [("named", "named"), (b"bytes", "bytes"), (bytearray(b"ba"), "ba")])
def test_get_name_takes_text_or_bytes(name, expected):
    class Named(bx.Provider):
        def get_name(self):
            return name

    assert bx.Provider.get_name(Named("f")) == expected


def test_get_name_that_returns_no_text_is_a_cast_error():
    class Numbered(bx.Provider):
        def get_name(self):
            return 42

    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>: "
                                           "get_name returned int; it must return str, bytes or bytearray$"):
        bx.Provider.get_name(Numbered("f"))


def test_subclasses_are_providers_of_their_own_family(native):
    provider = Delegating(native)
    assert isinstance(provider, bx.Provider)
    assert (provider.family(), provider.get_name()) == ("python.delegating", "delegating")


def test_invoke_prepares_through_the_override_and_sends_what_it_returned(native):
    provider = Delegating(native)
    outcome = provider.invoke(request_for(native, "hello ", "world"))
    assert outcome.text == "hello world"
    assert len(provider.seen) == 1


@pytest.mark.parametrize("call", [
    lambda provider, request: bx.Provider.prepare(provider, request),
    lambda provider, request: provider.invoke(request),
], ids=["base prepare", "invoke"])
@pytest.mark.parametrize("result, error, text", [
    (None, TypeError, NOT_AUTHENTIC),
    (42, RuntimeError, "^Unable to cast Python instance of type <class 'int'>: "
                       "prepare returned int; it must return a PreparedProviderRequest$"),
    ("prepared", RuntimeError, "^Unable to cast Python instance of type <class 'str'>: "
                               "prepare returned str; it must return a PreparedProviderRequest$"),
])
def test_the_trampoline_refuses_anything_but_a_prepared_request(native, call, result, error, text):
    with pytest.raises(error, match=text):
        call(Returning(result), request_for(native, "hi"))


def test_the_trampoline_consumes_the_prepared_request_the_override_returned(native):
    prepared = native.prepare(request_for(native, "hi"))
    mine = bx.Provider.prepare(Returning(prepared), request_for(native, "other"))
    assert (prepared.consumed, prepared.valid) == (True, False)
    assert (mine.consumed, mine.model) == (False, "test-model")
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        bx.Provider.prepare(Returning(prepared), request_for(native, "again"))


def test_calling_prepare_directly_runs_the_override_without_the_trampoline(native):
    prepared = Delegating(native).prepare(request_for(native, "hi"))
    assert prepared.consumed is False  # the override's own result, untouched


def test_an_override_that_calls_the_base_prepare_is_not_an_implementation(native):
    class Deferring(bx.Provider):
        def prepare(self, request):
            return super().prepare(request)

    with pytest.raises(RuntimeError, match=f"^{NOT_OVERRIDDEN}$"):
        Deferring("f").invoke(request_for(native, "hi"))


def test_the_override_gets_a_copy_of_the_request(native):
    class Rewriting(Delegating):
        def prepare(self, request):
            request.messages = [user_message("rewritten")]
            return super().prepare(request)

    request = request_for(native, "original")
    assert Rewriting(native).invoke(request).text == "rewritten"
    assert texts_of(request.messages) == ["original"]


def test_a_python_error_in_prepare_reaches_the_caller_unchanged(native):
    failure = KeyError("no such model")

    class Failing(bx.Provider):
        def prepare(self, request):
            raise failure

    for call in (Failing("f").invoke, lambda request: bx.Provider.prepare(Failing("f"), request)):
        with pytest.raises(KeyError) as raised:
            call(request_for(native, "hi"))
        assert raised.value is failure


def test_the_request_handed_to_prepare_keeps_its_deadline_and_observer(native):
    seen = {}

    class Inspecting(Delegating):
        def prepare(self, request):
            seen["timeout_ms"], seen["on_event"] = request.timeout_ms, request.on_event
            return super().prepare(request)

    def observer(event):
        pass

    request = request_for(native, "hi")
    request.timeout_ms = 60000
    request.on_event = observer
    Inspecting(native).invoke(request)
    assert 0 < seen["timeout_ms"] <= 60000
    assert seen["on_event"] is observer


def test_invoke_keeps_no_reference_to_the_provider(native):
    provider = Delegating(native)
    alive = weakref.ref(provider)
    provider.invoke(request_for(native, "hi"))
    del provider
    gc.collect()
    assert alive() is None
