"""The client's CPU time for a streamed send whose agent reports its work as status messages, each
with a message of its own, as the A2A SDK's task updater sends them: 5,000, 10,000 and 20,000
updates, then the task completed.

Each update adds its message to the task's history; the client finds a message's id, and an
artifact's, at once however long the task has grown, so the time per update stays flat from row
to row. A client that scanned the history for every update would show it doubling with each row.

The agent is a small asyncio server in a process of its own, so that it costs the client's
process nothing: it answers every streamed send with a stream made before it starts, in one
write. The figure is the client process's CPU time (time.process_time), the callback's included.
"""

import asyncio
import json
import multiprocessing
import time
import uuid

from bench_model_calls import read_request

from brindlax_engine import a2a
from timing import sized

UPDATES = sized((5_000, 10_000, 20_000), (50,))
ROUNDS = sized(3, 1)
ID_MARK = b"@@request-id@@"


def event(result) -> bytes:
    text = json.dumps({"jsonrpc": "2.0", "id": 0, "result": result}).replace('"id": 0', f'"id": {ID_MARK.decode()}', 1)
    return f"data: {text}\n\n".encode()


def status_update(state: str, message_id: str | None = None, text: str = "") -> bytes:
    status = {"state": state, "timestamp": "2026-01-01T00:00:00Z"}
    if message_id is not None:
        status["message"] = {"messageId": message_id, "role": "ROLE_AGENT", "taskId": "t-1", "contextId": "c-1",
                             "parts": [{"text": text}]}
    return event({"statusUpdate": {"taskId": "t-1", "contextId": "c-1", "status": status}})


def stream_of(updates: int) -> bytes:
    task = event({"task": {"id": "t-1", "contextId": "c-1", "status": {"state": "TASK_STATE_SUBMITTED"}}})
    working = [status_update("TASK_STATE_WORKING", str(uuid.uuid4()), f"step {n} done") for n in range(updates)]
    return b"".join([task, *working, status_update("TASK_STATE_COMPLETED")])


async def answer(reader, writer, streams):
    try:
        while True:
            head, body = await read_request(reader)
            if not head.startswith(b"POST"):
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            request = json.loads(body)
            updates = int(request["params"]["message"]["parts"][0]["text"])
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                         + streams[updates].replace(ID_MARK, json.dumps(request["id"]).encode()))
            await writer.drain()
            break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


def serve(ports):
    streams = {updates: stream_of(updates) for updates in UPDATES}

    async def main():
        server = await asyncio.start_server(lambda reader, writer: answer(reader, writer, streams), "127.0.0.1", 0)
        ports.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def client_cpu_seconds(client, updates: int) -> float:
    events = []
    start = time.process_time()
    task = client.send_message_stream(str(updates), events.append)
    spent = time.process_time() - start
    assert (len(task.history), len(events)) == (updates, updates + 2), (len(task.history), len(events))
    return spent


def main() -> None:
    ports = multiprocessing.Queue()
    agent = multiprocessing.Process(target=serve, args=(ports,), daemon=True)
    agent.start()
    try:
        client = a2a.A2AClient(f"http://127.0.0.1:{ports.get(timeout=60)}")
        client.set_timeout(600)
        for updates in UPDATES:
            spent = min(client_cpu_seconds(client, updates) for _ in range(ROUNDS))
            print(f"stream of {updates} status updates: {spent:.3f} s of client CPU, "
                  f"{spent / updates * 1e6:.1f} us per update")
    finally:
        agent.terminate()
        agent.join()


if __name__ == "__main__":
    main()
