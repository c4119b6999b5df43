"""Scale-out on a Dask cluster, with results equal to one machine's.

- :func:`direct_synapses_distributed` builds the direct synapses of a corpus
  of token files too large for one call, one output file per partition, and
  :func:`read_direct_synapses` reads them back as arrays or as the nested
  dicts of ``build_direct_synapses``;
- :class:`ShardedSDRMemory` spreads an SDR memory over the workers in
  insertion order and answers searches exactly like one ``ScalableSDRMemory``
  holding the same insertions.

Needs the ``distributed`` extra (``pip install orvela_engine[distributed]``).
Every function takes a ``dask.distributed.Client`` or uses the current one.
"""

from orvela_engine.distributed.corpus import Corpus, CorpusError, open_corpus
from orvela_engine.distributed.memory import ShardedSDRMemory, ShardLostError
from orvela_engine.distributed.synapses import (
    SynapseJob,
    direct_synapses_distributed,
    iter_partitions,
    read_direct_synapses,
    read_manifest,
    submit_direct_synapses,
)

__all__ = [
    "Corpus",
    "CorpusError",
    "ShardLostError",
    "ShardedSDRMemory",
    "SynapseJob",
    "direct_synapses_distributed",
    "iter_partitions",
    "open_corpus",
    "read_direct_synapses",
    "read_manifest",
    "submit_direct_synapses",
]
