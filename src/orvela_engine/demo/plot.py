"""The picture of a run: learning curves of every predictor and the final comparison.

matplotlib is imported here only, when a plot is asked for (the `demo`
extra installs it).
"""

from __future__ import annotations

from typing import Any

from orvela_engine.demo.corpus import DemoError

MODEL_COLOUR = "crimson"
BEST_COLOUR = "darkorange"


COMPRESSOR_COLOURS = {"zpaq -m5": "navy", "PPMd order 16": "seagreen", "PPMd order 8": "mediumaquamarine",
                      "xz -9e": "slategray", "bz2 -9": "silver"}


def plot_reading(axes: Any, report: dict[str, Any], plt: Any) -> None:
    """Cumulative bits per character as the file is read: the native model and each compressor."""
    found = report["compression"]
    curve = found["curve"]
    chars = curve["chars"]
    for name, values in curve.items():
        if name == "chars":
            continue
        model = name == "native model"
        axes.plot(chars, values, "-" if model else "--", marker="o", markersize=3, label=name,
                  color=MODEL_COLOUR if model else COMPRESSOR_COLOURS.get(name, "0.5"),
                  linewidth=2.6 if model else 1.3, zorder=3 if model else 2)
    if found["context_chars"]:
        axes.axvline(found["context_chars"], color="0.4", linewidth=0.8, linestyle=":")
        axes.annotate(" test text", (found["context_chars"], 1.0), xycoords=("data", "axes fraction"),
                      va="top", fontsize=8, color="0.3")
    axes.set_xlabel("characters read (a compressor's cost: the compressed size of the text so far)")
    axes.set_ylabel("bits per character so far")
    axes.set_title("as the whole text is read (lower is better)")
    axes.grid(alpha=0.3)
    axes.legend(fontsize=8)


def save_plot(path: str, report: dict[str, Any]) -> None:
    """Four panels: top-1 and bits/char against training characters, bars of the final table, and
    bits/char as the whole file is read by the native model and the compressors."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    curves = report["curves"]
    chars = curves["chars"]
    best = report["best_baseline"]
    model = "spiking model"
    predictors = report["predictors"]
    figure, ((top1_axes, bits_axes), (bars, reading)) = plt.subplots(2, 2, figsize=(15, 10))
    for index, name in enumerate(predictor for predictor in predictors):
        emphasis = {"linewidth": 2.6, "zorder": 3} if name in (model, best) else {"linewidth": 1.0, "alpha": 0.75}
        style = "-" if name == model else ("--" if name.endswith("KN") else ":")
        colour = MODEL_COLOUR if name == model else (BEST_COLOUR if name == best else plt.cm.viridis(index / 10))
        for axes, key in ((top1_axes, "top1"), (bits_axes, "bits_per_char")):
            axes.plot(chars, curves[name][key], style, marker="o", markersize=3, label=name,
                      color=colour, **emphasis)
    for axes, label in ((top1_axes, "top-1 accuracy (%)"), (bits_axes, "bits per character")):
        axes.set_xscale("log")
        axes.set_xlabel("training characters seen")
        axes.set_ylabel(label)
        axes.grid(alpha=0.3)
    top1_axes.set_title("learning curve: top-1 (higher is better)")
    bits_axes.set_title("learning curve: bits/char (lower is better)")
    bits_axes.legend(fontsize=7, ncol=2)

    names = list(predictors)
    values = [predictors[name]["bits_per_char"] for name in names]
    colours = [MODEL_COLOUR if name == model else (BEST_COLOUR if name == best else "0.6") for name in names]
    bars.barh(names, values, color=colours)
    for position, (name, value) in enumerate(zip(names, values)):
        bars.text(value, position, f" {value:.3f}  ({predictors[name]['top1']:.1f}% top-1)",
                  va="center", fontsize=7)
    bars.invert_yaxis()
    bars.set_xlim(0, max(values) * 1.45)
    bars.set_xlabel("bits per character on the test text (lower is better)")
    bars.set_title(f"final comparison, {report['predictors'][model]['positions']:,} test characters")
    plot_reading(reading, report, plt)
    figure.suptitle(f"{report['corpus']['name']}: train {report['corpus']['train']:,} characters", fontsize=10)
    figure.tight_layout()
    try:
        figure.savefig(path, dpi=110)
    except OSError as exc:
        raise DemoError(f"cannot write plot {path}: {exc.strerror or exc}") from None
    finally:
        plt.close(figure)
