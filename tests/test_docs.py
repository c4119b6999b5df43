"""Every ```python block of README.md and docs/*.md runs as written.

Conventions (also in docs/architecture.md):

- A file's blocks run in order, in one namespace (a later block may use what
  an earlier one defined), in a fresh empty folder, in a subprocess of their
  own with ``__name__ == "__main__"``, within a time limit. A file's blocks
  therefore must create the data they read.
- A block shows a result with a trailing comment on an expression line:
  ``expr  # VALUE`` or ``expr  # -> VALUE``, VALUE a Python literal, alone or
  followed by ``:`` or `` (`` and a remark (``# [1]: neuron 1 fires``). The
  expression must equal VALUE (numpy results are compared by ``tolist()``).
  A comment that is not a literal (``# -> neurons that fired``) is prose and
  checks nothing.
- Code not meant to run goes in another fence (```text, ```console, ```sh).
  A Python block that cannot run here (it needs a real cluster, say) is
  preceded by the line ``<!-- doc-test: skip REASON -->`` and reported as
  skipped with its reason. The only other skip: a block that imports a
  package this environment lacks (dask where the `distributed` extra is not
  installed) is reported as skipped, naming the package.
"""

import os
import json
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import blocks

ROOT = Path(__file__).resolve().parent.parent
RUNNER = Path(__file__).resolve().parent / "doc_blocks.py"
TIME_LIMIT = 300  # seconds per file; the slowest starts a local Dask cluster

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCKS = [block for path in DOCS if path.is_file() for block in blocks(path)]

if not BLOCKS:
    pytest.skip("the Markdown docs are not beside the tests", allow_module_level=True)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """{block id: outcome}, each file run once, when its first block is tested."""
    found: dict[str, dict[str, object]] = {}
    ran: set[Path] = set()

    def outcome(block):
        if block.path not in ran:
            ran.add(block.path)
            folder = tmp_path_factory.mktemp(block.path.stem)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            try:
                result = subprocess.run([sys.executable, str(RUNNER), str(block.path)], cwd=folder, env=env,
                                        capture_output=True, text=True, timeout=TIME_LIMIT)
            except subprocess.TimeoutExpired as exc:
                pytest.fail(f"{block.path.name}: the blocks did not finish within {TIME_LIMIT} s\n"
                            f"{exc.stdout or ''}{exc.stderr or ''}")
            lines = result.stdout.strip().splitlines()
            try:
                found.update(json.loads(lines[-1]))
            except (IndexError, ValueError):
                pytest.fail(f"{block.path.name}: the runner ended with status {result.returncode}\n"
                            f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
        return found[block.id]

    return outcome


@pytest.mark.parametrize("block", BLOCKS, ids=[block.id for block in BLOCKS])
def test_block_runs_as_written(outcomes, block):
    result = outcomes(block)
    if "skipped" in result:
        pytest.skip(f"{block.id}: {result['skipped']}")
    assert "passed" in result, result["failed"]


# The collector's own conventions: which comments show a value, and that a
# shown value is checked.
@pytest.mark.parametrize("comment, shows, value", [
    ("[1]", True, [1]),
    ("-> [(1, 1.0)]", True, [(1, 1.0)]),
    ("[]: neuron 3 holds 1.0", True, []),
    ("True: same token, same SDR", True, True),
    ("0.3333333432674408 (1/3 in 32 bits)", True, 0.3333333432674408),
    ("{5: 0.9232000112533569}", True, {5: 0.9232000112533569}),
    ("-> a float in [0, 1]", False, None),
    ("-> {post token: potential}", False, None),
    ("== build_direct_synapses", False, None),
    ("trace 0 -> 3 is now 0.5", False, None),
    ("2 rows", False, None),
])
def test_comments_that_show_a_value(comment, shows, value):
    from doc_blocks import expected_value

    assert expected_value(comment) == (shows, value)


@pytest.mark.parametrize("code, problem", [
    ("x = [1, 2]\nlen(x)  # 2\nsum(x)  # -> 3\nx == [1, 2]  # True: equal\n", None),
    ("x = 2\nx + 1  # 4\n", "x + 1 gave 3, the block shows 4"),
    ("True  # 1\n", "True gave True, the block shows 1"),
    ("1  # True\n", "1 gave 1, the block shows True"),
    ("a = 1; a  # 2\n", "a gave 1, the block shows 2"),
])
def test_shown_values_are_checked(tmp_path, code, problem):
    from doc_blocks import Block, run_block

    found = run_block(Block(tmp_path / "doc.md", 10, code, None), {})
    assert (found is None) if problem is None else (problem in found), found


def test_only_the_marker_skips_a_block(tmp_path):
    doc = tmp_path / "doc.md"
    doc.write_text("<!-- doc-test: skip needs a cluster -->\n```python\nx = 1\n```\n\n"
                   "<!-- a remark -->\n```python\ny = 2\n```\n```text\nnot code\n```\n")
    assert [(b.line, b.code, b.skip) for b in blocks(doc)] == [(2, "x = 1\n", "needs a cluster"),
                                                              (7, "y = 2\n", None)]


def test_blocks_that_import_a_missing_package_are_named(tmp_path):
    from doc_blocks import missing_imports

    code = "import os, json\nfrom orvela_engine import arrays\nimport no_such_package.sub\n" \
           "def f():\n    from also_missing import x\n"
    assert missing_imports(code) == ["also_missing", "no_such_package"]
