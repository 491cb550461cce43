import pytest

from fixtures.tracing import Tracing


@pytest.fixture
def tracing(caplog):
    """A real OpenTelemetry SDK tracer exporting to memory. The test fails if the SDK warned: it
    does when an attribute is set on an ended span or a span is ended twice."""
    tracing = Tracing()
    yield tracing
    tracing.shutdown()
    assert not [r for r in caplog.records if r.name.startswith("opentelemetry") and r.levelname == "WARNING"]
