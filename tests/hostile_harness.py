"""The harness of the hostile-input suites (the catalogues are the
`test_hostile_*.py` files).

Every function, constructor and method is called with arguments built to
break the boundary: numbers whose __index__ / __float__ raise, lie or call
back into the instance, sequences with absurd or failing lengths and
iterators, containers changed while they are converted, unreadable type
names, and sizes that cannot be allocated. Each call must return or raise a
Python exception; afterwards the instance must be free and usable, and where
the call failed before the kernel ran, its observable state must equal that
of an untouched twin. A call that succeeds despite the hostility must give
what the equivalent plain call gives a twin.

A catalogue file names its groups of cases; `group_test` runs each group in
a child interpreter (the catalogue file run as a script, ending in
`child_main`), so a crash or a hang fails one group with its exit status,
the case it happened in and its stderr, instead of ending the test run.

The callables, their parameter kinds, plain arguments and prepared
instances come from surface.py.
"""

from __future__ import annotations

import copy
import json
import math
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable

import pytest

from hostile_objects import Num

import orvela_engine
import surface

InternalError = orvela_engine.InternalError
STAND_IN = "<failed to extract type name>"

# Callables with parameters to attack, and per class the methods without any.
TARGETS = [e for e in surface.ENTRIES if e.params]
NO_ARG_METHODS = {c.name: [m.method for m in surface.no_arg_methods(c)] for c in surface.CLASSES}


# ================================================================ expectations


class Same:
    """The call succeeds and equals the plain call on an untouched twin."""

    def __repr__(self):
        return "Same()"


SAME = Same()


@dataclass
class Raises:
    """The call raises exactly `exc` (not a subclass), with this message
    (exact, or a full regex match) and, if given, this __cause__ type."""

    exc: type
    message: str | None = None
    match: str | None = None
    cause: type | None = None


@dataclass
class Value:
    """The call returns this value (after the target's normalisation)."""

    value: object


class Fails:
    """The call raises the internal-error exception or MemoryError."""


class Raised:
    """The call raises some ordinary Exception (what exactly is not fixed)."""


@dataclass
class Variant:
    """One hostile value for one parameter: the object passed, the plain
    value it must be equivalent to, the expected outcome, and what the hooks
    it carries must have recorded."""

    value: object
    clean: object = None
    expect: object = SAME
    log: list | None = None
    outer: Callable | None = None  # for container elements: the plain list the whole converts to


def check_outcome(outcome, expect):
    """Problems with `outcome` (("ok", result) or ("raised", exc)) against `expect`."""
    kind, payload = outcome
    if isinstance(expect, (Same, Value)):
        if kind != "ok":
            return [f"raised {type(payload).__qualname__}: {payload!s:.300}"]
        if isinstance(expect, Value) and not same_value(payload, expect.value):
            return [f"returned {payload!r:.300}, expected {expect.value!r:.300}"]
        return []
    if kind != "raised":
        return [f"returned {payload!r:.300} instead of raising"]
    if isinstance(expect, Raised):
        if not isinstance(payload, Exception):
            return [f"raised {type(payload).__qualname__}, not an Exception: {payload!s:.300}"]
        return []
    if isinstance(expect, Fails):
        if type(payload) not in (InternalError, MemoryError):
            return [f"raised {type(payload).__qualname__}: {payload!s:.300}, expected InternalError or MemoryError"]
        return []
    problems = []
    if type(payload) is not expect.exc:
        problems.append(f"raised {type(payload).__qualname__}: {payload!s:.300}, expected {expect.exc.__qualname__}")
    elif expect.message is not None and str(payload) != expect.message:
        problems.append(f"message {str(payload)!r}, expected {expect.message!r}")
    elif expect.match is not None and not re.fullmatch(expect.match, str(payload), re.S):
        problems.append(f"message {str(payload)!r} does not match {expect.match!r}")
    if expect.cause is not None and type(payload.__cause__) is not expect.cause:
        problems.append(f"__cause__ {payload.__cause__!r}, expected a {expect.cause.__qualname__}")
    return problems


def same_value(a, b):
    """Equality of results: numbers must match in type too, and NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b if isinstance(a, (bool, int, float)) else a == b


def run(call):
    """("ok", result) or ("raised", exception) of `call()`."""
    try:
        return ("ok", call())
    except BaseException as exc:  # noqa: BLE001 - every outcome is examined
        return ("raised", exc)


# ================================================================ running one case


def call(target, obj, args):
    """`target` called on `obj` (None for functions and constructors), its
    result normalised; a constructor's result is the state it built."""
    result = target.bind(obj)(*args)
    if target.method == "__new__":
        return target.cls.observe(result)
    return target.normalize(result)


def plain_call(target):
    return run(lambda: call(target, None, copy.deepcopy(target.sample)))


@dataclass
class Ctx:
    """What a variant builder may use: the target, the parameter under
    attack, the instance (None for functions and constructors) and a log
    for hooks that record what they saw."""

    target: surface.Entry
    param: str
    obj: object
    log: list = field(default_factory=list)

    def exclusive(self):
        return self.target.cls.exclusive(self.obj)

    def shared(self):
        return self.target.cls.shared(self.obj)

    def nested(self):
        """The same callable with plain arguments (functions and constructors)."""
        return self.target.bind(None)(*copy.deepcopy(self.target.sample))

    def prefixed(self, text):
        return f"argument '{self.param}': {text}"


def const(*args, **kwargs):
    """A catalog builder for a variant that does not depend on its holder."""
    return lambda holder: Variant(*args, **kwargs)


def observe(cls, obj):
    """The observable state, or the failure reading it (as type and message)."""
    kind, payload = run(lambda: cls.observe(obj))
    return (kind, payload) if kind == "ok" else (kind, type(payload).__name__, str(payload))


def instance_problems(obj, twin=None):
    """Problems with an instance after a case: it must be free, usable and
    (when `twin` is given) in the twin's state."""
    cls = surface.CLASS_BY_NAME[type(obj).__name__]
    problems = []
    mine = observe(cls, obj)
    theirs = observe(cls, twin) if twin is not None else ("ok", None)
    if mine[0] != "ok" and theirs[0] == "ok":
        problems.append(f"instance unusable afterwards: {mine[1:]!r}")
    elif twin is not None and theirs != mine:
        problems.append(f"state {mine[1:]!r:.300} differs from the twin's {theirs[1:]!r:.300}")
    for label, probe in [("exclusive", cls.exclusive), ("shared", cls.shared)]:
        if probe is not None:
            outcome = run(lambda: probe(obj))
            if outcome[0] != "ok":
                problems.append(f"{label} call afterwards raised {outcome[1]!r}")
    return problems


def after_checks(target, obj, twin, baseline):
    """Problems with the state after a case: an instance as instance_problems
    says; a function or constructor must still give `baseline` for its plain
    arguments."""
    if obj is not None:
        return instance_problems(obj, twin)
    if baseline is not None:
        again = plain_call(target)
        if again != baseline:
            return [f"plain call afterwards gave {again!r:.300}, expected {baseline!r:.300}"]
    return []


def _equal(a, b):
    try:
        return a == b
    except BaseException:  # noqa: BLE001
        return False


def variant_case(target, index, label, variants):
    """A thunk running the variant `label` of parameter `index` of `target`,
    from the catalog `variants[kind]`."""

    def thunk():
        obj = target.cls.make() if target.is_method else None
        twin = target.cls.make() if target.is_method else None
        baseline = None if target.is_method else plain_call(target)
        param = target.params[index]
        ctx = Ctx(target, param.name, obj)
        args = list(copy.deepcopy(target.sample))
        v = dict(variants[param.kind](ctx, args[index]))[label](None)
        hostile = list(args)
        hostile[index] = v.value
        outcome = run(lambda: call(target, obj, hostile))
        problems = check_outcome(outcome, v.expect)
        if v.log is not None and (len(ctx.log) != len(v.log) or
                                  any(got[: len(want)] != want for got, want in zip(ctx.log, v.log))):
            problems.append(f"hooks saw {ctx.log!r}, expected {v.log!r}")
        if not problems and isinstance(v.expect, Same):
            plain = list(args)
            plain[index] = v.clean
            expected = run(lambda: call(target, twin, plain))
            if expected[0] != "ok":
                problems.append(f"the plain equivalent raised {expected[1]!r} (case is wrong)")
            elif not _equal(outcome[1], expected[1]):
                problems.append(f"returned {outcome[1]!r:.300}, the plain call {expected[1]!r:.300}")
        return problems + after_checks(target, obj, twin, baseline)

    return thunk


def variant_cases(target, variants):
    """(id, thunk) for every variant of every parameter of `target` whose
    kind has a catalog in `variants`."""
    cases = []
    for index, param in enumerate(target.params):
        if param.kind not in variants:
            continue
        ctx = Ctx(target, param.name, target.cls.make() if target.is_method else None)
        for label, _ in variants[param.kind](ctx, copy.deepcopy(target.sample[index])):
            cases.append((f"{target.name}({param.name}): {label}", variant_case(target, index, label, variants)))
    return cases


def no_arg_case(class_name, method):
    """A no-argument method called with an argument: refused, state unchanged."""

    def thunk():
        cls = surface.CLASS_BY_NAME[class_name]
        obj, twin = cls.make(), cls.make()
        outcome = run(lambda: getattr(obj, method)(Num(1, hook=lambda: cls.exclusive(obj))))
        problems = check_outcome(outcome, Raises(TypeError, match=rf".*{method}\(\) takes no arguments.*"))
        return problems + instance_problems(obj, twin)

    return thunk


# ================================================================ explicit scenarios


@dataclass
class Scenario:
    """A hand-built call with its expected outcome, and an optional check of
    what must hold afterwards (returning a list of problems)."""

    id: str
    call: Callable
    expect: object
    after: Callable | None = None
    # Ends in a failed allocation, which AddressSanitizer turns into an abort
    # instead of std::bad_alloc; such cases are left out under it.
    allocation_failure: bool = False


def scenario_case(sc):
    def thunk():
        problems = check_outcome(run(sc.call), sc.expect)
        if sc.after is not None:
            outcome = run(sc.after)
            if outcome[0] != "ok":
                problems.append(f"afterwards: {outcome[1]!r}")
            else:
                problems += outcome[1] or []
        return problems

    return thunk


def scenario_cases(prefix, scenarios):
    """(id, thunk) for the scenarios, without those that end in a failed
    allocation when AddressSanitizer is loaded."""
    sanitized = sanitizer_loaded()
    return [(f"{prefix}: {sc.id}", scenario_case(sc)) for sc in scenarios
            if not (sc.allocation_failure and sanitized)]


# ================================================================ groups in child interpreters


# A cap on the child's address space for the huge sizes, so that any size
# that is tried rather than refused fails quickly instead of thrashing, and
# memory that is reserved but never used shows.
ADDRESS_SPACE_LIMIT = 8 << 30


def sanitizer_loaded():
    """True under AddressSanitizer, whose shadow memory rules out an address-space limit."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return True
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


def limit_address_space():
    """Caps this process's address space at ADDRESS_SPACE_LIMIT (or the hard limit)."""
    import resource

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = ADDRESS_SPACE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, ADDRESS_SPACE_LIMIT)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def run_group(cases):
    """Runs every (id, thunk) case in this process and returns the problems."""
    failures = []
    for case_id, thunk in cases:
        print(f"case {case_id}", file=sys.stderr, flush=True)
        outcome = run(thunk)
        if outcome[0] == "raised":
            failures.append(f"{case_id}: the case itself raised {type(outcome[1]).__name__}: {outcome[1]}")
        else:
            failures += [f"{case_id}: {problem}" for problem in outcome[1]]
    return failures


def child_main(groups, prepare=None):
    """The child's side: runs the group named by the first argument (after
    `prepare()`, if given) and prints its problems as JSON."""
    if prepare is not None:
        prepare()
    print(json.dumps(run_group(groups[sys.argv[1]]())))


def _describe_exit(code):
    if code < 0:
        import signal

        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def _last_case(stderr):
    lines = [line for line in (stderr or "").splitlines() if line.startswith("case ")]
    return lines[-1][5:] if lines else "(before the first case)"


def group_test(path, groups):
    """A test running each group of `groups` (name -> builder of its cases)
    in a child interpreter that runs the catalogue file `path` as a script;
    a crash, a hang or any problem fails the group."""

    @pytest.mark.parametrize("group", list(groups))
    def test_hostile_group(group):
        command = [sys.executable, "-X", "faulthandler", os.path.abspath(path), group]
        try:
            proc = subprocess.run(command, capture_output=True, text=True, timeout=600)
        except subprocess.TimeoutExpired as exc:
            err = exc.stderr.decode(errors="replace") if isinstance(exc.stderr, bytes) else exc.stderr
            pytest.fail(f"group {group!r} hung in case {_last_case(err)!r}")
        tail = "\n".join(line for line in proc.stderr.splitlines() if not line.startswith("case "))[-4000:]
        if proc.returncode != 0:
            pytest.fail(f"group {group!r}: child {_describe_exit(proc.returncode)} in case "
                        f"{_last_case(proc.stderr)!r}\n{tail}")
        lines = proc.stdout.strip().splitlines()
        failures = json.loads(lines[-1]) if lines else ["no report from the child"]
        assert not failures, "\n".join(failures)

    return test_hostile_group
