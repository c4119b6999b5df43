"""The demo program, run as users run it (in a fresh interpreter), and its measuring parts."""

import json
import math
import os
import pickle
import random
import socket
import struct
import subprocess
import sys
import zlib

import pytest

import orvela_engine as oe
from orvela_engine import orvela_native_core as core
from orvela_engine.demo import cli
from orvela_engine.demo.baselines import NGramBaselines, as_text
from orvela_engine.demo.corpus import DemoError, Vocabulary, load_corpus
from orvela_engine.demo.evaluation import Score
from orvela_engine.demo.model import SpikingModel

PREDICTORS = ("unigram", *(f"{k}-gram KN" for k in range(1, 9)), "spiking model")
SMALL = ("--quick", "--train-chars", "3000", "--test-chars", "400")


def run_demo(*args, cwd, blocked=(), timeout=300):
    """Run the demo in a new interpreter, optionally with some modules made unimportable."""
    code = "\n".join([
        "import sys",
        *(f"sys.modules[{name!r}] = None" for name in blocked),
        "from orvela_engine.demo import main",
        "raise SystemExit(main(sys.argv[1:]))",
    ])
    env = dict(os.environ, PYTHONHASHSEED="random")
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def sample_text(size=6000, seed=3):
    """A small corpus with structure to learn: sentences drawn from a few words."""
    words = ["spike", "neuron", "synapse", "fires", "learns", "the", "a", "memory", "quickly", "again"]
    rng = random.Random(seed)
    parts = []
    while sum(map(len, parts)) < size:
        parts.append(" ".join(rng.choice(words) for _ in range(rng.randint(3, 8))).capitalize() + ". ")
    return "".join(parts)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "small.txt"
    path.write_text(sample_text(), encoding="utf-8")
    return str(path)


def without_timings(report):
    return {key: value for key, value in report.items() if key != "speed"}


def printed_without_timings(output):
    return [line for line in output.splitlines() if "chars/s" not in line]


@pytest.fixture(scope="module")
def small_run(corpus, tmp_path_factory):
    folder = tmp_path_factory.mktemp("run")
    result = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--report", "report.json", cwd=folder)
    assert result.returncode == 0, result.stderr
    return result, json.loads((folder / "report.json").read_text(encoding="utf-8"))


class TestReport:
    def test_every_predictor_has_sane_scores(self, small_run):
        result, report = small_run
        assert tuple(report["predictors"]) == PREDICTORS
        vocabulary = report["corpus"]["vocabulary"]
        for name, scores in report["predictors"].items():
            assert 0.0 <= scores["top1"] <= scores["top5"] <= 100.0, name
            assert 0.0 < scores["bits_per_char"] < math.log2(vocabulary + 1) + 0.1, name
            assert scores["positions"] == 400
            assert f"{scores['bits_per_char']:10.4f}" in result.stdout
        assert report["predictors"]["unigram"]["bits_per_char"] > report["predictors"]["2-gram KN"]["bits_per_char"]
        assert report["best_baseline"] in PREDICTORS[1:-1]

    def test_report_says_what_was_run_and_how_fast(self, small_run):
        _, report = small_run
        assert report["corpus"]["train"] == 3000 and report["corpus"]["test"] == 400
        assert report["seed"] == 5 and report["settings"]["orders"] == 10
        assert all(value > 0 for value in report["speed"].values())
        assert set(report["speed"]) == {"train_chars_per_second", "predict_chars_per_second",
                                        "baselines_chars_per_second"}
        assert math.isclose(sum(report["mixture_weights"].values()), 1.0, abs_tol=1e-3)
        chars = report["curves"]["chars"]
        assert chars == sorted(chars) and chars[-1] == 3000
        for name in PREDICTORS:
            assert len(report["curves"][name]["top1"]) == len(report["curves"][name]["bits_per_char"]) == len(chars)

    def test_generation_continues_the_prompt(self, small_run):
        lines = small_run[0].stdout.splitlines()
        generated = lines[lines.index("[generation] 'The ' continued") + 1].strip()
        assert generated.startswith("'The ") and len(generated) > len("'The '") + 50

    def test_same_seed_gives_the_same_report_in_another_process(self, small_run, corpus, tmp_path):
        # Another process has other hash seeds, in Python and in the engine's maps.
        result, report = small_run
        again = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--report", "again.json", cwd=tmp_path)
        assert again.returncode == 0, again.stderr
        assert without_timings(json.loads((tmp_path / "again.json").read_text())) == without_timings(report)
        assert printed_without_timings(again.stdout)[:-1] == printed_without_timings(result.stdout)[:-1]


@pytest.fixture(scope="module")
def stopped_checkpoint(corpus, tmp_path_factory):
    """The bytes of a checkpoint of a run stopped after 1,100 training characters."""
    folder = tmp_path_factory.mktemp("stopped")
    first = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--save", "model.ckpt", "--stop-after", "1100",
                     cwd=folder)
    assert first.returncode == 0, first.stderr
    assert "stopped after 1,100 training characters" in first.stdout
    assert "[accuracy]" not in first.stdout
    return (folder / "model.ckpt").read_bytes()


def test_resumed_run_reports_exactly_what_the_uninterrupted_run_reports(small_run, stopped_checkpoint, corpus,
                                                                        tmp_path):
    _, uninterrupted = small_run
    (tmp_path / "model.ckpt").write_bytes(stopped_checkpoint)
    resumed = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--resume", "model.ckpt",
                       "--save", "model.ckpt", "--report", "resumed.json", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert "resumed from model.ckpt at training character 1,100" in resumed.stdout
    assert without_timings(json.loads((tmp_path / "resumed.json").read_text())) == without_timings(uninterrupted)
    # The finished checkpoint evaluates to the same report again, without training.
    evaluated = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--resume", "model.ckpt",
                         "--report", "evaluated.json", cwd=tmp_path)
    assert evaluated.returncode == 0, evaluated.stderr
    assert without_timings(json.loads((tmp_path / "evaluated.json").read_text())) == without_timings(uninterrupted)
    assert sorted(os.listdir(tmp_path)) == ["evaluated.json", "model.ckpt", "resumed.json"]  # no temporary file

    other = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--orders", "4", "--resume", "model.ckpt",
                     cwd=tmp_path)
    assert other.returncode == 1 and "other settings (orders)" in other.stderr


class RunsCode:
    """Unpickling this creates a folder: a stand-in for any command a pickle can run."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return os.mkdir, (self.marker,)


def checkpoint_parts(data):
    """A demo checkpoint's version, JSON state and records (the layout in demo/checkpoint.py)."""
    magic = b"orvela-demo checkpoint\n"
    assert data.startswith(magic)
    version, length, *records = struct.unpack_from("<IQQQ", data, len(magic))
    at = len(magic) + 28
    state = json.loads(data[at:at + length])
    at += length
    return version, state, [data[at:at + records[0]], data[at + records[0]:at + sum(records)]]


def checkpoint_of(version, state, records):
    document = json.dumps(state).encode()
    data = b"orvela-demo checkpoint\n" + struct.pack("<IQQQ", version, len(document), *map(len, records))
    data += document + b"".join(records)
    return data + struct.pack("<I", zlib.crc32(data))


def hostile_checkpoint(kind, good, marker):
    if kind == "pickle running code":
        return pickle.dumps([RunsCode(marker)])
    if kind == "text":
        return b"a text file, not a checkpoint\n" * 10
    if kind == "truncated":
        return good[:-10]
    if kind == "damaged byte":
        damaged = bytearray(good)
        damaged[len(good) // 3] ^= 0x01
        return bytes(damaged)
    version, state, records = checkpoint_parts(good)
    if kind == "newer version":
        return checkpoint_of(3, state, records)
    if kind == "token out of range":
        state["reader"]["recent"] = [10**6]
        return checkpoint_of(version, state, records)
    if kind == "gate of the wrong size":
        state["gates"][0][1].append(0.5)
        return checkpoint_of(version, state, records)
    if kind == "another class's record":
        return checkpoint_of(version, state, [oe.dumps(core.LIFNetwork(0.5, 1.0)), records[1]])
    if kind == "another vocabulary":
        state["vocabulary"][1], state["vocabulary"][2] = state["vocabulary"][2], state["vocabulary"][1]
        return checkpoint_of(version, state, records)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, message", [
    ("pickle running code", "is a checkpoint of an earlier version of this program (a pickle, which is not read"),
    ("text", "not a checkpoint of this program: model.ckpt"),
    ("truncated", "bytes, its header announces"),
    ("damaged byte", "checkpoint model.ckpt is corrupted (checksum mismatch)"),
    ("newer version", "checkpoint model.ckpt has format version 3; this program reads version 2"),
    ("token out of range", "(a recent token must be an integer from 0 to"),
    ("gate of the wrong size", "(a gate's parameters do not fit the mixture)"),
    ("another class's record", "(checkpoint: the record holds a LIFNetwork, not a CausalSynapses)"),
    ("another vocabulary", "checkpoint model.ckpt has another vocabulary than this corpus"),
])
def test_a_checkpoint_is_read_without_running_anything_from_it(stopped_checkpoint, corpus, tmp_path, kind,
                                                                message):
    marker = tmp_path / "the pickle ran"
    (tmp_path / "model.ckpt").write_bytes(hostile_checkpoint(kind, stopped_checkpoint, marker))
    result = run_demo(*SMALL, "--corpus", corpus, "--seed", "5", "--resume", "model.ckpt", cwd=tmp_path)
    assert not marker.exists()
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("orvela-demo: error: "), result.stderr
    assert message in result.stderr
    assert result.stdout == ""


def test_training_stopped_and_continued_ends_where_uninterrupted_training_ends(tokens):
    # The resume logic without the file: a run stopped after a number of
    # characters and continued later reaches the same state, curve and scores.
    stream, vocab_size = tokens
    vocabulary = ["?", *(chr(ord("a") + i) for i in range(vocab_size - 1))]
    settings = cli.Settings(train_chars=2500, validation_chars=200, test_chars=300, curve_chars=200,
                            curve_points=4, generate_chars=0, orders=5)

    def finished(stops):
        state = cli.fresh_state("digest", settings, 0, Vocabulary("".join(vocabulary[1:])))
        for stop in stops:
            cli.train(state, stream[:2500], settings, stream[2800:], stop)
        scores = Score()
        for t, probabilities in state.model.distributions(stream[2500:], 200, 200):
            scores.add(probabilities, stream[2500 + t])
        return state, scores.summary()

    whole, whole_scores = finished([None])
    parts, parts_scores = finished([700, 1500, None])
    assert whole.position == parts.position == 2500
    assert parts.curve == whole.curve and len(whole.curve) == 4
    assert parts_scores == whole_scores
    assert parts.model.mixture.parameters == whole.model.mixture.parameters


def make_input(directory, kind):
    """Create an input of the given kind; returns its path and extra options."""
    path = directory / f"{kind}.txt"
    if kind == "missing":
        pass
    elif kind == "non-utf8":
        path.write_bytes("caf\u00e9 ".encode("latin-1") * 100)
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "tiny":
        path.write_text("too short", encoding="utf-8")
    elif kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # no writer: opening it for reading would block
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    elif kind == "too large":
        path.write_text("x" * 5000, encoding="utf-8")
        return str(path), ["--max-corpus-bytes", "4999"]
    elif kind == "device":
        return "/dev/zero", []
    return str(path), []


@pytest.mark.parametrize("kind, message", [
    ("missing", "corpus file not found"),
    ("non-utf8", "not UTF-8"),
    ("empty", "corpus is empty"),
    ("tiny", "corpus too small: 9 characters"),
    ("directory", "is a directory"),
    ("fifo", "is a FIFO"),
    ("socket", "is a socket"),
    ("device", "/dev/zero is a character device"),
    ("too large", "has 5,000 bytes (the limit is 4,999"),
])
def test_refused_corpus_gets_one_line_at_once(tmp_path, kind, message):
    path, options = make_input(tmp_path, kind)
    result = run_demo("--quick", "--corpus", path, *options, cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("orvela-demo: error: ")
    assert message in result.stderr
    assert result.stdout == ""


def test_a_checkpoint_must_be_a_regular_file_too(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    result = run_demo("--quick", "--resume", "pipe", cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("orvela-demo: error: checkpoint must be a regular file: pipe is a FIFO")


@pytest.mark.parametrize("args, option", [
    (["--train-chars", "-5"], "--train-chars"),
    (["--test-chars", "0"], "--test-chars"),
    (["--orders", "0"], "--orders"),
    (["--seed", "-1"], "--seed"),
    (["--seed", str(2**64)], "--seed"),
    (["--max-corpus-bytes", "0"], "--max-corpus-bytes"),
    (["--max-vocabulary", "0"], "--max-vocabulary"),
    (["--corpus-preset", "novels"], "--corpus-preset"),
    (["--corpus", "a.txt", "--corpus-preset", "stdlib"], "--corpus-preset"),
    (["--stop-after", "100"], "--stop-after"),
])
def test_impossible_options_are_refused_before_any_work(tmp_path, args, option):
    result = run_demo(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1].startswith(f"orvela-demo: error: argument {option}")
    assert result.stdout == ""


def test_plot_without_matplotlib_says_so_before_training(tmp_path, corpus):
    result = run_demo(*SMALL, "--corpus", corpus, "--plot", "curve.png", cwd=tmp_path, blocked=["matplotlib"])
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and "matplotlib" in result.stderr
    assert result.stdout == "" and not (tmp_path / "curve.png").exists()


def test_plot_writes_a_png(tmp_path, corpus):
    pytest.importorskip("matplotlib")
    result = run_demo(*SMALL, "--corpus", corpus, "--plot", "curve.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "curve.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert "plot saved to curve.png" in result.stdout


def make_target(folder, kind):
    """An output path of the given kind in `folder`."""
    if kind == "missing directory":
        return "no/such/dir/out"
    if kind == "directory":
        (folder / "out").mkdir()
    elif kind == "read-only directory":
        if os.geteuid() == 0:
            pytest.skip("root writes into every directory")
        (folder / "locked").mkdir(mode=0o500)
        return "locked/out"
    elif kind == "fifo":
        os.mkfifo(folder / "out")
    elif kind == "dangling symlink":
        (folder / "out").symlink_to("missing/model.ckpt")
    return "out"


@pytest.mark.parametrize("option, kind, message", [
    ("--plot", "missing directory", "cannot write plot no/such/dir/out: no such directory"),
    ("--report", "missing directory", "cannot write report no/such/dir/out: no such directory"),
    ("--save", "missing directory", "cannot write checkpoint no/such/dir/out: no such directory"),
    ("--plot", "directory", "cannot write plot out: it is a directory"),
    ("--report", "directory", "cannot write report out: it is a directory"),
    ("--save", "directory", "cannot write checkpoint out: it is a directory"),
    ("--report", "read-only directory", "cannot write report locked/out: the directory is not writable"),
    ("--save", "read-only directory", "cannot write checkpoint locked/out: the directory is not writable"),
    ("--save", "fifo", "cannot write checkpoint out: it is a FIFO, and only a regular file is replaced"),
    ("--save", "dangling symlink", "cannot write checkpoint out: a symlink to a missing file"),
])
def test_an_output_that_cannot_be_written_is_refused_before_any_work(tmp_path, corpus, option, kind, message):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    path = make_target(tmp_path, kind)
    result = run_demo(*SMALL, "--corpus", corpus, option, path, cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert result.stderr == f"orvela-demo: error: {message}\n"
    assert result.stdout == ""


def test_a_report_may_go_to_any_writable_file():
    cli.check_target("report", os.devnull)  # written in place, wherever it is, as /dev/stdout is
    with pytest.raises(cli.OptionError, match="only a regular file is replaced"):
        cli.check_target("checkpoint", os.devnull)


def test_a_corpus_of_many_distinct_characters_models_the_most_frequent(tmp_path):
    # The work per character read grows with the vocabulary: thousands of
    # distinct characters are cut to the most frequent ones.
    vocab = Vocabulary("aaabbcd", 2)
    assert vocab.chars[1:] == ["a", "b"] and vocab.distinct == 4
    assert vocab.encode("abcdz") == [1, 2, 0, 0, 0]
    rng = random.Random(7)
    pool = [chr(0x4E00 + i) for i in range(3000)]
    text = sample_text(4000) + "".join(rng.choice(pool) + " " for _ in range(4000))  # the training text is wide
    (tmp_path / "wide.txt").write_text(text, encoding="utf-8")
    result = run_demo(*SMALL, "--corpus", "wide.txt", "--report", "wide.json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    corpus = json.loads((tmp_path / "wide.json").read_text())["corpus"]
    assert corpus["vocabulary"] == 256 and corpus["distinct_in_training"] > 500
    cut = corpus["distinct_in_training"] - 256
    assert f"vocabulary: the 256 most frequent are modelled, the other {cut:,} read as one unknown" in result.stdout


def test_the_vocabulary_limit_is_an_option_and_a_setting(small_run, corpus, tmp_path):
    _, report = small_run
    assert report["corpus"]["vocabulary"] == report["corpus"]["distinct_in_training"]  # nothing cut
    assert report["settings"]["max_vocabulary"] == 256
    result = run_demo(*SMALL, "--corpus", corpus, "--max-vocabulary", "8", "--report", "cut.json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    cut = json.loads((tmp_path / "cut.json").read_text())
    assert cut["corpus"]["vocabulary"] == 8 and cut["settings"]["max_vocabulary"] == 8
    for name, scores in cut["predictors"].items():
        assert 0.0 < scores["bits_per_char"] < math.log2(9) + 0.1, name


def test_stdlib_preset_is_python_source():
    name, text = load_corpus(None, "stdlib", 64 << 20)
    assert "standard-library source" in name
    assert len(text) > 200_000 and "def " in text and "import " in text


def test_stdlib_preset_respects_the_size_limit():
    with pytest.raises(DemoError, match="too large"):
        load_corpus(None, "stdlib", 1000)


@pytest.fixture(scope="module")
def tokens():
    text = sample_text(3000)
    chars = sorted(set(text))
    return [1 + chars.index(char) for char in text], len(chars) + 1


class TestDistributions:
    """Every predictor hands the scorer a probability distribution over the whole vocabulary."""

    def test_every_baseline_sums_to_one(self, tokens):
        stream, vocab_size = tokens
        baselines = NGramBaselines(stream[:2500], stream[2500:], vocab_size)
        text = as_text(stream[2500:])
        for t in (0, 1, 5, 200, 499):
            for found in baselines.distributions(text[max(t - 8, 0):t]):
                assert len(found) == vocab_size
                assert math.isclose(math.fsum(found), 1.0, rel_tol=1e-9)
                assert min(found) >= 0.0

    def test_the_model_sums_to_one_and_learns(self, tokens):
        stream, vocab_size = tokens
        vocabulary = ["?", *(chr(ord("a") + i) for i in range(vocab_size - 1))]
        model = SpikingModel(vocabulary, 6, 0.02, 1)
        before = Score()
        for t, probabilities in model.distributions(stream[2500:], 1, 0):
            before.add(probabilities, stream[2500 + t])
        model.train(stream, 2500)
        after = Score()
        for t, probabilities in model.distributions(stream[2500:], 1, 0):
            assert math.isclose(math.fsum(probabilities), 1.0, rel_tol=1e-9)
            after.add(probabilities, stream[2500 + t])
        assert after.bits < 0.6 * before.bits
