"""`python -m orvela_engine.demo` runs the demo program."""

from orvela_engine.demo.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
