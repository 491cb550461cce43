"""A tour of brindlax_engine, extended as the engine grows.

Run it with `bash scripts/demo.sh`.
"""

import brindlax_engine as bx


def main() -> None:
    print(f"brindlax_engine {bx.__version__}: {bx.__doc__.splitlines()[0]}")

    question = bx.ChatMessage(role="user", content="What's the weather in Oslo?")
    answer = bx.ChatMessage(role="assistant", content="Let me check.")
    answer.tool_calls.append(bx.ToolCall(id="call-1", name="weather", arguments='{"city": "Oslo"}'))
    conversation = bx.ChatMessageList([question, answer])
    print(f"\nA conversation of {len(conversation)} messages:")
    for message in conversation:
        calls = ", ".join(f"{c.name}({c.arguments})" for c in message.tool_calls)
        print(f"  {message.role:>9}: {message.content}" + (f"  -> calls {calls}" if calls else ""))

    update = bx.Command("respond", updates=[bx.ChannelWrite("messages", [{"role": "tool", "content": "-3 C"}])])
    print(f"\nA node may route the run: go to {update.goto_node!r} after {list(map(repr, update.updates))}")

    token = bx.CancelToken()
    token.cancel()
    print(f"A cancelled token reads is_cancelled() == {token.is_cancelled()}")


if __name__ == "__main__":
    main()
