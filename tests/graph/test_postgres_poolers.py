"""PostgreSQL stores reached through PgBouncer, in session and in transaction pooling.

In transaction pooling a client's consecutive transactions may run on different server
connections, and a server connection serves many clients in turn, with whatever statements they
prepared on it. Two stores working from several threads at once must still see every operation
do what it says.
"""

import uuid
from concurrent.futures import ThreadPoolExecutor

import brindlax_engine as bx
from brindlax_engine import Checkpoint, PendingWrite, PostgresCheckpointStore
from fixtures.graphs import chain, definition, registry_of

WORKERS, RUNS, STEPS = 8, 10, 6


def checkpoint_of(thread_id, step):
    checkpoint = Checkpoint()
    checkpoint.id, checkpoint.thread_id, checkpoint.step = Checkpoint.generate_id(), thread_id, step
    checkpoint.channel_values = {
        "step": step,
        "note": f"{thread_id} at {step} " * 60,  # long enough to be kept as a blob of its own
        "messages": [{"role": "user", "content": f"{thread_id} message {n}"} for n in range(40 + step)],
    }
    return checkpoint


def write_of(step):
    write = PendingWrite()
    write.task_id, write.node_name, write.writes = f"task-{step}", "worker", [{"channel": "out", "value": step}]
    return write


def work_a_thread(store, thread_id):
    """Every operation of a store on one thread, each checked by reading back what it did."""
    saved = []
    for step in range(STEPS):
        checkpoint = checkpoint_of(thread_id, step)
        store.save(checkpoint)
        saved.append(checkpoint)
        store.put_writes(thread_id, checkpoint.id, write_of(step))
        assert [w.task_id for w in store.get_writes(thread_id, checkpoint.id)] == [f"task-{step}"]
        assert store.load_by_id(checkpoint.id).channel_values == checkpoint.channel_values
        assert store.load_latest(thread_id).id == checkpoint.id
        store.clear_writes(thread_id, checkpoint.id)
        assert store.get_writes(thread_id, checkpoint.id) == []
    assert [c.id for c in store.list(thread_id, STEPS)] == [c.id for c in reversed(saved)]
    store.delete_thread(thread_id)
    assert (store.load_latest(thread_id), store.load_by_id(saved[0].id)) == (None, None)


def counting_engine(store):
    """An engine whose runs append to "messages" the count they find there, at each of two nodes."""
    graph = definition({"a": "count", "b": "count"}, chain("a", "b"), {"messages": {"reducer": "append", "default": []}})
    count = lambda input: [bx.ChannelWrite("messages", [len(input.state.get("messages"))])]  # noqa: E731
    return bx.GraphEngine.compile(graph, bx.NodeContext(), store, registry=registry_of(count=count))


def run_and_work_a_thread(engine, store, thread_id):
    # Runs release the GIL, so the stores serve the workers' runs at once.
    for _ in range(RUNS):
        assert engine.run(bx.RunConfig(thread_id=thread_id)).output == {"messages": [0, 1]}
    assert len(store.list(thread_id, 10 * RUNS)) == 3 * RUNS
    work_a_thread(store, f"{thread_id}-direct")


def test_two_stores_work_from_many_threads_through_pgbouncer(pgbouncer_dsn):
    # The second store prepares its statements on server connections the first one used.
    stores = [PostgresCheckpointStore(pgbouncer_dsn, pool_size=3) for _ in range(2)]
    engines = [counting_engine(store) for store in stores]
    run = uuid.uuid4().hex
    with ThreadPoolExecutor(WORKERS) as pool:
        done = [pool.submit(run_and_work_a_thread, engines[n % 2], stores[n % 2], f"pooled-{run}-{n}")
                for n in range(WORKERS)]  # fmt: skip
        for future in done:
            future.result()
    assert [s.reconnect_count for s in stores] == [0, 0]
