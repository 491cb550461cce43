"""The HTTP side of SchemaProvider: the headers and the API key it sends, TLS verification with an
extra trust anchor, the host-name resolver of the runtime options, the HTTP version and the bound
on connections to one host."""

import threading

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.provider_requests import request_for
from fixtures.tls import self_signed_certificate

KEY = "sk-loopback-secret"
Kind = bx.ProviderErrorKind


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and the name model.test, and its key."""
    return self_signed_certificate(tmp_path_factory.mktemp("tls"), "model.test")


@pytest.fixture
def tls_server(certificate):
    with ModelServer(certificate=certificate[0], key=certificate[1]) as running:
        yield running


def schema_provider(server, options=None, **descriptor_members):
    descriptor = bx.load_provider_descriptor(server.descriptor_source(**descriptor_members))
    return bx.SchemaProvider(descriptor, options or runtime_options())


def runtime_options(**values):
    options = bx.ProviderRuntimeOptions(api_key=KEY, default_timeout_ms=5000)
    for name, value in values.items():
        setattr(options, name, value)
    return options


def failed_call(provider):
    with pytest.raises(bx.ProviderOutcomeError) as raised:
        provider.invoke(request_for(provider, "hi"))
    return raised.value


# -- headers and the API key


def test_every_request_carries_the_key_the_descriptors_headers_and_its_own(server):
    provider = schema_provider(server, headers={"OpenAI-Organization": "org-1"})
    provider.invoke(request_for(provider, "hi"))
    headers = server.requests[0].headers
    assert headers["authorization"] == f"Bearer {KEY}"
    assert headers["openai-organization"] == "org-1"
    assert headers["content-type"] == "application/json"
    assert headers["accept"] == "application/json"
    assert headers["user-agent"] == "brindlax_engine/0.13.1"
    assert "expect" not in headers


def test_the_key_goes_only_where_the_descriptor_places_it(server):
    provider = schema_provider(server, api_key={"header": "x-model-key"})
    provider.invoke(request_for(provider, "hi"))
    request = server.requests[0]
    assert request.headers["x-model-key"] == KEY
    assert "authorization" not in request.headers
    assert KEY not in request.raw_body.decode()
    assert [name for name, value in request.headers.items() if KEY in value] == ["x-model-key"]


def test_a_descriptor_header_replaces_the_providers_own(server):
    provider = schema_provider(server, headers={"User-Agent": "operations-client/2"})
    provider.invoke(request_for(provider, "hi"))
    assert server.requests[0].headers["user-agent"] == "operations-client/2"


# -- TLS


def test_a_server_certificate_nobody_trusts_is_refused(tls_server):
    provider = schema_provider(tls_server)
    error = failed_call(provider)
    failure = error.outcome.failure.error
    assert (failure.kind, failure.retry_class, failure.retry_safety) == (
        Kind.Transport, bx.ProviderRetryClass.Never, bx.ProviderRetrySafety.NotSent)
    assert str(error).startswith("The TLS connection to the provider failed: ")
    assert tls_server.requests == []


def test_a_ca_file_adds_the_trust_anchor(tls_server, certificate):
    provider = schema_provider(tls_server, runtime_options(ca_file=certificate[0]))
    assert tls_server.base_url.startswith("https://")
    for mode in (bx.ProviderMode.Collect, bx.ProviderMode.Stream):
        assert provider.invoke(request_for(provider, "over TLS", mode=mode)).text == "You said: over TLS"
    assert tls_server.requests[0].headers["authorization"] == f"Bearer {KEY}"


def test_a_ca_file_that_cannot_be_read_is_a_configuration_error(tls_server, tmp_path):
    missing = str(tmp_path / "missing.pem")
    error = failed_call(schema_provider(tls_server, runtime_options(ca_file=missing)))
    assert error.outcome.failure.error.kind == Kind.InvalidConfig
    assert str(error) == f"The CA file {missing} could not be loaded"


# -- the host-name resolver


class Resolver:
    def __init__(self, *addresses):
        self.addresses = list(addresses)
        self.hosts = []
        self.threads = set()

    def __call__(self, host):
        self.hosts.append(host)
        self.threads.add(threading.get_ident())
        return self.addresses


def resolving_options(resolver, dns_ttl_seconds=60, **values):
    options = runtime_options(**values)
    options.transport.resolve = resolver
    options.transport.dns_ttl_seconds = dns_ttl_seconds
    return options


def test_a_name_only_the_resolver_knows_is_reached_over_verified_tls(tls_server, certificate):
    resolver = Resolver("127.0.0.1")
    options = resolving_options(resolver, ca_file=certificate[0])
    provider = schema_provider(tls_server, options, base_url=f"https://model.test:{tls_server.port}/v1")
    assert provider.invoke(request_for(provider, "by name")).text == "You said: by name"
    assert resolver.hosts == ["model.test"]
    assert tls_server.requests[0].headers["host"] == f"model.test:{tls_server.port}"


@pytest.mark.parametrize("dns_ttl_seconds, asked", [(60, 1), (0, 2)])
def test_resolved_addresses_are_kept_for_the_dns_lifetime(server, dns_ttl_seconds, asked):
    resolver = Resolver("127.0.0.1")
    provider = schema_provider(server, resolving_options(resolver, dns_ttl_seconds),
                               base_url=f"http://localhost:{server.port}/v1")
    for _ in range(2):
        provider.invoke(request_for(provider, "hi"))
    assert resolver.hosts == ["localhost"] * asked
    # Asked on the provider's resolver threads, not on the thread that makes the call.
    assert threading.get_ident() not in resolver.threads


def test_an_address_literal_is_not_resolved(server):
    resolver = Resolver("10.255.255.1")
    provider = schema_provider(server, resolving_options(resolver))
    provider.invoke(request_for(provider, "hi"))
    assert resolver.hosts == []


def test_a_resolver_error_is_the_cause_of_the_failure(server):
    failure = LookupError("no such host")

    def resolver(host):
        raise failure

    provider = schema_provider(server, resolving_options(resolver), base_url=f"http://localhost:{server.port}/v1")
    error = failed_call(provider)
    assert error.cause is failure and error.__cause__ is failure
    assert str(error) == "The host-name resolver failed for localhost"
    assert error.outcome.failure.error.retry_safety == bx.ProviderRetrySafety.NotSent


@pytest.mark.parametrize("answer, message", [
    ([], "The host-name resolver found no address for localhost"),
    (["model.test"], "The host-name resolver answered something other than an IP address for localhost"),
])
def test_a_resolver_answer_that_is_no_address_list_fails_the_call(server, answer, message):
    provider = schema_provider(server, resolving_options(Resolver(*answer)),
                               base_url=f"http://localhost:{server.port}/v1")
    error = failed_call(provider)
    assert isinstance(error.cause, RuntimeError) and str(error.cause) == message
    assert server.requests == []


# -- HTTP versions


@pytest.mark.parametrize("version", [bx.ProviderHttpVersion.Auto, bx.ProviderHttpVersion.Http1_1,
                                     bx.ProviderHttpVersion.Http3Preferred])
def test_http_versions_the_server_speaks(server, version):
    provider = schema_provider(server, runtime_options(http_version=version))
    assert provider.invoke(request_for(provider, "hi")).text == "You said: hi"


def test_http3_only_needs_a_libcurl_that_speaks_it(server):
    error = failed_call(schema_provider(server, runtime_options(http_version=bx.ProviderHttpVersion.Http3Only)))
    if "HTTP/3 is not available" not in str(error):
        pytest.skip("this libcurl speaks HTTP/3")
    assert error.outcome.failure.error.kind == Kind.InvalidConfig
    assert server.requests == []



# -- connections


@pytest.mark.parametrize("bound, overlapped", [(1, False), (0, True)], ids=["one-connection", "unbounded"])
def test_max_host_connections_bounds_the_calls_one_host_serves_at_once(bound, overlapped):
    # The first request waits for a second one to arrive beside it, which only a free
    # connection lets through.
    second_arrived = threading.Event()
    met = []

    def answer(request):
        if request.wire.user_texts(request.body) == ["first"]:
            met.append(second_arrived.wait(timeout=3 if overlapped else 0.5))
        else:
            second_arrived.set()
        return ScriptedReply(text="done")

    with ModelServer(responder=answer) as server:
        options = runtime_options()
        options.transport.max_host_connections = bound
        provider = schema_provider(server, options)
        first = threading.Thread(target=provider.invoke, args=(request_for(provider, "first"),))
        first.start()
        while not server.requests:
            threading.Event().wait(0.005)
        assert provider.invoke(request_for(provider, "second")).text == "done"
        first.join()
    assert met == [overlapped]
