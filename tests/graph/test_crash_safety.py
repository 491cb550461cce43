"""A writer killed in the middle of SQLite checkpoint saves loses nothing it reported as saved:
every checkpoint whose save returned loads whole afterwards, and the file stays sound."""

import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

from brindlax_engine import SqliteCheckpointStore

WRITER = textwrap.dedent("""
    import os, sys
    from brindlax_engine import Checkpoint, SqliteCheckpointStore

    store = SqliteCheckpointStore(sys.argv[1])
    for step in range(10**9):
        record = Checkpoint()
        record.id, record.thread_id, record.step = Checkpoint.generate_id(), f"t{step % 4}", step
        record.channel_values = {"step": step, "text": "x" * (step % 50) * 100}
        store.save(record)
        os.write(1, f"{record.id} {step}\\n".encode())  # one write: a line arrives whole or not at all
""")

ROUNDS = 8
SAVES_BEFORE_KILL = 25


def saves_of_a_writer_killed_mid_run(path):
    """Starts a writer, lets it report some saves, kills it with SIGKILL; returns what it reported."""
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE, text=True)
    reported, enough = [], threading.Event()

    def read():
        for line in writer.stdout:
            if line.endswith("\n"):
                reported.append(line.split())
            if len(reported) >= SAVES_BEFORE_KILL:
                enough.set()
        enough.set()

    reader = threading.Thread(target=read)
    reader.start()
    assert enough.wait(60), "the writer reported no saves"
    writer.send_signal(signal.SIGKILL)
    writer.wait(60)
    reader.join(60)
    assert writer.returncode == -signal.SIGKILL
    return reported


def test_every_reported_save_survives_writers_killed_mid_save(tmp_path):
    path = str(tmp_path / "crash.db")
    reported = [save for _ in range(ROUNDS) for save in saves_of_a_writer_killed_mid_run(path)]
    store = SqliteCheckpointStore(path)
    for checkpoint_id, step in reported:
        loaded = store.load_by_id(checkpoint_id)
        assert loaded is not None, f"checkpoint {checkpoint_id} was reported saved and is gone"
        assert (loaded.step, loaded.channel_values["step"]) == (int(step), int(step))
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
