"""User code made of the README's and docs' examples, for `mypy --strict`.

test_stubs.py type-checks this file (it is not run). Each section follows
one example; the annotations say what a user may rely on.
"""

from __future__ import annotations

import copy
import pickle

import numpy as np
from numpy.typing import NDArray

import orvela_engine as oe
from orvela_engine import arrays
from orvela_engine import orvela_native_core as core
from orvela_engine.distributed import ShardedSDRMemory, direct_synapses_distributed, read_direct_synapses

# ---- README: a short tour
sdrs: list[list[list[int]]] = core.batch_tokens_to_sdr([[72, 105], [33]], 1024, 0.02, 7)
overlap: float = core.calculate_sdr_overlap(sdrs[0][0], sdrs[0][1])

memory = core.ScalableSDRMemory(threshold=0.1)
memory.add_memory(1, sdrs[0][0])
hits: list[tuple[int, float]] = memory.search(sdrs[0][0], 5)

layer = core.LIFNetwork(0.9, 1.0)
fired: list[int] = layer.forward([3, 17, 17])

engine = core.SpikeEngine()
engine.set_weights([{1: 0.6, 2: 0.3}, {1: 0.5}])
engine.propagate([0, 1], 1.0, 10)
engine.apply_stdp([0], [1], 0.1)

tokens = [ord(c) for c in "the cat sat on the mat"]
synapses: dict[int, dict[int, dict[int, float]]] = core.build_direct_synapses(tokens, 4)
causal = core.CausalSynapses(12)
causal.train_step([[tokens[1]], [tokens[0]]], tokens[2], 0.5)
potentials: dict[int, float] = causal.calculate_potentials([[tokens[1]], [tokens[0]]])

router = core.SpikeWTARouter(1024, 8, 2)
winners = router.route([3, 99, 512], True)
router.update_weights([3, 99, 512], winners, 0.1)

# ---- README and docs/api.md: checkpoints
oe.save(causal, "causal.ckpt")
restored = oe.load("causal.ckpt", oe.CausalSynapses)
restored.train_step([[1]], 2, 0.5)
anything = oe.load("causal.ckpt")
if isinstance(anything, core.CausalSynapses):
    anything.train_step([[1]], 2, 0.5)
data: bytes = oe.dumps(router)
twin = copy.deepcopy(causal)
shipped = pickle.loads(pickle.dumps(causal))
try:
    oe.loads(b"not a record")
except oe.CheckpointError as exc:
    message: str = str(exc)

# ---- docs/api.md: the internal-error exception derives from BaseException
try:
    core.batch_tokens_to_sdr([[1]], 0, 0.5, 0)
except oe.InternalError as error:
    failure: BaseException = error

# ---- README and docs/api.md: array calls
offsets, positions = arrays.encode_tokens(np.array([3, 1, 4]), 32768, 0.02, 42)
first_sdr: NDArray[np.uint64] = positions[offsets[0]:offsets[1]]
bounds: NDArray[np.int64] = offsets
delay, pre, post, weight = arrays.direct_synapse_arrays(np.array([1, 2, 1, 2]), 2)
weights32: NDArray[np.float32] = weight
arrays.set_threads(1)
threads: int = arrays.get_threads()

corpus = np.array([5, 6, 6, 5, 6, 7, 5, 6], dtype=np.uint64)
counts = arrays.merge_direct_counts(arrays.count_direct_pairs(corpus[:4], 2, lookahead=corpus[4:6]),
                                    arrays.count_direct_pairs(corpus[4:], 2))
delay, pre, post, weight = arrays.direct_weights(counts)
result_offsets, ids, scores = arrays.search_many(memory, [0, 4, 5], [3, 4, 5, 6, 9], 5)
scores32: NDArray[np.float32] = scores
step_offsets, fired_steps = arrays.lif_run(core.LIFNetwork(0.5, 1.5), [0, 1, 2, 2], [3, 3])
route_offsets, routed = arrays.route_and_update_many(core.SpikeWTARouter(3, 4, 2), [0, 1, 2, 3], [0, 0, 1], 0.5)
stream = [1, 2, 5]
arrays.causal_train_many(core.CausalSynapses(1), None, stream, stream[1:], 0.5)


# ---- README and docs/distributed.md: Dask jobs
def distributed_example() -> None:
    from dask.distributed import Client, LocalCluster

    # dask's constructors carry no annotations, hence the two ignores.
    with LocalCluster(n_workers=2, processes=True, host="127.0.0.1",  # type: ignore[no-untyped-call]
                      dashboard_address=None) as cluster, \
            Client(cluster) as client:  # type: ignore[no-untyped-call]
        direct_synapses_distributed(["tokens.npy"], 8, client, "synapses/")
        as_dicts: dict[int, dict[int, dict[int, float]]] = read_direct_synapses("synapses/", as_dicts=True)
        d, p, q, w = read_direct_synapses("synapses/")
        weights: NDArray[np.float32] = w
        sharded = ShardedSDRMemory(client, threshold=0.1, shard_capacity=1_000_000)
        sharded.add_memory(7, [3, 17, 40])
        sharded.search([3, 17], 5)
