"""The command line: options, the run from corpus to report, and the printed tables."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from orvela_engine.demo import checkpoint, compress
from orvela_engine.demo.baselines import NGramBaselines, as_text
from orvela_engine.demo.corpus import (DEFAULT_MAX_CORPUS_BYTES, PRESETS, DemoError, Vocabulary, describe_mode,
                                       load_corpus, split_corpus)
from orvela_engine.demo.evaluation import FLOOR_SHARE, NATIVE_MODEL, Score, compression_scores, stretch_ends
from orvela_engine.demo.model import SpikingModel

PROGRAM = "orvela-demo"
MODEL = "spiking model"
REPORT_VERSION = 1


@dataclasses.dataclass(frozen=True)
class Settings:
    """Sizes and rates of one run; all of them decide the results."""

    train_chars: int
    validation_chars: int
    test_chars: int
    curve_chars: int  # test characters the learning curves are measured on
    curve_points: int
    generate_chars: int
    orders: int = 10  # context neurons for the last 0 .. N characters
    mix_rate: float = 0.1
    mix_every: int = 1  # the mixture learns at every this-many-th training character
    # Characters modelled: the most frequent of the training text. The work per
    # character read grows with their number (the order-0 context and every
    # distribution cover all of them), so a corpus of thousands of distinct
    # characters reads the rarer ones as one unknown character.
    max_vocabulary: int = 256


QUICK = Settings(train_chars=20_000, validation_chars=1_000, test_chars=2_000,
                 curve_chars=500, curve_points=5, generate_chars=120)
DEFAULT = Settings(train_chars=1_000_000, validation_chars=5_000, test_chars=20_000,
                   curve_chars=2_000, curve_points=7, generate_chars=240)


# ------------------------------------------------------------------ options


def bounded(low: int, high: int):
    """An argparse type for an integer from low to high."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low:,} to {high:,}: {text}")
        return value

    return convert


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    def prompt(text: str) -> str:
        if not text:
            raise argparse.ArgumentTypeError("must not be empty")
        return text

    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Train a spiking next-character model and measure it against n-gram baselines "
                    "(top-1, top-5, bits per character on held-out text).",
        epilog=compress.EPILOG)
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--corpus", metavar="FILE", help="a UTF-8 text file to learn from")
    source.add_argument("--corpus-preset", choices=PRESETS, default="help",
                        help="a corpus that ships with Python: 'help' (the help topics, default) or "
                             "'stdlib' (source of a few standard-library modules)")
    parser.add_argument("--max-corpus-bytes", type=bounded(1, 2**62), default=DEFAULT_MAX_CORPUS_BYTES,
                        metavar="N", help="refuse a corpus file larger than this (default 64 MB)")
    parser.add_argument("--quick", action="store_true", help="a small run of a few seconds")
    parser.add_argument("--seed", type=bounded(0, 2**63 - 1), default=0, help="seed of the generation (default 0)")
    parser.add_argument("--train-chars", type=bounded(1, 10**9), metavar="N", help="characters to train on")
    parser.add_argument("--test-chars", type=bounded(1, 10**9), metavar="N",
                        help="held-out characters to evaluate on")
    parser.add_argument("--orders", type=bounded(1, 16), metavar="N", help="longest context order of the model")
    parser.add_argument("--max-vocabulary", type=bounded(1, 0x110000), metavar="N",
                        help="model the N most frequent training characters and read the others as one unknown "
                             "character (default 256; the time per character grows with N)")
    parser.add_argument("--generate", type=bounded(0, 10_000), metavar="N", help="characters to generate")
    parser.add_argument("--prompt", type=prompt, default="The ", help='text to continue (default "The ")')
    parser.add_argument("--report", metavar="FILE.json", help="write the results as JSON")
    parser.add_argument("--plot", metavar="FILE.png", help="save learning curves and the comparison (matplotlib)")
    parser.add_argument("--save", metavar="FILE", help="save the trained model (a checkpoint)")
    parser.add_argument("--resume", metavar="FILE", help="continue from a checkpoint of the same corpus and options")
    parser.add_argument("--stop-after", type=bounded(1, 10**9), metavar="N",
                        help="stop training after N characters and save (needs --save); --resume continues")
    args = parser.parse_args(argv)
    if args.stop_after is not None and args.save is None:
        parser.error("argument --stop-after: needs --save FILE")
    return args


def settings_of(args: argparse.Namespace) -> Settings:
    settings = QUICK if args.quick else DEFAULT
    overrides = {"train_chars": args.train_chars, "test_chars": args.test_chars,
                 "orders": args.orders, "generate_chars": args.generate, "max_vocabulary": args.max_vocabulary}
    return dataclasses.replace(settings, **{k: v for k, v in overrides.items() if v is not None})


class OptionError(DemoError):
    """An output option that cannot work, found before any work is done (exit status 2)."""

    status = 2


def check_outputs(args: argparse.Namespace) -> None:
    """Refuse at once what would fail only after the training."""
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise DemoError("--plot needs matplotlib, which is not installed (pip install orvela_engine[demo])") from None
    for what, path in (("plot", args.plot), ("report", args.report), ("checkpoint", args.save)):
        if path:
            check_target(what, path)


def check_target(what: str, path: str) -> None:
    """A file the run writes at its end: not a directory, in a writable directory.

    A checkpoint replaces only a regular file (or the one a symlink names),
    as `orvela_engine.save` does; a report or plot may go to any file that
    can be written, `/dev/stdout` for one.
    """
    target = Path(path)
    if target.is_dir():
        raise OptionError(f"cannot write {what} {path}: it is a directory")
    if what == "checkpoint" and target.is_symlink() and not target.exists():
        raise OptionError(f"cannot write {what} {path}: a symlink to a missing file")
    if what != "checkpoint" and target.exists():  # written in place
        if not os.access(target, os.W_OK):
            raise OptionError(f"cannot write {what} {path}: the file is not writable")
        return
    folder = target.resolve().parent  # where a symlink leads
    if not folder.is_dir():
        raise OptionError(f"cannot write {what} {path}: no such directory")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OptionError(f"cannot write {what} {path}: the directory is not writable")
    if what == "checkpoint" and target.exists() and not target.is_file():
        raise OptionError(f"cannot write {what} {path}: it is {describe_mode(target.stat().st_mode)}, "
                          "and only a regular file is replaced")


# --------------------------------------------------------------------- run


def model_curve_point(model: SpikingModel, stream: Sequence[int]) -> dict[str, float]:
    score = Score()
    for t, probabilities in model.distributions(stream, 1, 0):
        score.add(probabilities, stream[t])
    return score.summary()


def train(state: checkpoint.RunState, tokens: list[int], settings: Settings, curve_stream: list[int],
          stop_after: int | None) -> None:
    """Train from where the state stands, measuring the learning curve on the way."""
    model: SpikingModel = state.model
    ends = stretch_ends(len(tokens), settings.curve_points)
    stop = len(tokens) if stop_after is None else min(stop_after, len(tokens))
    for end in ends:
        if end <= model.read:
            continue
        started = time.perf_counter()
        model.train(tokens, min(end, stop))
        state.train_seconds += time.perf_counter() - started
        state.position = model.read
        if model.read < end:
            progress("")
            return
        state.curve.append({"chars": end, **model_curve_point(model, curve_stream)})
        progress(f"training: {end:,} of {len(tokens):,} characters read")
    progress("")


def progress(text: str) -> None:
    """A one-line progress note on an interactive stderr (nothing otherwise)."""
    if sys.stderr.isatty():
        print(f"\r{text:<60}", end="" if text else "\r", file=sys.stderr, flush=True)


def evaluate_baselines(train: list[int], held_out: list[int], score_from: int,
                       vocab_size: int) -> tuple[dict[str, Score], float]:
    """Score the unigram and every n-gram order on the held-out stream; returns the scores and chars/s."""
    started = time.perf_counter()
    baselines = NGramBaselines(train, held_out, vocab_size)
    names = baselines.names()
    scores = {name: Score() for name in names}
    text = as_text(held_out)
    for t in range(score_from, len(held_out)):
        for name, probabilities in zip(names, baselines.distributions(text[max(t - baselines.max_order, 0):t])):
            scores[name].add(probabilities, held_out[t])
    return scores, (len(held_out) - score_from) / max(time.perf_counter() - started, 1e-9)


def best_baseline(scores: dict[str, Score]) -> str:
    """The n-gram order with the fewest bits per character (on the test text: the baseline's best case)."""
    grams = [name for name in scores if name.endswith("KN")]
    return min(grams, key=lambda name: (scores[name].bits / max(scores[name].count, 1), grams.index(name)))


def baseline_curve(train: list[int], stream: list[int], points: list[int], vocab_size: int) -> list[dict[str, Any]]:
    curve = []
    for chars in points:
        scores, _ = evaluate_baselines(train[:chars], stream, 1, vocab_size)
        curve.append({"chars": chars, **{name: score.summary() for name, score in scores.items()}})
    return curve


def fresh_state(text_digest: str, settings: Settings, seed: int, vocab: Vocabulary) -> checkpoint.RunState:
    model = SpikingModel(vocab.chars, settings.orders, settings.mix_rate, settings.mix_every)
    return checkpoint.RunState(corpus_digest=text_digest, settings=dataclasses.asdict(settings), seed=seed,
                               vocabulary=list(vocab.chars), model=model)


def resumed_state(path: str, text_digest: str, settings: Settings, seed: int,
                  vocabulary: list[str]) -> checkpoint.RunState:
    state = checkpoint.load(path)
    if state.corpus_digest != text_digest:
        raise DemoError(f"checkpoint {path} was trained on another corpus")
    if state.settings != dataclasses.asdict(settings):
        changed = sorted(key for key, value in dataclasses.asdict(settings).items()
                         if state.settings.get(key) != value)
        raise DemoError(f"checkpoint {path} has other settings ({', '.join(changed)}); give the same options")
    if state.seed != seed:
        raise DemoError(f"checkpoint {path} has seed {state.seed}; give --seed {state.seed}")
    if state.vocabulary != vocabulary:
        raise DemoError(f"checkpoint {path} has another vocabulary than this corpus")
    return state


def run(args: argparse.Namespace) -> int:
    """Train, evaluate and report."""
    settings = settings_of(args)
    check_outputs(args)
    name, text = load_corpus(args.corpus, args.corpus_preset, args.max_corpus_bytes)
    train_text, validation_text, test_text = split_corpus(
        text, settings.train_chars, settings.validation_chars, settings.test_chars)
    vocab = Vocabulary(train_text, settings.max_vocabulary)
    train_tokens = vocab.encode(train_text)
    held_out = vocab.encode(validation_text + test_text)
    curve_stream = vocab.encode(test_text)[:settings.curve_chars + 1]
    digest = checkpoint.corpus_digest(text)
    if args.resume:
        state = resumed_state(args.resume, digest, settings, args.seed, vocab.chars)
    else:
        state = fresh_state(digest, settings, args.seed, vocab)

    print(f"{PROGRAM}: a spiking next-character model against n-gram baselines")
    print(f"corpus: {name}, {len(text):,} characters, {vocab.distinct:,} distinct in training")
    if vocab.distinct > len(vocab) - 1:
        print(f"vocabulary: the {len(vocab) - 1:,} most frequent are modelled, the other "
              f"{vocab.distinct - len(vocab) + 1:,} read as one unknown character (--max-vocabulary)")
    print(f"split: train {len(train_text):,}, validation {len(validation_text):,}, "
          f"test {len(test_text):,} characters; seed {args.seed}")
    if args.resume:
        print(f"resumed from {args.resume} at training character {state.position:,}")

    train(state, train_tokens, settings, curve_stream, args.stop_after)
    model: SpikingModel = state.model
    if model.read < len(train_tokens):
        checkpoint.save(args.save, state)
        print(f"stopped after {model.read:,} training characters; checkpoint saved to {args.save}")
        return 0
    if args.save:
        checkpoint.save(args.save, state)
        print(f"checkpoint saved to {args.save}")

    results = evaluate(state, train_tokens, held_out, len(validation_text), vocab, curve_stream)
    results["compression"] = compression_scores(train_text + validation_text, test_text, progress)
    progress("")
    report = build_report(name, args, settings, vocab, text, (train_text, validation_text, test_text), results)
    print_report(report)
    if settings.generate_chars:
        produced = model.generate(vocab.encode(args.prompt), settings.generate_chars, args.seed)
        print(f"\n[generation] {args.prompt!r} continued")
        print("  " + repr(args.prompt + vocab.decode(produced)))
    if args.report:
        write_report(args.report, report)
        print(f"\nreport written to {args.report}")
    if args.plot:
        from orvela_engine.demo.plot import save_plot

        save_plot(args.plot, report)
        print(f"plot saved to {args.plot}")
    return 0


def evaluate(state: checkpoint.RunState, train_tokens: list[int], held_out: list[int], validation: int,
             vocab: Vocabulary, curve_stream: list[int]) -> dict[str, Any]:
    """Score the baselines and the model on the test text, and the baselines' learning curves."""
    model: SpikingModel = state.model
    progress("evaluating the baselines")
    scores, baseline_speed = evaluate_baselines(train_tokens, held_out, validation, len(vocab))
    progress("evaluating the model")
    score = Score()
    usage = [0.0] * model.mixture.size
    started = time.perf_counter()
    for t, probabilities in model.distributions(held_out, validation, validation, usage):
        score.add(probabilities, held_out[t])
    predict_speed = (len(held_out) - 1) / max(time.perf_counter() - started, 1e-9)
    scores[MODEL] = score
    points = [point["chars"] for point in state.curve]
    progress("learning curves of the baselines")
    curve = baseline_curve(train_tokens, curve_stream, points, len(vocab))
    progress("")
    return {"scores": scores, "usage": usage, "model_curve": state.curve, "components": model.mixture.names,
            "baseline_curve": curve,
            "train_speed": len(train_tokens) / max(state.train_seconds, 1e-9),
            "predict_speed": predict_speed, "baseline_speed": baseline_speed}


# ------------------------------------------------------------------- report


def build_report(name: str, args: argparse.Namespace, settings: Settings, vocab: Vocabulary, text: str,
                 parts: tuple[str, str, str], results: dict[str, Any]) -> dict[str, Any]:
    """The run's results as plain data: printed, written as JSON and plotted from this."""
    scores: dict[str, Score] = results["scores"]
    best = best_baseline(scores)
    model = scores[MODEL].summary()
    strongest = scores[best].summary()
    usage = results["usage"]
    total = sum(usage) or 1.0
    curves: dict[str, Any] = {"chars": [point["chars"] for point in results["model_curve"]],
                              MODEL: {key: [point[key] for point in results["model_curve"]]
                                      for key in ("top1", "bits_per_char")}}
    for predictor in scores:
        if predictor != MODEL:
            curves[predictor] = {key: [point[predictor][key] for point in results["baseline_curve"]]
                                 for key in ("top1", "bits_per_char")}
    return {
        "program": PROGRAM,
        "report_version": REPORT_VERSION,
        "corpus": {"name": name, "characters": len(text), "vocabulary": len(vocab) - 1,
                   "distinct_in_training": vocab.distinct,
                   "train": len(parts[0]), "validation": len(parts[1]), "test": len(parts[2])},
        "settings": dataclasses.asdict(settings),
        "seed": args.seed,
        "floor_share": FLOOR_SHARE,
        "compression": results["compression"],
        "predictors": {predictor: score.summary() for predictor, score in scores.items()},
        "best_baseline": best,
        "model_vs_best_baseline": {
            "top1_gain": round(model["top1"] - strongest["top1"], 3),
            "bits_per_char_gain": round(strongest["bits_per_char"] - model["bits_per_char"], 4),
        },
        "mixture_weights": {component: round(value / total, 4)
                            for component, value in zip(results["components"], usage)},
        "curves": curves,
        "speed": {"train_chars_per_second": round(results["train_speed"]),
                  "predict_chars_per_second": round(results["predict_speed"]),
                  "baselines_chars_per_second": round(results["baseline_speed"])},
    }


def print_report(report: dict[str, Any]) -> None:
    best = report["best_baseline"]
    positions = report["predictors"][MODEL]["positions"]
    print("\n[model] every prediction comes from the engine's CausalSynapses; the mixture only combines them")
    for line in (
        f"context neurons of orders 0-{report['settings']['orders']} and two word neurons fire at each character;",
        "their frequency synapses count what followed them; their surprise synapses count in how many",
        "longer contexts a character was new (they learn from the longer order's misses). The mixture",
        "weighs the synapses' distributions and a discounted chain of the orders, learning as it reads.",
        "Left out: the spike engine and the direct synapses (mixture weights 0.000 and 0.005 next to",
        "context neurons in the earlier demo) and the SDR memory with router experts (a linear scan of",
        "every stored context per character: too slow to train the mixture on at every step).",
        "A leaky integrate-and-fire layer keeps the generated text from repeating a character.",
    ):
        print("  " + line)

    print_compression(report)

    print(f"\n[accuracy] next character at {positions:,} held-out positions "
          f"(n-gram order k = k characters of context)")
    print(f"  {'predictor':<16} {'top-1':>7} {'top-5':>7} {'bits/char':>10}")
    for predictor, summary in report["predictors"].items():
        mark = "  <- best baseline" if predictor == best else ""
        print(f"  {predictor:<16} {summary['top1']:6.2f}% {summary['top5']:6.2f}% "
              f"{summary['bits_per_char']:10.4f}{mark}")
    gain = report["model_vs_best_baseline"]
    verdict = "beats" if gain["top1_gain"] > 0 and gain["bits_per_char_gain"] > 0 else "does not beat"
    print(f"  the {MODEL} {verdict} the best baseline ({best}): top-1 {gain['top1_gain']:+.2f} points, "
          f"{gain['bits_per_char_gain']:+.4f} bits/char saved")

    print("\n[mixture] average weight of each component on the test text")
    weights = report["mixture_weights"]
    line = ""
    for component, weight in weights.items():
        item = f"{component} {weight:.3f}"
        if line and len(line) + len(item) > 96:
            print("  " + line.rstrip())
            line = ""
        line += item + ", "
    print("  " + line.rstrip(", "))
    print("  (the order chain is built from the orders' synapses: the small weights of the orders on their")
    print("  own say how little each adds beside the chain; the word neurons' weights, what they add to it)")

    curves = report["curves"]
    print("\n[learning curve] bits/char on the first test characters after N training characters")
    print("  " + f"{'N':>16}" + "".join(f"{chars:>9,}" for chars in curves["chars"]))
    for predictor in (MODEL, best, "unigram"):
        print(f"  {predictor:>16}" + "".join(f"{bits:9.3f}" for bits in curves[predictor]["bits_per_char"]))

    speed = report["speed"]
    print("\n[speed]")
    print(f"  training: {speed['train_chars_per_second']:,} chars/s")
    print(f"  prediction: {speed['predict_chars_per_second']:,} chars/s "
          f"(baselines: {speed['baselines_chars_per_second']:,} chars/s)")


def print_compression(report: dict[str, Any]) -> None:
    """The headline: bits per test character as a compressor pays them, beside the frozen score."""
    found = report["compression"]
    model = found["model"]
    print(f"\n[compression] bits per character of the {found['test_chars']:,} test characters, read after the "
          f"{found['context_chars']:,} before them")
    print(f"  the {NATIVE_MODEL} (level {model['level']}) predicts each byte, pays -log2 p for it, then learns it;")
    print("  a compressor pays the bytes the test text adds to its output (size of all minus size of the start)")
    print("  the native model, in plain words: before every bit, eight context neurons fire (the last 1, 2, 3, 4")
    print("  and 6 bytes, the current word, the last two words, the column); each one's synapse counts the zeros")
    print("  and ones that followed that context; a match memory recalls what followed the last time the last five")
    print("  bytes occurred; small contexts pick the weight sets that mix these votes, and one adaptive map corrects")
    print("  the mix (docs/model.md)")
    rows = [(f"{NATIVE_MODEL} (prequential)", model["bits_per_char"], "  <- headline"),
            (f"{MODEL} (frozen)", report["predictors"][MODEL]["bits_per_char"],
             "  (trained, then fixed; unseen characters pooled, as in the table below)"),
            *((name, bits, "") for name, bits in found["compressors"].items())]
    print(f"  {'predictor':<30} {'bits/char':>10}")
    for name, bits, note in rows:
        print(f"  {name:<30} {bits:10.4f}{note}")
    for note in found["missing"]:
        print(f"  not measured: {note}")


def write_report(path: str, report: dict[str, Any]) -> None:
    try:
        Path(path).write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    except OSError as exc:
        raise DemoError(f"cannot write report {path}: {exc.strerror}") from None


def main(argv: Sequence[str] | None = None) -> int:
    """Console entry point; returns the exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments and arguments[0] in compress.COMMANDS:
        return compress.main(arguments)
    args = parse_arguments(argv)
    try:
        return run(args)
    except DemoError as exc:
        print(f"{PROGRAM}: error: {exc}", file=sys.stderr)
        return getattr(exc, "status", 1)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of our output went away (`| head`)
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - keeps the exit flush quiet
        return 1
