"""Sizes at and beyond what can be allocated, and indices at the top of the
64-bit range: an impossible size ends in the internal error or MemoryError
and leaves every class usable; sizes that need no memory in proportion
work. The child runs under a cap on its address space (not under
AddressSanitizer), so a size tried rather than refused fails quickly. See
hostile_harness.py for how the cases run.
"""

from __future__ import annotations

import math
import subprocess
import sys

import pytest

from hostile_harness import (
    Fails,
    Scenario,
    Value,
    child_main,
    group_test,
    limit_address_space,
    sanitizer_loaded,
    scenario_cases,
)
from hostile_objects import (
    LenLiar,
)

import surface
from orvela_engine import orvela_native_core as core

try:
    import numpy as np
except ImportError:  # the numpy cases are dropped without it
    np = None


def prepared(name):
    return surface.CLASS_BY_NAME[name].make()


def _fresh_classes_work():
    """Every class still constructs and answers a call."""
    core.CausalSynapses(2).train_step([[1]], 2, 0.5)
    assert core.SpikeWTARouter(2, 2, 1).route([0], True) == [0]
    core.RewardModulatedSTDP(2, 0.5).update_trace([0], [1])
    assert core.batch_tokens_to_sdr([[0, 1]], 100, 0.05, 0) == [[[2, 26, 58, 73, 77], [17, 25, 69, 96, 97]]]
    return []


TOP = 2**64 - 1

HUGE = [
    *[Scenario(f"sparse_propagate_threshold out_size {n}",
               lambda n=n: core.sparse_propagate_threshold([0], [{0: 1.0}], n, 0.5), Fails(), _fresh_classes_work)
      for n in (2**40, 2**61, 2**62, TOP)],
    *[Scenario(f"CausalSynapses max_delay {n}", lambda n=n: core.CausalSynapses(n), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, TOP - 1, 2**62, 2**40)],
    *[Scenario(f"SpikeWTARouter input_dim {n}", lambda n=n: core.SpikeWTARouter(n, 2, 1), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"SpikeWTARouter num_experts {n}", lambda n=n: core.SpikeWTARouter(2, n, 1), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"RewardModulatedSTDP input_dim {n}", lambda n=n: core.RewardModulatedSTDP(n, 0.5), Fails(),
               _fresh_classes_work, n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"batch_tokens_to_sdr vocab_size {v} density {d}",
               lambda v=v, d=d: core.batch_tokens_to_sdr([[1]], v, d, 0), Fails(), _fresh_classes_work, v < 2**60)
      for v, d in [(TOP, 1e30), (TOP, math.inf), (TOP, 1.0), (2**50, 1.0), (2**40, 1.0)]],
    Scenario("batch_tokens_to_sdr vocab_size 2**40 density 3e38", lambda: core.batch_tokens_to_sdr([[1]], 2**40, 3e38, 0),
             Fails(), _fresh_classes_work),
    Scenario("batch_tokens_to_sdr vocab_size 2**64-1 density nan draws once",
             lambda: [len(sdr) for row in core.batch_tokens_to_sdr([[1, 2]], TOP, math.nan, 0) for sdr in row],
             Value([1, 1])),
    Scenario("batch_tokens_to_sdr huge count with no tokens",
             lambda: core.batch_tokens_to_sdr([[], []], TOP, math.inf, TOP), Value([[], []])),
    Scenario("batch_tokens_to_sdr huge count with an empty batch",
             lambda: core.batch_tokens_to_sdr([], TOP, 1e30, 0), Value([])),
    Scenario("SpikeWTARouter top_k 2**64-1 returns every expert",
             lambda: core.SpikeWTARouter(2, 3, TOP).route([0], True), Value([0, 1, 2])),
    Scenario("SpikeWTARouter with no experts and top_k 2**64-1",
             lambda: core.SpikeWTARouter(0, 0, TOP).route([0, TOP], True), Value([])),
    Scenario("SpikeEngine.propagate max_spikes 2**64-1", lambda: prepared("SpikeEngine").propagate([0, 1], 0.5, TOP),
             Value([3, 1, 2])),
    Scenario("ScalableSDRMemory.search top_k 2**64-1", lambda: prepared("ScalableSDRMemory").search([3, 4, 5, 6], TOP),
             Value([(2, 0.75), (1, 0.5)])),
    Scenario("build_direct_synapses context_window 2**64-1", lambda: core.build_direct_synapses([1, 2, 3], TOP),
             Value({1: {1: {2: 1.0}, 2: {3: 1.0}}, 2: {1: {3: 1.0}}})),
    Scenario("build_direct_synapses context_window 2**62", lambda: core.build_direct_synapses([7, 7, 7], 2**62),
             Value({1: {7: {7: 0.6666666865348816}}, 2: {7: {7: 0.3333333432674408}}})),
    Scenario("overlap of indices at the top of the range",
             lambda: core.calculate_sdr_overlap([0, TOP, 2**63], [TOP, 5]), Value(0.3333333432674408)),
    Scenario("LIFNetwork neurons at the top of the range",
             lambda: sorted(core.LIFNetwork(0.5, 1.0).forward([TOP, 2**63, 0, 2**32, TOP])),
             Value([0, 2**32, 2**63, TOP])),
    Scenario("SpikeEngine targets at the top of the range", lambda: _engine_top(), Value([TOP, 2**63])),
    Scenario("ScalableSDRMemory identifiers and indices at the top of the range", lambda: _memory_top(),
             Value([(TOP, 0.6666666865348816)])),
    Scenario("SpikeWTARouter winners at the top of the range", lambda: _router_top(),
             Value([{TOP: 0.10000000149011612}])),
    Scenario("RewardModulatedSTDP post neurons at the top of the range", lambda: _stdp_top(), Value(None)),
    Scenario("build_direct_synapses tokens at the top of the range",
             lambda: core.build_direct_synapses([TOP, 0, TOP], 1),
             Value({1: {TOP: {0: 0.7071067690849304}, 0: {TOP: 0.7071067690849304}}})),
    Scenario("batch_tokens_to_sdr token and seed at the top of the range",
             lambda: core.batch_tokens_to_sdr([[TOP]], 1, 1.0, TOP), Value([[[0]]])),
    Scenario("CausalSynapses with a huge history and tokens at the top of the range",
             lambda: _train_top(), Value({TOP: 0.5})),
    *([] if np is None else [
        *[Scenario(f"numpy {dtype} view of {n} elements as an index list",
                   lambda n=n, dtype=dtype: core.calculate_sdr_overlap(_broadcast(1, dtype, n), [1]), Fails(),
                   _fresh_classes_work, n < 2**60)
          for dtype, n in [("int8", 2**62), ("uint8", 2**40)]],
        Scenario("numpy float32 view of 2**60 elements as a float list",
                 lambda: core.apply_homeostatic_scaling([], _broadcast(0.5, "float32", 2**60), 1.0, 0.1), Fails(),
                 _fresh_classes_work, True),
    ]),
    Scenario("sequence reporting 2**62 items in every entry of a long batch",
             lambda: core.batch_tokens_to_sdr([LenLiar([1], 2**62)] * 3000, 1, 1.0, 0)[-1], Value([[0]])),
]


def _broadcast(value, dtype, n):
    """A read-only numpy view of `n` copies of one element (stride 0)."""
    return np.broadcast_to(np.array([value], dtype=dtype), (n,))


def _engine_top():
    e = core.SpikeEngine(0.5)
    e.set_weights([{TOP: 2.0, 2**63: 1.0}])
    return e.propagate([0, TOP], 1.0, TOP)


def _memory_top():
    m = core.ScalableSDRMemory(0.5)
    m.add_memory(TOP, [TOP, 0])
    return m.search([TOP, 0, 7], TOP)


def _router_top():
    r = core.SpikeWTARouter(1, 2, TOP)
    r.update_weights([0, TOP], [TOP], 0.5)
    assert r.route([0, TOP], True) == [0, 1]
    return r.get_weights()


def _stdp_top():
    s = core.RewardModulatedSTDP(1, 0.5)
    s.update_trace([0, TOP], [TOP, 2**63])
    return s.apply_reward(1.0, 0.5)


def _train_top():
    c = core.CausalSynapses(1)
    c.train_step([[TOP]] * 1000, TOP, 0.5)
    return c.calculate_potentials([[TOP]])


GROUPS = {"huge sizes": lambda: scenario_cases("huge", HUGE)}


# Array calls whose results need far more memory than the child leaves them
# (each over 600 MB), and a child that runs one under a cap of its address
# space a little above what it holds already: the pool's workers start, run
# out of memory in their tasks, and the call raises MemoryError.
OUT_OF_MEMORY_CALLS = {
    "direct_synapse_arrays": "arrays.direct_synapse_arrays(tokens, 8)",
    "count_direct_pairs": "arrays.count_direct_pairs(tokens, 8)",
    "encode_tokens": "arrays.encode_tokens(tokens, 4096, 0.05, 0)",
}

_OUT_OF_MEMORY_CHILD = """
import resource, sys
import numpy as np
from orvela_engine import arrays

arrays.set_threads(int(sys.argv[2]))
tokens = np.random.default_rng(0).integers(0, 100_000, 3_000_000, dtype=np.uint64)

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = address_space() + (300 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
try:
    {call}
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# The pool still works, on every thread.
print(len(arrays.direct_synapse_arrays(np.arange(1000) % 7, 3)[0]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(sanitizer_loaded(), reason="the sanitizer's shadow memory rules out an address-space cap")
@pytest.mark.parametrize("threads", [1, 16, 64])
@pytest.mark.parametrize("name", sorted(OUT_OF_MEMORY_CALLS))
def test_array_calls_out_of_memory_raise_memory_error(name, threads):
    code = _OUT_OF_MEMORY_CHILD.replace("{call}", OUT_OF_MEMORY_CALLS[name])
    done = subprocess.run([sys.executable, "-c", code, name, str(threads)], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout) == (0, "MemoryError\n21\n"), done.stderr[-2000:]

test_hostile_group = group_test(__file__, GROUPS)

if __name__ == "__main__":
    child_main(GROUPS, prepare=lambda: None if sanitizer_loaded() else limit_address_space())
