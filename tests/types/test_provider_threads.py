"""invoke and dispatch let other Python threads run while a call waits; a Python provider's
prepare runs, under the GIL, on the thread that asked for it."""

import threading
import time

import pytest

import brindlax_engine as bx
from fixtures.provider_requests import request_for

# Long enough for any machine; a call still waiting then would mean the GIL was never let go.
SAFETY_DEADLINE_MS = 5000
WHILE_WAITING = "cancelled while waiting"  # what the waiting provider says when cancelled mid-call


@pytest.fixture
def waiting(engine_made):
    """A native provider whose calls wait until they are cancelled or their deadline passes."""
    return engine_made.test_provider("wait")


def waiting_request(provider):
    request = request_for(provider, "hi")
    request.cancel_token = bx.CancelToken()
    request.timeout_ms = SAFETY_DEADLINE_MS
    return request


def cancel_from_another_thread(token):
    """Starts a Python thread that lets the call begin, does some Python work, then cancels the
    token. It can only finish if the waiting call has let the GIL go."""
    done = []

    def work():
        time.sleep(0.05)
        done.append(sum(range(10000)))
        token.cancel()

    thread = threading.Thread(target=work)
    thread.start()
    return thread, done


@pytest.mark.parametrize("call", [
    lambda provider, request: provider.invoke(request),
    lambda provider, request: provider.dispatch(provider.prepare(request)),
], ids=["invoke", "dispatch"])
def test_another_python_thread_runs_while_a_call_waits(waiting, call):
    request = waiting_request(waiting)
    thread, done = cancel_from_another_thread(request.cancel_token)
    outcome = call(waiting, request)
    thread.join()
    assert done == [sum(range(10000))]
    assert outcome.failure.error.kind == bx.ProviderErrorKind.Cancelled
    assert outcome.failure.error.safe_message == WHILE_WAITING


def test_a_python_provider_prepares_on_the_calling_thread_and_waits_without_the_gil(waiting):
    class Delegating(bx.Provider):
        def __init__(self):
            super().__init__("python.delegating")
            self.threads = []

        def prepare(self, request):
            self.threads.append(threading.get_ident())
            return waiting.prepare(request)

    provider = Delegating()
    request = waiting_request(waiting)
    outcomes = []
    caller = threading.Thread(target=lambda: outcomes.append(provider.invoke(request)))
    caller.start()
    while not provider.threads:
        time.sleep(0.001)
    time.sleep(0.05)  # returns only if the caller's call waits without the GIL
    request.cancel_token.cancel()
    caller.join()
    assert provider.threads == [caller.ident]
    assert outcomes[0].failure.error.safe_message == WHILE_WAITING


def test_observers_are_called_on_the_calling_thread(engine_made):
    echo = engine_made.test_provider("echo")
    threads = set()
    request = request_for(echo, "hi")
    request.on_event = lambda event: threads.add(threading.get_ident())
    caller = threading.Thread(target=echo.invoke, args=(request,))
    caller.start()
    caller.join()
    assert threads == {caller.ident}
