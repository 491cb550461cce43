"""Writes the type stubs of brindlax_engine._brindlax from the built module (CMakeLists.txt runs it).

    python cmake/type_stubs.py PACKAGE_PARENT OUTPUT_DIR

PACKAGE_PARENT holds an importable brindlax_engine package with the built module in it; the
stubs go to OUTPUT_DIR/brindlax_engine/_brindlax/. pybind11-stubgen reads the module; this adds
what it cannot see from there:
- an enum member named by a Python keyword (HookPredicateKind.True) cannot be spelled in a stub,
  so it is left out (it is still reached with getattr);
- instances of a class with an attribute dictionary take any attribute (NodeContext's
  `_pytools`), so the class gets __getattr__ and __setattr__;
- a parameter whose default is None takes None;
- a parameter pybind11 shows as list[X] takes any sequence of X, as its list conversion does;
- pybind11's iterator class is a typing.Iterator;
- pybind11's == and != answer NotImplemented for another type, so they take any object; a class
  that has them is unhashable at run time, which its stub leaves unsaid, since a stub cannot
  say it in a way mypy accepts;
- a property that CPython reads without pybind11 (include/brindlax/pybind/direct_calls.hpp) has
  no signature to read its type from: DIRECT_PROPERTIES gives it.
"""

import importlib
import keyword
import logging
import sys
from pathlib import Path

from pybind11_stubgen import CLIArgs, arg_parser, stub_parser_from_args
from pybind11_stubgen.printer import Printer
from pybind11_stubgen.structs import (
    Argument,
    Class,
    Function,
    Identifier,
    Method,
    Module,
    Property,
    QualifiedName,
    ResolvedType,
    Value,
)
from pybind11_stubgen.writer import Writer

MODULE = "brindlax_engine._brindlax"

# Enums whose values stand as argument defaults, and where each is defined.
ENUM_LOCATIONS = {
    "ArtifactExecutionMode": MODULE,
    "CacheScope": MODULE,
    "ExecutionGuarantee": MODULE,
    "Mode": f"{MODULE}.ChannelWrite",
    "ProviderImageDetail": MODULE,
    "ProviderMode": MODULE,
    "ProviderRole": MODULE,
    "StreamMode": MODULE,
}

ANY = ResolvedType(QualifiedName.from_str("typing.Any"))

# Class, property and the class it reads as, of each direct property.
DIRECT_PROPERTIES = {("NodeInput", "state"): "GraphState"}


def typed(name: str, parameters=None) -> ResolvedType:
    return ResolvedType(QualifiedName.from_str(name), parameters)


def mend_function(function: Function) -> None:
    for argument in function.args:
        annotation = argument.annotation
        if isinstance(annotation, ResolvedType) and str(annotation.name) == "list" and annotation.parameters:
            argument.annotation = typed("typing.Sequence", annotation.parameters)
        if isinstance(argument.default, Value) and argument.default.repr == "None" and argument.annotation:
            if "None" not in str(argument.annotation):
                argument.annotation = typed("typing.Optional", [argument.annotation])
    if isinstance(function.returns, ResolvedType) and str(function.returns.name) == "pybind11_builtins.iterator":
        function.returns = typed("typing.Iterator", [ANY])


def attribute_methods() -> list[Method]:
    name = Argument(Identifier("name"), annotation=typed("str"))
    value = Argument(Identifier("value"), annotation=ANY)
    return [
        Method(Function(Identifier("__getattr__"), [Argument(Identifier("self")), name], returns=ANY), None),
        Method(
            Function(Identifier("__setattr__"), [Argument(Identifier("self")), name, value], returns=typed("None")),
            None,
        ),
    ]


def direct_properties(stub: Class) -> list[Property]:
    self = Argument(Identifier("self"))
    return [
        Property(Identifier(name), None, getter=Function(Identifier(name), [self], returns=typed(returned)))
        for (owner, name), returned in DIRECT_PROPERTIES.items()
        if owner == stub.name
    ]


def mend_class(stub: Class, runtime: type) -> None:
    stub.properties.extend(direct_properties(stub))
    stub.fields = [
        field for field in stub.fields
        if not keyword.iskeyword(field.attribute.name) and field.attribute.name != "__hash__"
    ]
    for method in stub.methods:
        mend_function(method.function)
        if method.function.name in ("__eq__", "__ne__"):
            method.function.args[1].annotation = typed("object")
    for prop in stub.properties:
        for accessor in (prop.getter, prop.setter):
            if accessor is not None:
                mend_function(accessor)
    if "__dict__" in vars(runtime):
        bound = {method.function.name for method in stub.methods}
        stub.methods.extend(method for method in attribute_methods() if method.function.name not in bound)
    for nested in stub.classes:
        mend_class(nested, getattr(runtime, nested.name))


def mend_module(stub: Module, runtime) -> None:
    for function in stub.functions:
        mend_function(function)
    for cls in stub.classes:
        mend_class(cls, getattr(runtime, cls.name))
    for submodule in stub.sub_modules:
        mend_module(submodule, getattr(runtime, submodule.name))


def main(package_parent: str, output_dir: str) -> None:
    logging.basicConfig(level=logging.INFO, format="pybind11-stubgen: %(message)s")
    sys.path.insert(0, package_parent)
    arguments = [f"--enum-class-locations=^{name}$:{location}" for name, location in ENUM_LOCATIONS.items()]
    parser = stub_parser_from_args(arg_parser().parse_args([*arguments, MODULE], namespace=CLIArgs()))
    runtime = importlib.import_module(MODULE)
    stub = parser.handle_module(QualifiedName.from_str(MODULE), runtime)
    parser.finalize()
    mend_module(stub, runtime)
    target = Path(output_dir, *MODULE.split(".")[:-1])
    target.mkdir(parents=True, exist_ok=True)
    Writer().write_module(stub, Printer(invalid_expr_as_ellipses=True), to=target)


if __name__ == "__main__":
    main(*sys.argv[1:])
