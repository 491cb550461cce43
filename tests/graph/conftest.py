"""Checkpoint store fixtures: one of each kind of store, and the PostgreSQL test server.

PostgreSQL tests use the server named by BRINDLAX_TEST_POSTGRES_DSN. scripts/test.sh starts a
throwaway one when the variable is unset, and then also sets BRINDLAX_TEST_POSTGRES_DIR so the
reconnection test can restart it.
"""

import functools
import json
import os
import subprocess
from pathlib import Path

import pytest

from brindlax_engine import (
    CheckpointStore,
    InMemoryCheckpointStore,
    PostgresCheckpointStore,
    SqliteCheckpointStore,
)

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def postgres_dsn():
    dsn = os.environ.get("BRINDLAX_TEST_POSTGRES_DSN")
    if not dsn:
        reason = "BRINDLAX_TEST_POSTGRES_DSN is not set (scripts/test.sh starts a server and sets it)"
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    return dsn


@pytest.fixture
def restart_postgres(postgres_dsn):
    """Restarts the test server, which drops every open connection to it."""
    state = os.environ.get("BRINDLAX_TEST_POSTGRES_DIR")
    if not state:
        pytest.skip("the PostgreSQL server was not started by scripts/test.sh, so it cannot be restarted here")
    return lambda: subprocess.run(["bash", str(ROOT / "scripts/postgres.sh"), "restart", state], check=True)


class DictCheckpointStore(CheckpointStore):
    """A checkpoint store written in Python, keeping what the engine hands it in dicts.

    Channel values are deduplicated like the engine's stores do, so the same behaviour table
    holds for it.
    """

    def __init__(self):
        super().__init__()
        self.checkpoints = {}  # id -> (save order, checkpoint, blob keys)
        self.blobs = {}  # blob key -> number of references
        self.writes = {}  # (thread id, checkpoint id) -> {task id: write}
        self.saved = 0

    @property
    def blob_count(self):
        return len(self.blobs)

    def save(self, checkpoint):
        order = self.saved
        if checkpoint.id in self.checkpoints:
            order = self.checkpoints[checkpoint.id][0]
            self._forget(checkpoint.id)
        self.saved += 1
        values = checkpoint.channel_values
        keys = [json.dumps(v, sort_keys=True) for v in values.values()] if isinstance(values, dict) else []
        for key in keys:
            self.blobs[key] = self.blobs.get(key, 0) + 1
        self.checkpoints[checkpoint.id] = (order, checkpoint, keys)

    def load_latest(self, thread_id):
        history = self.list(thread_id, 1)
        return history[0] if history else None

    def load_by_id(self, checkpoint_id):
        entry = self.checkpoints.get(checkpoint_id)
        return entry[1] if entry else None

    def list(self, thread_id, limit):
        entries = sorted((e for e in self.checkpoints.values() if e[1].thread_id == thread_id), key=lambda e: -e[0])
        return tuple(entry[1] for entry in entries[:limit])

    def delete_thread(self, thread_id):
        for checkpoint_id in [i for i, e in self.checkpoints.items() if e[1].thread_id == thread_id]:
            self._forget(checkpoint_id)
        self.writes = {key: w for key, w in self.writes.items() if key[0] != thread_id}

    def put_writes(self, thread_id, checkpoint_id, write):
        self.writes.setdefault((thread_id, checkpoint_id), {})[write.task_id] = write

    def get_writes(self, thread_id, checkpoint_id):
        return list(self.writes.get((thread_id, checkpoint_id), {}).values())

    def clear_writes(self, thread_id, checkpoint_id):
        self.writes.pop((thread_id, checkpoint_id), None)

    def _forget(self, checkpoint_id):
        for key in self.checkpoints.pop(checkpoint_id)[2]:
            self.blobs[key] -= 1
            if not self.blobs[key]:
                del self.blobs[key]


class ThroughEngine:
    """Calls a store the way the engine does: through the CheckpointStore interface, so a Python
    store is reached through its trampoline and an engine store through its own implementation."""

    def __init__(self, store):
        self.store = store

    def __getattr__(self, name):
        return functools.partial(getattr(CheckpointStore, name), self.store)


@pytest.fixture
def sqlite_path(tmp_path):
    return str(tmp_path / "checkpoints.db")


STORE_KINDS = ["memory", "sqlite", "postgres", "python"]
ENGINE_STORE_KINDS = ["memory", "sqlite", "postgres"]


def make_store(kind, request):
    if kind == "memory":
        return InMemoryCheckpointStore()
    if kind == "sqlite":
        return SqliteCheckpointStore(request.getfixturevalue("sqlite_path"))
    if kind == "postgres":
        return PostgresCheckpointStore(request.getfixturevalue("postgres_dsn"), pool_size=2)
    return DictCheckpointStore()


@pytest.fixture(params=STORE_KINDS)
def store(request):
    """One store of each kind; the PostgreSQL one shares its database with the other tests."""
    return make_store(request.param, request)


@pytest.fixture(params=ENGINE_STORE_KINDS)
def engine_store(request):
    return make_store(request.param, request)
