"""Admitting tool-call arguments that hold one object of many members, against json.loads of the same text.

The wire parser keeps members in their order; appending each member must cost the same whatever
the object's size. Prints the ratio of the two times for objects of 10,000 and 100,000 members;
a parser whose cost grows with the square of the member count shows a ratio that grows tenfold
between the two rows.
"""

import json

import brindlax_engine as bx
from timing import best_of, sized


def arguments(members: int) -> str:
    return "{" + ",".join(f'"{i:x}":0' for i in range(members)) + "}"


def main() -> None:
    for members in sized((10_000, 100_000), (100,)):
        text = arguments(members)
        message = bx.ChatMessage()
        message.role = "assistant"
        message.tool_calls = [bx.ToolCall("call_1", "search", text)]
        engine = best_of(3, lambda message=message: bx.portable_message(message))
        baseline = best_of(3, lambda text=text: json.loads(text))
        print(f"wire parse of {members} members: {engine * 1e3:.1f} ms, json.loads {baseline * 1e3:.1f} ms, "
              f"ratio {engine / baseline:.2f}")


if __name__ == "__main__":
    main()
