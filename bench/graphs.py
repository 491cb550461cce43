"""A chain graph of Python nodes shared by the benchmarks."""

import brindlax_engine as bx


class StepNode(bx.GraphNode):
    """Adds one to the "count" channel through a plain function, so a loop can call the same one."""

    def __init__(self, name, step):
        self.name, self.step = name, step

    def get_name(self):
        return self.name

    def run(self, input):
        return [bx.ChannelWrite("count", self.step(input.state.get("count")))]


def add_one(value):
    return value + 1


def chain_engine(length, step=add_one, store=None):
    """A graph of `length` nodes in a row, each adding one to "count"."""
    names = [f"n{i}" for i in range(length)]
    stops = [bx.START_NODE, *names, bx.END_NODE]
    registry = bx.GraphRegistry()
    registry.register_type("step", lambda name, config, ctx: StepNode(name, step))
    definition = {
        "channels": {"count": {"default": 0}},
        "nodes": {name: {"type": "step"} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(stops, stops[1:])],
    }
    return bx.GraphEngine.compile(definition, bx.NodeContext(), store, registry)
