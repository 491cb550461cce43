"""Agent card discovery and the choice of wire dialect, against agents of both SDK releases."""

import pytest

from brindlax_engine import a2a


def test_a_new_client_has_chosen_no_dialect(agent):
    client = a2a.A2AClient(agent.url)
    assert client.wire_dialect() is None
    assert client.base_url == agent.url == client.base_url


def test_discovery_reads_the_card_and_selects_its_dialect(agent):
    client = a2a.A2AClient(agent.url)
    card = client.fetch_agent_card()
    assert client.wire_dialect() == agent.dialect
    assert (card.name, card.version, card.skills) == ("echo-agent", "1.2.3", ["echo"])
    assert card.description == "Echoes what it is sent."
    assert card.url == agent.url + "/"
    assert card.protocol_version == {a2a.WireDialect.V1_0: "1.0", a2a.WireDialect.V0_3: "0.3.0"}[agent.dialect]
    assert (card.preferred_transport, card.streaming) == ("JSONRPC", True)
    assert card.default_input_modes == ["text/plain"]
    [interface] = card.supported_interfaces
    assert (interface.url, interface.protocol_binding) == (agent.url + "/", "JSONRPC")
    assert card.raw["name"] == "echo-agent"
    assert repr(card) == f"<a2a.AgentCard name=echo-agent url={agent.url}/ skills=[1]>"


def test_the_card_is_fetched_once_and_handed_out_as_copies(agent):
    client = a2a.A2AClient(agent.url)
    before = len(agent.requests())
    first, second = client.fetch_agent_card(), client.fetch_agent_card()
    assert first is not second and first.name == second.name
    assert len(agent.requests()) == before + 1
    client.fetch_agent_card(force=True)
    assert len(agent.requests()) == before + 2


def test_the_first_call_discovers_the_dialect_itself(agent):
    client = a2a.A2AClient(agent.url)
    assert client.send_message("hello").state == a2a.TaskState.Completed
    assert client.wire_dialect() == agent.dialect


@pytest.mark.parametrize("dialect", ["1.0", "0.3"])
def test_without_a_card_the_client_probes_and_keeps_what_answered(start_agent, dialect):
    agent = start_agent(dialect, "--no-card")
    client = a2a.A2AClient(agent.url)
    assert client.send_message("hello").state == a2a.TaskState.Completed
    assert client.wire_dialect() == agent.dialect
    # the card was asked for once; a 0.3 agent refused the 1.0 call before it was asked in 0.3
    probes = 1 if dialect == "1.0" else 2
    assert [request["method"] for request in agent.requests()] == ["GET"] + ["POST"] * probes
    client.send_message("again")
    assert len(agent.requests()) == 2 + probes


def test_forced_discovery_forgets_the_dialect(start_agent):
    agent = start_agent("0.3", "--no-card")
    client = a2a.A2AClient(agent.url)
    client.send_message("hello")
    assert client.wire_dialect() == a2a.WireDialect.V0_3
    with pytest.raises(RuntimeError, match="HTTP status 404"):
        client.fetch_agent_card(force=True)
    assert client.wire_dialect() is None
    client.send_message("probe again")
    assert client.wire_dialect() == a2a.WireDialect.V0_3


def test_a_missing_card_is_an_error_when_asked_for(start_agent):
    agent = start_agent("1.0", "--no-card")
    with pytest.raises(RuntimeError, match=r"agent card at .*/\.well-known/agent-card\.json is not available"):
        a2a.A2AClient(agent.url).fetch_agent_card()


@pytest.mark.parametrize("base_url", ["", "agent.example", "/relative", "ftp://agent.example/"])
def test_a_base_url_must_be_an_absolute_http_url(base_url):
    with pytest.raises(ValueError, match="absolute http or https URL"):
        a2a.A2AClient(base_url)


def test_an_agent_that_is_not_there_cannot_be_reached():
    import socket

    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    client = a2a.A2AClient(f"http://127.0.0.1:{port}")
    with pytest.raises(RuntimeError, match="could not connect"):
        client.send_message("hello")
    assert client.wire_dialect() is None
