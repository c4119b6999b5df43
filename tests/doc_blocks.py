"""The Python blocks of the Markdown docs, and their runner.

Imported by test_docs.py to find the blocks; run as a script
(``python doc_blocks.py FILE.md``, in the folder the blocks are to run in) to
run one file's blocks in order in one namespace and print, as one JSON line
on stdout, each block's outcome. See test_docs.py for the conventions.
"""

from __future__ import annotations

import ast
import importlib.util
import io
import json
import re
import sys
import tokenize
import traceback
from dataclasses import dataclass
from pathlib import Path

FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`\s]*)")
SKIP = re.compile(r"^\s*<!--\s*doc-test:\s*skip\b\s*(?P<reason>.*?)\s*-->\s*$")
EXPECTED = re.compile(r"^(?:->\s*)?(?P<rest>.*)$")


@dataclass
class Block:
    path: Path
    line: int  # 1-based line of the opening fence
    code: str
    skip: str | None  # the reason given by a skip marker, or None

    @property
    def id(self) -> str:
        return f"{self.path.name}:{self.line}"


def blocks(path: Path) -> list[Block]:
    """The ```python blocks of `path`, in order, each with its skip marker if any."""
    found = []
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence = match.group("fence")
        end = i + 1
        while end < len(lines) and not lines[end].lstrip().startswith(fence):
            end += 1
        if match.group("info").lower() == "python":
            previous = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            marker = SKIP.match(previous)
            skip = (marker.group("reason") or "marked to skip") if marker else None
            found.append(Block(path, i + 1, "\n".join(lines[i + 1:end]) + "\n", skip))
        i = end + 1
    return found


def _comments(code: str) -> dict[int, str]:
    """{line: text of its trailing comment, without '#'}."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    return comments


def expected_value(comment: str) -> tuple[bool, object]:
    """(True, value) when the comment shows a value, else (False, None).

    A comment shows a value when its text (after an optional "->") is a
    Python literal, alone or followed by ":" or " (" and a remark:
    "# [1]", "# -> [(1, 1.0)]", "# []: neuron 3 holds 1.0",
    "# 0.3333333432674408 (1/3 in 32 bits)". Anything else is prose.
    """
    text = EXPECTED.match(comment).group("rest")
    candidates = [text]
    for separator in (":", " ("):
        at = text.find(separator)
        while at != -1:
            candidates.append(text[:at])
            at = text.find(separator, at + 1)
    for candidate in candidates:
        try:
            return True, ast.literal_eval(candidate.strip())
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            continue
    return False, None


def _same(value: object, expected: object) -> bool:
    if hasattr(value, "tolist") and not isinstance(value, (int, float)):
        value = value.tolist()  # numpy arrays and scalars
    if isinstance(expected, bool) or isinstance(value, bool):
        return value is expected
    return bool(value == expected)


def run_block(block: Block, namespace: dict[str, object]) -> str | None:
    """Runs `block` statement by statement in `namespace`; None, or what went wrong.

    Line numbers (in tracebacks too) are those of the Markdown file.
    """
    tree = ast.parse(block.code)
    comments = _comments(block.code)
    statements = tree.body
    for index, statement in enumerate(statements):
        line = statement.end_lineno or statement.lineno
        last_on_line = index + 1 == len(statements) or statements[index + 1].lineno > line
        shows, expected = (False, None)
        if isinstance(statement, ast.Expr) and last_on_line and line in comments:
            shows, expected = expected_value(comments[line])
        source = (ast.get_source_segment(block.code, statement) or "").strip()
        ast.increment_lineno(statement, block.line)
        if shows:
            value = eval(compile(ast.Expression(statement.value), str(block.path), "eval"), namespace)
            if not _same(value, expected):
                return (f"{block.path.name}:{line + block.line}: {source} gave {value!r}, "
                        f"the block shows {expected!r}")
        else:
            exec(compile(ast.Module([statement], type_ignores=[]), str(block.path), "exec"), namespace)
    return None


def missing_imports(code: str) -> list[str]:
    """The top-level packages that `code` imports and this interpreter cannot find."""
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


def main(path: str) -> None:
    namespace: dict[str, object] = {"__name__": "__main__"}
    outcomes = {}
    for block in blocks(Path(path)):
        if block.skip is not None:
            outcomes[block.id] = {"skipped": block.skip}
            continue
        missing = missing_imports(block.code)
        if missing:
            outcomes[block.id] = {"skipped": f"needs {', '.join(missing)}, not installed here"}
            continue
        try:
            problem = run_block(block, namespace)
        except BaseException:  # noqa: BLE001 - reported, with the traceback
            problem = traceback.format_exc(limit=-3)
        outcomes[block.id] = {"failed": problem} if problem else {"passed": True}
        sys.stdout.flush()
    print("\n" + json.dumps(outcomes))


if __name__ == "__main__":
    main(sys.argv[1])
