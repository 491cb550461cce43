import threading

import pytest

from brindlax_engine import CancelToken


def test_cancel_sets_the_flag_once_and_for_all():
    token = CancelToken()
    assert token.is_cancelled() is False
    assert token.cancel() is None
    assert token.cancel() is None
    assert token.is_cancelled() is True


def test_cancel_from_another_thread_is_seen_by_the_next_poll():
    token = CancelToken()
    polled_true = threading.Event()

    def poll():
        while not token.is_cancelled():
            pass
        polled_true.set()

    poller = threading.Thread(target=poll)
    poller.start()
    threading.Thread(target=token.cancel).start()
    assert polled_true.wait(timeout=10)
    poller.join()


def test_methods_take_no_arguments():
    with pytest.raises(TypeError):
        CancelToken().cancel(True)
