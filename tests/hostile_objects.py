"""Hostile argument objects for the boundary suites.

Numbers whose __index__ / __float__ raise, lie about their type or run a hook
(which may call back into an instance or change the container being
converted), sequences whose __len__ / __iter__ / __getitem__ misbehave, and
types whose name cannot be read. Every object raises a fresh exception each
time, so a loop of failing calls does not chain tracebacks onto one object.
"""

from __future__ import annotations

_UNSET = object()


class Boom(Exception):
    """Raised on purpose by a hostile object."""


class Fatal(BaseException):
    """Raised on purpose; not an Exception, so `except Exception` misses it."""


def boom():
    return Boom("boom")


def fatal():
    return Fatal("fatal")


def type_error_with_cause():
    """A TypeError whose __cause__ the argument-name rule must keep."""
    err = TypeError("bad value")
    err.__cause__ = KeyError("root")
    return err


class Index:
    """A number known only through __index__ (a float converter falls back to
    it): runs `hook`, then raises `raises()` or returns `returns` (by default
    `value`). The hook may call back into an instance or change the
    container being converted."""

    def __init__(self, value=0, hook=None, raises=None, returns=_UNSET):
        self.value = value
        self.hook = hook
        self.raises = raises
        self.returns = returns

    def _run(self):
        if self.hook is not None:
            self.hook()
        if self.raises is not None:
            raise self.raises()

    def __index__(self):
        self._run()
        return self.value if self.returns is _UNSET else self.returns

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r})"


class Num(Index):
    """An index and a float at once: runs `hook`, then raises `raises()` or
    returns `returns` (by default `value`, as an int or a float)."""

    def __index__(self):
        self._run()
        return int(self.value) if self.returns is _UNSET else self.returns

    def __float__(self):
        self._run()
        return float(self.value) if self.returns is _UNSET else self.returns


IndexOnly = Index  # the name some suites import it by


class IntWithBadIndex(int):
    """An int subclass: the interpreter takes its value, never its __index__."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass must not be called")


class FloatWithBadFloat(float):
    """A float subclass: its value is read directly, never its __float__."""

    def __float__(self):
        raise AssertionError("__float__ of a float subclass must not be called")


class Unprintable:
    """An object whose str() raises (as the argument of an exception)."""

    def __str__(self):
        raise Boom("unprintable")


class NoBool:
    """An object whose truth value cannot be taken (a flag must not try)."""

    def __bool__(self):
        raise Boom("bool")


class LenLiar:
    """A sequence over `items` whose __len__ reports `length`, or raises
    `length()` when it is callable; `hook` runs inside __len__."""

    def __init__(self, items, length, hook=None):
        self.items = list(items)
        self.length = length
        self.hook = hook

    def __len__(self):
        if self.hook is not None:
            self.hook()
        if callable(self.length):
            raise self.length()
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class BadIter:
    """A sequence whose iteration misbehaves.

    mode "raise": __iter__ raises `exc()`; "non-iterator": __iter__ returns an
    int; "next": the iterator yields `after` items, then raises `exc()`;
    "hook": __iter__ runs `hook` first, then iterates normally.
    """

    def __init__(self, items, mode, exc=boom, after=1, hook=None):
        self.items = list(items)
        self.mode = mode
        self.exc = exc
        self.after = after
        self.hook = hook

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        if self.mode == "raise":
            raise self.exc()
        if self.mode == "non-iterator":
            return 5
        if self.mode == "hook":
            self.hook()
            return iter(self.items)
        return self._failing()

    def _failing(self):
        yield from self.items[: self.after]
        raise self.exc()


class BadGetitem:
    """A sequence without __iter__ whose __getitem__ raises `exc()` at `at`."""

    def __init__(self, items, at, exc=boom):
        self.items = list(items)
        self.at = at
        self.exc = exc

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise self.exc()
        return self.items[i]


class IterOverridingList(list):
    """A list subclass whose storage is empty but whose __iter__ yields `items`;
    only iteration may be used for it, never the storage."""

    def __init__(self, items):
        super().__init__()
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        raise Boom("len")


class IterOverridingTuple(tuple):
    """A tuple subclass with empty storage whose __iter__ yields `items`."""

    def __new__(cls, items):
        obj = super().__new__(cls, ())
        obj.items = list(items)
        return obj

    def __iter__(self):
        return iter(self.items)


class PlainListSubclass(list):
    """A list subclass that changes nothing (goes through the general path)."""


class HostileDict(dict):
    """A dict subclass whose every Python-level accessor raises; its storage
    is all a converter may read."""

    def _refuse(self, *args, **kwargs):
        raise Boom("dict accessor")

    items = keys = values = __iter__ = __getitem__ = get = __contains__ = _refuse

    def __len__(self):
        raise Boom("len")


class HostileList(list):
    """A list subclass whose every Python-level accessor raises; its storage
    is all a reader of rows may use."""

    def _refuse(self, *args, **kwargs):
        raise Boom("list accessor")

    __iter__ = __getitem__ = _refuse

    def __len__(self):
        raise Boom("len")


class HostileTuple(tuple):
    """A tuple subclass whose __getitem__ / __iter__ / __len__ raise."""

    def _refuse(self, *args, **kwargs):
        raise Boom("tuple accessor")

    __iter__ = __getitem__ = _refuse

    def __len__(self):
        raise Boom("len")


class _OpaqueMeta(type):
    """A metaclass whose classes answer `__qualname__` through `_qualname`."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            return type.__getattribute__(cls, "_qualname")()
        return type.__getattribute__(cls, name)


def opaque(qualname):
    """An instance of a class whose `__qualname__` is `qualname()` (which may
    raise or return a non-str), so its type name cannot be extracted."""
    cls = _OpaqueMeta("Opaque", (), {"_qualname": staticmethod(qualname)})
    return cls()


def spoofed_ndarray(storage, items):
    """A bytearray subclass named like numpy's array type, holding `storage`
    in its buffer but yielding `items` when iterated."""
    cls = type("numpy.ndarray", (bytearray,), {"__iter__": lambda self: iter(items)})
    return cls(storage)


def guarded(call, log):
    """A hook that runs `call` and records its outcome in `log` instead of raising."""

    def hook():
        try:
            log.append(("ok", call()))
        except BaseException as exc:  # noqa: BLE001 - every outcome is recorded
            log.append((type(exc).__name__, str(exc)))

    return hook


def recorded(call, log):
    """A hook that runs `call`, records a failure in `log` and lets it propagate."""

    def hook():
        try:
            call()
        except BaseException as exc:  # noqa: BLE001
            log.append((type(exc).__name__, str(exc)))
            raise

    return hook


def in_thread(call, log):
    """A hook that runs `call` on another thread (while this one is inside a
    call into the module) and records the outcome."""
    import threading

    def hook():
        worker = threading.Thread(target=guarded(call, log))
        worker.start()
        worker.join()

    return hook


def with_hook(kind, plain, hook):
    """An argument of parameter kind `kind` (see surface.py) equal to `plain`
    whose last number is a Num running `hook` when it is converted."""
    if kind in ("index", "float"):
        return Num(plain, hook=hook)
    if kind in ("ilist", "flist"):
        *rest, last = plain or [0]
        return [*rest, Num(last, hook=hook)]
    if kind == "ilists":
        *rest, last = plain or [[]]
        return [*rest, with_hook("ilist", last, hook)]
    if kind == "wmaps":
        *rest, last = plain or [{0: 0.5}]
        *items, (key, value) = last.items() or [(0, 0.5)]
        return [*rest, {**dict(items), Num(key, hook=hook): value}]
    raise ValueError(f"no hook can run inside a {kind} argument")
