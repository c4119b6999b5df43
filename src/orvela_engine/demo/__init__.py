"""Train a spiking next-character model and measure it the way the field does.

    python -m orvela_engine.demo --quick               # a few seconds
    python -m orvela_engine.demo                       # a few minutes
    python -m orvela_engine.demo --corpus-preset stdlib --report run.json --plot run.png

The default corpus is the English help text that ships with every CPython
(``pydoc_data.topics``); the ``stdlib`` preset reads the source of a few
standard-library modules from the running interpreter's ``Lib`` folder.
Any UTF-8 text file serves too (``--corpus FILE``).

Every predictor is scored on the same held-out text by top-1 and top-5
accuracy and bits per character: the unigram, character n-grams of orders
1 to 8 with interpolated Kneser-Ney smoothing, and the spiking model.

The package's parts:

- `corpus`: presets, safe reading of a corpus file, the split, the vocabulary;
- `model`: context neurons and the engine's synapses that learn from them;
- `mixture`: how the synapses' outputs become one distribution, and its learning;
- `baselines`: the unigram and the Kneser-Ney n-grams;
- `evaluation`: the common scoring rules;
- `checkpoint`: saving and resuming a run;
- `plot`: learning curves and the final comparison as a picture;
- `cli`: the command line and the printed report.
"""

from orvela_engine.demo.cli import main

__all__ = ["main"]
