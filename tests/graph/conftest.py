"""Checkpoint store fixtures: one of each kind of store, and the PostgreSQL test server.

PostgreSQL tests use the server named by BRINDLAX_TEST_POSTGRES_DSN. scripts/test.sh starts a
throwaway one when the variable is unset, and then also sets BRINDLAX_TEST_POSTGRES_DIR so the
reconnection test can restart it.
"""

import os
import subprocess
import uuid
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

import pytest

from brindlax_engine import InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore
from fixtures.checkpoint_stores import (
    DictCheckpointStore,
    IndexedDictCheckpointStore,
    RebuildingCheckpointStore,
    psql,
)
from fixtures.pgbouncer import PgBouncer, pgbouncer_program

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


def with_database(dsn, name):
    """The DSN of database `name` on the server of `dsn`."""
    if "://" in dsn:
        return urlunsplit(urlsplit(dsn)._replace(path=f"/{name}"))
    return f"{dsn} dbname={name}"


@pytest.fixture(params=["repeatable read", "serializable"])
def strict_postgres_dsn(request, postgres_dsn):
    """A new database of the test server whose transactions default to `repeatable read` or
    `serializable`, as a server's, database's or role's settings may make them."""
    name = f"brindlax_strict_{uuid.uuid4().hex[:16]}"
    psql(postgres_dsn, f"CREATE DATABASE {name}")
    psql(postgres_dsn, f"ALTER DATABASE {name} SET default_transaction_isolation = '{request.param}'")
    yield with_database(postgres_dsn, name)
    psql(postgres_dsn, f"DROP DATABASE {name} WITH (FORCE)")


@pytest.fixture
def private_dsn(postgres_dsn):
    """A database of its own on the test server, for tests that change its tables or its layout
    record."""
    name = f"brindlax_test_{uuid.uuid4().hex}"
    psql(postgres_dsn, f"CREATE DATABASE {name}")
    yield with_database(postgres_dsn, name)
    psql(postgres_dsn, f"DROP DATABASE {name} WITH (FORCE)")


# Pool mode and the server connections PgBouncer keeps: in session pooling one per client
# connection; in transaction pooling fewer, so clients take turns on them, and with one, every
# client's statements meet on it.
PGBOUNCER_POOLS = {
    "session": ("session", 20),
    "transaction": ("transaction", 2),
    "transaction-one-server-connection": ("transaction", 1),
}


@pytest.fixture(params=list(PGBOUNCER_POOLS))
def pgbouncer_dsn(request, postgres_dsn):
    """The test server through a PgBouncer of its own, in session or in transaction pooling."""
    if pgbouncer_program() is None:
        reason = "pgbouncer is not installed (Debian package pgbouncer)"
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    with PgBouncer(postgres_dsn, *PGBOUNCER_POOLS[request.param]) as pgbouncer:
        yield pgbouncer.dsn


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
    if kind == "python, rebuilding":
        return RebuildingCheckpointStore()
    if kind == "python, finding requests":
        return IndexedDictCheckpointStore()
    return DictCheckpointStore()


@pytest.fixture(params=STORE_KINDS)
def store(request):
    """One store of each kind; the PostgreSQL one shares its database with the other tests."""
    return make_store(request.param, request)


@pytest.fixture(params=ENGINE_STORE_KINDS)
def engine_store(request):
    return make_store(request.param, request)


@pytest.fixture(params=[*STORE_KINDS, "python, rebuilding"])
def any_store(request):
    """Each store, and a Python store that hands back records it rebuilt from their fields."""
    return make_store(request.param, request)


@pytest.fixture(params=[*STORE_KINDS, "python, finding requests"])
def request_store(request):
    """Each store, and a Python store that finds a request's checkpoints itself
    (load_latest_of_request) where the others leave the engine to read its history."""
    return make_store(request.param, request)
