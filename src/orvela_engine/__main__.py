"""`python -m orvela_engine` runs the demo program."""

from orvela_engine.demo import main

if __name__ == "__main__":
    raise SystemExit(main())
