"""Python -> engine JSON -> Python for a large nested document, against json.loads(json.dumps(x)).

Prints the ratio engine_time / json_module_time (below 1.0: the engine conversion is faster) for
the round trip, then for each direction: Python -> engine (a ChatTool's parameters assigned)
against json.dumps, and engine -> Python (read back) against json.loads of the same text. These
go through the engine's JSON tree. The next line takes the direct path into a run's channel
values: a RunConfig made with the document as its input, and that input read back.

Then the memory that idle threads keep: in a fresh process, 16 and 64 threads each convert the
document once (a ChatTool's parameters assigned, and the tool dropped) and then wait. Prints how
far the process's resident memory grew from before the threads started, while they wait and once
they ended, beside the same threads started without converting anything (goal: at most 16 MiB
above the start while they wait, whatever their number).
"""

import concurrent.futures
import json
import multiprocessing
import os
import threading

from brindlax_engine import ChatTool, RunConfig
from timing import best_of, sized

MiB = 1 << 20


def make_document(records: int = sized(2000, 20)) -> dict:
    return {
        "records": [
            {
                "id": i,
                "name": f"record-{i}",
                "score": i * 0.5,
                "active": i % 2 == 0,
                "tags": ["a", "b", "c"],
                "nested": {"depth": {"values": list(range(10)), "note": None}},
            }
            for i in range(records)
        ]
    }


def main() -> None:
    document = make_document()
    tool = ChatTool()

    def engine_round_trip():
        tool.parameters = document
        return tool.parameters

    assert engine_round_trip() == json.loads(json.dumps(document))
    engine = best_of(15, engine_round_trip)
    baseline = best_of(15, lambda: json.loads(json.dumps(document)))
    print(f"json conversion round trip: engine {engine * 1e3:.2f} ms, json module {baseline * 1e3:.2f} ms, "
          f"ratio {engine / baseline:.2f}")

    def assign():
        tool.parameters = document

    text = json.dumps(document)
    into = best_of(15, assign)
    dumps = best_of(15, lambda: json.dumps(document))
    out_of = best_of(15, lambda: tool.parameters)
    loads = best_of(15, lambda: json.loads(text))
    print(f"json conversion, Python -> engine: {into * 1e3:.2f} ms, json.dumps {dumps * 1e3:.2f} ms, "
          f"ratio {into / dumps:.2f}; engine -> Python: {out_of * 1e3:.2f} ms, json.loads {loads * 1e3:.2f} ms, "
          f"ratio {out_of / loads:.2f}")

    config = RunConfig(input={"doc": document})
    assert config.input == {"doc": json.loads(text)}
    into = best_of(15, lambda: RunConfig(input={"doc": document}))
    out_of = best_of(15, lambda: config.input)
    print(f"channel values, Python -> engine: {into * 1e3:.2f} ms, ratio to json.dumps {into / dumps:.2f}; "
          f"engine -> Python: {out_of * 1e3:.2f} ms, ratio to json.loads {out_of / loads:.2f}; "
          f"round trip ratio {(into + out_of) / baseline:.2f}")
    idle_threads_memory()


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def idle_threads_growth(count: int, convert: bool) -> tuple[int, int]:
    """How far resident memory grew while `count` threads wait, each having converted the document
    once when `convert`, and once they ended."""
    document = make_document()
    ChatTool().parameters = document  # the process's one-time set-up done before the start
    waiting, converted = threading.Event(), threading.Barrier(count + 1)

    def convert_once_and_wait():
        if convert:
            ChatTool().parameters = document
        converted.wait()
        waiting.wait()

    start = resident_bytes()
    threads = [threading.Thread(target=convert_once_and_wait) for _ in range(count)]
    for thread in threads:
        thread.start()
    converted.wait()
    while_waiting = resident_bytes() - start
    waiting.set()
    for thread in threads:
        thread.join()
    return while_waiting, resident_bytes() - start


def in_fresh_process(function, *arguments):
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as process:
        return process.submit(function, *arguments).result()


def idle_threads_memory() -> None:
    for count in sized((16, 64), (2,)):
        waiting, ended = in_fresh_process(idle_threads_growth, count, True)
        bare_waiting, bare_ended = in_fresh_process(idle_threads_growth, count, False)
        print(f"json conversion, memory of {count} idle threads that each converted the document once: "
              f"{waiting / MiB:.1f} MiB above the start while they wait, {ended / MiB:.1f} MiB once they ended; "
              f"the same threads converting nothing {bare_waiting / MiB:.1f} and {bare_ended / MiB:.1f} MiB "
              f"(goal: at most 16 MiB while they wait)")


if __name__ == "__main__":
    main()
