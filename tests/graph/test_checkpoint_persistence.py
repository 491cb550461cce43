"""The database stores: what survives the process, how they are built, and how they fail."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

from brindlax_engine import Checkpoint, PendingWrite, PostgresCheckpointStore, SqliteCheckpointStore
from fixtures.checkpoint_stores import psql

# Runs in a separate interpreter: opens a store, then saves or reads thread `thread`.
CHILD = textwrap.dedent(
    """
    import json, sys
    import brindlax_engine as bx

    kind, target, action, thread = sys.argv[1:5]
    store = bx.SqliteCheckpointStore(target) if kind == "sqlite" else bx.PostgresCheckpointStore(target, 1)
    if action == "save":
        checkpoint = bx.Checkpoint()
        checkpoint.id, checkpoint.thread_id = "child-" + thread, thread
        checkpoint.channel_values = {"from": "child"}
        store.save(checkpoint)
    else:
        latest = store.load_latest(thread)
        writes = store.get_writes(thread, latest.id)
        print(json.dumps({"id": latest.id, "values": latest.channel_values, "next": latest.next_nodes,
                          "writes": [w.writes for w in writes]}))
    """
)


def run_child(kind, target, action, thread):
    env = dict(os.environ)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, kind, target, action, thread],
        capture_output=True, text=True, env=env, timeout=60, check=True,
    )  # fmt: skip
    return json.loads(done.stdout) if action == "read" else None


@pytest.fixture(params=["sqlite", "postgres"])
def database(request):
    """(kind, target, open): a database that other processes can open too."""
    kind = request.param
    if kind == "sqlite":
        target = request.getfixturevalue("sqlite_path")
        return kind, target, lambda: SqliteCheckpointStore(target)
    target = request.getfixturevalue("postgres_dsn")
    return kind, target, lambda: PostgresCheckpointStore(target, pool_size=1)


def test_another_process_sees_what_this_one_saved(database):
    kind, target, open_store = database
    thread = f"t-{uuid.uuid4()}"
    store = open_store()
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id = Checkpoint.generate_id(), thread
    checkpoint.channel_values = {"messages": ["hello"], "count": 1}
    checkpoint.next_nodes = ["agent"]
    store.save(checkpoint)
    write = PendingWrite()
    write.task_id, write.writes = "task", [{"channel": "count", "value": 2}]
    store.put_writes(thread, checkpoint.id, write)
    del store

    seen = run_child(kind, target, "read", thread)
    assert seen == {
        "id": checkpoint.id,
        "values": {"messages": ["hello"], "count": 1},
        "next": ["agent"],
        "writes": [[{"channel": "count", "value": 2}]],
    }


def test_this_process_sees_what_another_one_saved(database):
    kind, target, open_store = database
    thread = f"t-{uuid.uuid4()}"
    store = open_store()  # open before the other process writes: nothing is cached
    run_child(kind, target, "save", thread)
    assert store.load_latest(thread).channel_values == {"from": "child"}


# Holds the write lock of an SQLite file from another process for a moment.
WRITE_LOCK_HOLDER = textwrap.dedent(
    """
    import sqlite3, sys, time
    connection = sqlite3.connect(sys.argv[1], isolation_level=None)
    connection.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    time.sleep(0.5)
    connection.execute("COMMIT")
    """
)


def test_a_checkpoints_fields_are_stored_as_compact_json_text(sqlite_path):
    # Files written by earlier versions hold this text, and tools read it: it must not drift.
    awkward = 'q"b\\ \n\t\x01\x7f caf\u00e9 \u20ac \U0001f600'
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id = Checkpoint.generate_id(), "t"
    checkpoint.next_nodes = ["b", awkward, "a"]
    checkpoint.barrier_state = {"join": {"z", awkward}, "": set()}
    checkpoint.channel_versions = {"count": 3, awkward: 18446744073709551615}
    checkpoint.metadata = {"source": "loop", "tasks": [{"node": awkward}], "n": [-1, 0.5, True, None]}
    SqliteCheckpointStore(sqlite_path).save(checkpoint)

    columns = "next_nodes, barrier_state, channel_versions, metadata"
    stored = sqlite3.connect(sqlite_path).execute(f"SELECT {columns} FROM brindlax_checkpoints").fetchone()

    def text(value):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)

    assert stored == (
        text(["b", awkward, "a"]),
        text({"": [], "join": sorted(["z", awkward])}),
        text(checkpoint.channel_versions),
        text(checkpoint.metadata),
    )


def test_sqlite_opens_a_new_file_while_another_process_writes_to_it(tmp_path):
    # Processes that start together on a new file: one writes while the other switches it to WAL.
    path = str(tmp_path / "shared.db")
    sqlite3.connect(path).execute("CREATE TABLE other_application (a)").connection.close()
    holder = subprocess.Popen([sys.executable, "-c", WRITE_LOCK_HOLDER, path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        store = SqliteCheckpointStore(path)
    finally:
        holder.wait(timeout=60)
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id = "a", "t"
    store.save(checkpoint)
    assert sqlite3.connect(path).execute("PRAGMA journal_mode").fetchone() == ("wal",)


def test_sqlite_memory_databases_are_private():
    first, second = SqliteCheckpointStore(":memory:"), SqliteCheckpointStore(":memory:")
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id = "a", "t"
    first.save(checkpoint)
    assert second.load_latest("t") is None
    assert first.load_latest("t").id == "a"


def test_sqlite_creates_a_missing_file(tmp_path):
    path = tmp_path / "new.db"
    SqliteCheckpointStore(str(path))
    assert path.exists()


def test_sqlite_constructor_failures(tmp_path):
    with pytest.raises(RuntimeError, match="Could not open the SQLite checkpoint database"):
        SqliteCheckpointStore(str(tmp_path / "missing" / "x.db"))
    not_a_database = tmp_path / "notes.txt"
    not_a_database.write_bytes(b"this is not a database file, " * 100)
    with pytest.raises(RuntimeError, match="file is not a database"):
        SqliteCheckpointStore(str(not_a_database))
    with pytest.raises(ValueError, match="NUL"):
        SqliteCheckpointStore(str(tmp_path / "a\0b.db"))
    with pytest.raises(TypeError):
        SqliteCheckpointStore(None)


# A server that is not listening: any connection attempt would fail with RuntimeError.
UNREACHABLE = "postgresql://someone:s3cret-pw@127.0.0.1:1/db"


@pytest.mark.parametrize("pool_size", [-1, 2**64, 1.5, None])
def test_postgres_bad_pool_size_types_fail_before_connecting(pool_size):
    with pytest.raises(TypeError):
        PostgresCheckpointStore(UNREACHABLE, pool_size=pool_size)


def test_postgres_refuses_an_empty_pool_before_connecting():
    with pytest.raises(ValueError, match="pool_size must be at least 1"):
        PostgresCheckpointStore(UNREACHABLE, pool_size=0)


@pytest.mark.parametrize(
    ("conn_str", "error"),
    [
        ("host=127.0.0.1 password='s3cret-pw", ValueError),
        ("s3cret-pw", ValueError),
        ("x=s3cret-pw", ValueError),
        ("postgresql://u:s3cret-pw@h:notaport/db", RuntimeError),  # libpq checks the port when connecting
    ],
    ids=["unterminated-quote", "no-equals", "unknown-option", "bad-port"],
)
def test_postgres_malformed_conn_str_is_not_echoed(conn_str, error):
    with pytest.raises(error) as caught:
        PostgresCheckpointStore(conn_str, pool_size=1)
    assert "s3cret-pw" not in str(caught.value)


def test_postgres_connection_failures_do_not_echo_the_password(postgres_dsn):
    with pytest.raises(RuntimeError, match="Could not connect to PostgreSQL") as refused:
        PostgresCheckpointStore(UNREACHABLE, pool_size=1)
    wrong_password = postgres_dsn.replace("@", "wrong-pw-s3cret@", 1)
    with pytest.raises(RuntimeError, match="password authentication failed") as denied:
        PostgresCheckpointStore(wrong_password, pool_size=1)
    for error in (refused.value, denied.value):
        assert "s3cret" not in str(error)
        assert postgres_dsn.split("@")[0] not in str(error)


def test_postgres_counters(postgres_dsn):
    store = PostgresCheckpointStore(postgres_dsn, pool_size=3)
    assert (store.pool_size, store.reconnect_count) == (3, 0)
    with pytest.raises(AttributeError):
        store.pool_size = 1
    with pytest.raises(AttributeError):
        store.reconnect_count = 1


def test_opening_a_postgres_store_on_existing_tables_prints_nothing(postgres_dsn, capfd):
    """The server's notices (such as tables that already exist) are not the module's to print."""
    PostgresCheckpointStore(postgres_dsn, pool_size=1)
    PostgresCheckpointStore(postgres_dsn, pool_size=1)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("in_file", [True, False], ids=["file", "in memory"])
def test_a_forked_process_uses_its_own_sqlite_connection(tmp_path, in_file):
    """A file is opened anew in the child (SQLite's locks belong to the process that took them);
    an in-memory database is the child's own copy and keeps what the parent had saved."""
    script = textwrap.dedent("""
        import os, sys, warnings
        from brindlax_engine import Checkpoint, SqliteCheckpointStore

        warnings.simplefilter("ignore", DeprecationWarning)
        store = SqliteCheckpointStore(sys.argv[1])

        def save(step):
            record = Checkpoint()
            record.id, record.thread_id, record.step = Checkpoint.generate_id(), "t", step
            store.save(record)

        save(1)
        child = os.fork()
        if child == 0:
            save(2)
            print("child", [c.step for c in store.list("t")], flush=True)
            del store
            sys.exit(0)
        os.waitpid(child, 0)
        save(3)
        print("parent", [c.step for c in store.list("t")], flush=True)
    """)
    target = str(tmp_path / "fork.db") if in_file else ":memory:"
    done = subprocess.run([sys.executable, "-c", script, target], capture_output=True, text=True, timeout=60)
    parent = [3, 2, 1] if in_file else [3, 1]
    assert (done.returncode, done.stdout, done.stderr) == (0, f"child [2, 1]\nparent {parent}\n", "")


def test_a_forked_process_opens_its_own_postgres_connections(postgres_dsn):
    """An inherited connection shares its socket with the parent: the child must neither talk on
    it nor end the parent's session when it closes the store."""
    script = textwrap.dedent("""
        import os, sys, uuid, warnings
        from brindlax_engine import Checkpoint, PostgresCheckpointStore

        warnings.simplefilter("ignore", DeprecationWarning)
        store = PostgresCheckpointStore(sys.argv[1], pool_size=1)
        thread = f"fork-{uuid.uuid4()}"

        def save(step):
            record = Checkpoint()
            record.id, record.thread_id, record.step = Checkpoint.generate_id(), thread, step
            store.save(record)

        save(1)
        child = os.fork()
        if child == 0:
            save(2)
            del store
            sys.exit(0)
        os.waitpid(child, 0)
        save(3)
        print([c.step for c in store.list(thread)], store.reconnect_count, flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script, postgres_dsn], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[3, 2, 1] 0\n", "")


@pytest.mark.parametrize("last_before_restart", ["save", "read"])
def test_postgres_replaces_connections_broken_by_a_server_restart(postgres_dsn, restart_postgres, last_before_restart):
    # A read leaves the answer to its COMMIT for the connection's next operation to read.
    store = PostgresCheckpointStore(postgres_dsn, pool_size=1)
    thread = f"t-{uuid.uuid4()}"
    first, second = Checkpoint(), Checkpoint()
    for record, step in ((first, 1), (second, 2)):
        record.id, record.thread_id, record.step = Checkpoint.generate_id(), thread, step
    store.save(first)
    if last_before_restart == "read":
        assert store.load_latest(thread).id == first.id
    restart_postgres()
    store.save(second)
    assert store.reconnect_count == 1
    assert [c.step for c in store.list(thread)] == [2, 1]



def test_postgres_runs_an_operation_again_when_its_session_is_ended_under_it(postgres_dsn):
    """An administrator ends the store's server session again and again while it works: an operation
    whose session ends under it, with the server's FATAL error read before libpq saw the close, runs
    again on a new connection."""
    name = f"ended-{uuid.uuid4().hex[:12]}"
    separator = ("&" if "?" in postgres_dsn else "?") if "://" in postgres_dsn else " "
    store = PostgresCheckpointStore(f"{postgres_dsn}{separator}application_name={name}", pool_size=1)
    thread = f"t-{uuid.uuid4()}"
    write = PendingWrite()
    write.task_id, write.node_name, write.writes = "task", "node", [{"channel": "c", "value": 1}]
    done, failures = threading.Event(), []

    def work():
        while not done.is_set():
            try:
                store.put_writes(thread, "checkpoint", write)
            except RuntimeError as error:
                failures.append(str(error))

    worker = threading.Thread(target=work)
    worker.start()
    try:
        for _ in range(100):
            psql(postgres_dsn, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'")
    finally:
        done.set()
        worker.join()
    assert failures == [] and store.reconnect_count > 0
    store.clear_writes(thread, "checkpoint")
