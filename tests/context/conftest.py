import pytest

from fixtures import governed
from fixtures.model_server import ModelServer


@pytest.fixture
def server():
    """The loopback model server."""
    with ModelServer() as running:
        yield running


@pytest.fixture
def provider(server):
    """A SchemaProvider (openai.chat) on the loopback model server."""
    return governed.schema_provider(server.descriptor_source())
