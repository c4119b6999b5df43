"""The demo program, run as users run it: in a fresh interpreter."""

import os
import re
import subprocess
import sys

import pytest

SECTIONS = ("[model]", "[learning curve]", "[accuracy]", "[experts]", "[generation]", "[speed]")
PREDICTORS = ("unigram baseline", "bigram baseline", "direct synapses", "causal synapses",
              "context memory", "spike engine", "combined model")


def run_demo(*args, cwd, blocked=()):
    """Run the demo in a new interpreter, optionally with some modules made unimportable."""
    code = "\n".join([
        "import sys",
        *(f"sys.modules[{name!r}] = None" for name in blocked),
        "from orvela_engine.demo import main",
        "raise SystemExit(main(sys.argv[1:]))",
    ])
    env = dict(os.environ, PYTHONHASHSEED="random")
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def without_timings(report):
    """The report lines that must repeat exactly for a seed (timings are the tokens/s lines)."""
    return [line for line in report.splitlines() if "tokens/s" not in line]


def accuracy_table(report):
    """{predictor: (top-1 %, top-5 %)} from the accuracy section."""
    rows = {}
    for line in report.splitlines():
        match = re.match(r"\s+(\w[\w ]*?)\s+([\d.]+)%\s+([\d.]+)%", line)
        if match:
            rows[match.group(1)] = (float(match.group(2)), float(match.group(3)))
    return rows


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    return run_demo("--quick", "--seed", "7", cwd=tmp_path_factory.mktemp("quick"))


class TestQuickRun:
    def test_succeeds_with_every_section(self, quick_run):
        assert quick_run.returncode == 0, quick_run.stderr
        assert "Traceback" not in quick_run.stderr
        positions = [quick_run.stdout.find(section) for section in SECTIONS]
        assert -1 not in positions, quick_run.stdout
        assert positions == sorted(positions)
        assert "training:" in quick_run.stdout and "prediction:" in quick_run.stdout

    def test_reports_every_predictor_and_beats_the_unigram_baseline(self, quick_run):
        table = accuracy_table(quick_run.stdout)
        assert set(PREDICTORS) <= set(table), quick_run.stdout
        for top1, top5 in table.values():
            assert 0.0 <= top1 <= top5 <= 100.0
        combined, unigram = table["combined model"], table["unigram baseline"]
        assert combined[0] > unigram[0] and combined[1] > unigram[1]

    def test_generation_continues_the_prompt(self, quick_run):
        lines = quick_run.stdout.splitlines()
        generated = lines[lines.index("[generation] 'The ' continued") + 1].strip()
        assert generated.startswith("'The ") and len(generated) > len("'The '") + 50

    def test_same_seed_same_report_also_without_tqdm(self, quick_run, tmp_path):
        # A second process has other hash seeds, native and Python; the plain
        # progress fallback must not change the report either.
        again = run_demo("--quick", "--seed", "7", cwd=tmp_path, blocked=["tqdm"])
        assert again.returncode == 0, again.stderr
        assert without_timings(again.stdout) == without_timings(quick_run.stdout)


def write_corpus(directory, kind):
    """Create a corpus file of the given kind; returns its path as given on the command line."""
    path = directory / f"{kind}.txt"
    if kind == "non-utf8":
        path.write_bytes("caf\u00e9 ".encode("latin-1") * 100)
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "tiny":
        path.write_text("too short", encoding="utf-8")
    elif kind == "directory":
        path.mkdir()
    return str(path)


@pytest.mark.parametrize("kind, message", [
    ("missing", "corpus file not found"),
    ("non-utf8", "not UTF-8"),
    ("empty", "corpus is empty"),
    ("tiny", "corpus too small: 9 characters"),
    ("directory", "not a file"),
])
def test_bad_corpus_gets_one_line_and_a_failing_status(tmp_path, kind, message):
    result = run_demo("--quick", "--corpus", write_corpus(tmp_path, kind), cwd=tmp_path)
    assert result.returncode != 0
    assert "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("orvela-demo: error: ")
    assert message in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("args, option", [
    (["--train-chars", "-5"], "--train-chars"),
    (["--test-chars", "0"], "--test-chars"),
    (["--experts", "0"], "--experts"),
    (["--experts", "100000"], "--experts"),
    (["--seed", "-1"], "--seed"),
    (["--seed", str(2**64)], "--seed"),
    (["--generate", "many"], "--generate"),
    (["--prompt="], "--prompt"),
])
def test_impossible_options_are_refused_before_any_work(tmp_path, args, option):
    result = run_demo(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1].startswith(f"orvela-demo: error: argument {option}")
    assert result.stdout == ""


def test_plot_without_matplotlib_says_so_before_training(tmp_path):
    result = run_demo("--quick", "--plot", "curve.png", cwd=tmp_path, blocked=["matplotlib"])
    assert result.returncode != 0
    assert result.stderr.count("\n") == 1 and "matplotlib" in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == "" and not (tmp_path / "curve.png").exists()


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    result = run_demo("--quick", "--generate", "0", "--plot", "curve.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "curve.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert "learning curve saved to curve.png" in result.stdout


def test_plot_into_a_missing_directory_is_one_line(tmp_path):
    pytest.importorskip("matplotlib")
    result = run_demo("--quick", "--generate", "0", "--plot", "no/such/dir/curve.png", cwd=tmp_path)
    assert result.returncode != 0
    assert "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1 and "cannot write plot" in result.stderr
