"""Python -> engine JSON -> Python for a large nested document, against json.loads(json.dumps(x)).

Prints the ratio engine_time / json_module_time (below 1.0: the engine conversion is faster) for
the round trip, then for each direction: Python -> engine (a ChatTool's parameters assigned)
against json.dumps, and engine -> Python (read back) against json.loads of the same text. These
go through the engine's JSON tree. The last line takes the direct path into a run's channel
values: a RunConfig made with the document as its input, and that input read back.
"""

import json

from brindlax_engine import ChatTool, RunConfig
from timing import best_of, sized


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

if __name__ == "__main__":
    main()
