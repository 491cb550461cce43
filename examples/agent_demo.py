"""A tour of brindlax_engine, extended as the engine grows.

Run it with `bash scripts/demo.sh`.
"""

import brindlax_engine as bx


def main() -> None:
    print(f"brindlax_engine {bx.__version__}")
    print(bx.__doc__.splitlines()[0])


if __name__ == "__main__":
    main()
