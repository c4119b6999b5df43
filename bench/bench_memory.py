"""Native memory per stored entry, for each class (glibc's mallinfo2).

Each figure is the growth of the C heap while an instance is filled, divided
by the number of entries it holds; Python objects used to fill it are made
beforehand and are not counted.
"""

from __future__ import annotations

import ctypes
import gc
import random

from orvela_engine import orvela_native_core as core


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def measure(label: str, build, entries: int) -> None:
    gc.collect()
    before = heap_bytes()
    keep = build()
    grown = heap_bytes() - before
    print(f"  {label:<58} {grown / entries:6.1f} bytes per entry ({entries:,} entries)")
    del keep


def main() -> None:
    rng = random.Random(5)
    print("native memory per stored entry")

    rows = [{rng.randrange(10_000): 0.5 for _ in range(100)} for _ in range(10_000)]
    n_syn = sum(len(r) for r in rows)

    def engine():
        e = core.SpikeEngine()
        e.set_weights(rows)
        return e
    measure("SpikeEngine synapse (10k rows x 100)", engine, n_syn)

    def router():
        r = core.SpikeWTARouter(1024, 64, 2)
        r.set_weights([{e: 0.5 for e in rng.sample(range(64), 40)} for _ in range(1024)])
        return r
    measure("SpikeWTARouter weight (1024 lines x 40 of 64 experts)", router, 1024 * 40)

    sdrs = [rng.sample(range(32768), 656) for _ in range(2000)]

    def memory():
        m = core.ScalableSDRMemory()
        for i, s in enumerate(sdrs):
            m.add_memory(i, s)
        return m
    measure("ScalableSDRMemory stored position (2000 SDRs x 656)", memory, 2000 * 656)

    history = [[[rng.randrange(4096)] for _ in range(13)] for _ in range(20_000)]
    nexts = [rng.randrange(4096) for _ in range(20_000)]

    def causal():
        c = core.CausalSynapses(12)
        for h, t in zip(history, nexts):
            c.train_step(h, t, 0.5)
        return c
    # delays 0..12 are trained; each distinct (delay, pre, post) is one synapse
    triples = len({(d, h[d][0], t) for h, t in zip(history, nexts) for d in range(13)})
    measure("CausalSynapses synapse (20k random steps, 13 delays)", causal, triples)

    def lif():
        n = core.LIFNetwork(0.9, 2.0)
        for start in range(0, 100_000, 2000):
            n.forward(list(range(start, start + 2000)))
        return n
    measure("LIFNetwork neuron (100k neurons)", lif, 100_000)

    steps = [(rng.sample(range(1024), 20), rng.sample(range(256), 8)) for _ in range(200)]
    pairs = len({(p, q) for pre, post in steps for p in pre for q in post})

    def reward():
        r = core.RewardModulatedSTDP(1024, 0.99)
        for pre, post in steps:
            r.update_trace(pre, post)
        r.apply_reward(1.0, 0.1)
        return r
    measure("RewardModulatedSTDP synapse, trace and weight (1024 inputs)", reward, pairs)


if __name__ == "__main__":
    main()
