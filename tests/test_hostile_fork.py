"""Native hash maps take fresh keys in a process made by os.fork().

Keys come from a per-thread sequence seeded from the operating system. A
forked child must not go on with its parent's sequence: maps made on both
sides after the fork would then iterate in the same order.
"""

import os

import pytest

from orvela_engine import orvela_native_core as core

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

KEYS = 256


def keyed_orders():
    """Key orders of a few dicts built from native maps (one per map)."""
    weights = [{k: 1.0 for k in range(KEYS)}]
    scaled = core.apply_homeostatic_scaling(weights, [], 0.0, 0.0)
    synapses = core.CausalSynapses(0)
    for post in range(KEYS):
        synapses.train_step([[1]], post, 0.5)
    return [list(scaled[0]), list(synapses.calculate_potentials([[1]])), list(synapses.get_token_fan_in())]


def orders_in_child():
    """keyed_orders() as computed in a forked child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running any cleanup
        status = 1
        try:
            os.close(read_end)
            with os.fdopen(write_end, "w") as out:
                out.write(repr(keyed_orders()))
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as inp:
        text = inp.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return eval(text)  # noqa: S307 - lists of ints written by our own child


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads, 3.12+
def test_forked_child_draws_its_own_keys():
    keyed_orders()  # the parent's sequence is in use before the fork
    child = orders_in_child()
    parent = keyed_orders()
    assert [sorted(order) for order in child] == [sorted(order) for order in parent]
    for child_order, parent_order in zip(child, parent):
        assert child_order != parent_order


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_two_children_differ_from_each_other():
    keyed_orders()
    first = orders_in_child()
    second = orders_in_child()
    assert first != second
