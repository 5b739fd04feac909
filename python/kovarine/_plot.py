"""`Result.plot`: one sample's spikes over time, from its input through the recorded layers to its
output, beside the output's totals and the prediction (the transcript's rule)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


def prediction(output: npt.NDArray[Any]) -> int | None:
    """The transcript's prediction for one sample's output [steps, width]: the column with the
    highest rate, summed step by step in float32, a later column winning a tie; None without
    steps or columns."""
    steps, width = output.shape
    if steps == 0 or width == 0:
        return None
    rate = np.cumsum(output, axis=0, dtype=np.float32)[-1] / np.float32(steps)
    best = 0
    for column in range(1, width):
        if rate[best] <= rate[column]:
            best = column
    return best


def _row(axes: Axes, values: npt.NDArray[Any], spikes: bool, colour: str) -> None:
    """Spikes as ticks at (step, neuron); other values as an image, neurons upwards."""
    from matplotlib.ticker import MaxNLocator

    steps, width = values.shape
    if spikes:
        at_step, neuron = np.nonzero(values)
        axes.scatter(at_step, neuron, s=max(2.0, min(16.0, 400.0 / max(width, 1))), marker="|",
                     color=colour, linewidths=1.0)
        axes.set_xlim(-0.5, max(steps, 1) - 0.5)
    else:
        image = axes.imshow(values.T, aspect="auto", origin="lower", interpolation="nearest",
                            extent=(-0.5, steps - 0.5, -0.5, width - 0.5), cmap="viridis")
        axes.figure.colorbar(image, ax=axes, pad=0.01)
    axes.set_ylim(-0.5, max(width, 1) - 0.5)
    axes.yaxis.set_major_locator(MaxNLocator(integer=True))


def _label(key: int | tuple[int, str]) -> str:
    return f"layer {key}" if isinstance(key, int) else f"layer {key[0]} {key[1]}"


def _maps(axes: Axes, values: npt.NDArray[Any]) -> None:
    """A feature map [steps, channels, height, width] summed over the steps, its channels tiled in
    a near-square grid with a gap between them, rows downwards as images are read."""
    steps, channels, height, width = values.shape
    total = values.sum(axis=0, dtype=np.float32)
    columns = max(1, int(np.ceil(np.sqrt(channels))))
    grid_rows = max(1, -(-channels // columns))
    tiled = np.full((grid_rows * (height + 1) - 1, columns * (width + 1) - 1), np.nan,
                    dtype=np.float32)
    for c in range(channels):
        top, left = (c // columns) * (height + 1), (c % columns) * (width + 1)
        tiled[top:top + height, left:left + width] = total[c]
    image = axes.imshow(tiled, interpolation="nearest", cmap="viridis")
    axes.figure.colorbar(image, ax=axes, pad=0.01, shrink=0.8)
    axes.set_xticks([])
    axes.set_yticks([])
    axes.set_title(f"{channels}×{height}×{width}, summed over {steps} steps", fontsize=7)


def figure(inputs: npt.NDArray[Any], record: Mapping[Any, npt.NDArray[Any]],
           output: npt.NDArray[Any], sample: int, title: str | None,
           figsize: tuple[float, float] | None) -> Figure:
    """The figure of one sample: `inputs`, each recorded array and `output` are [steps, width]
    slices of that sample ([steps, channels, height, width] for a recorded feature map)."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.ticker import MaxNLocator
    except ImportError as error:
        raise ImportError("Result.plot needs matplotlib: pip install matplotlib "
                          "(or pip install 'kovarine[plot]')") from error

    def key_order(key: Any) -> tuple[int, int]:
        return (key, 0) if isinstance(key, int) else (key[0], 1)

    rows: list[tuple[str, npt.NDArray[Any], bool, str]] = [
        (f"input ({inputs.shape[1]})", inputs, _is_spikes(inputs), "k")]
    maps: dict[int, npt.NDArray[Any]] = {}  # by row: the feature map a recording holds
    for key in sorted(record, key=key_order):
        values = record[key]
        if values.ndim == 4:  # a feature map: drawn flat over time, and as maps beside
            maps[len(rows)] = values
            size = "×".join(str(extent) for extent in values.shape[1:])
            values = values.reshape(values.shape[0], -1)
        else:
            size = str(values.shape[1])
        rows.append((f"{_label(key)} ({size})", values, values.dtype == np.uint8, "k"))
    rows.append((f"output ({output.shape[1]})", output, output.dtype == np.uint8, "C3"))

    # Rows grow with their width, within bounds.
    heights: Sequence[float] = [max(1.5, min(4.0, values.shape[1] / 16))
                                for _, values, _, _ in rows]
    fig = Figure(figsize=figsize or (11.0, 1.2 + 1.1 * sum(heights)), layout="constrained")
    grid = fig.add_gridspec(len(rows), 2, width_ratios=(5, 1), height_ratios=heights)
    axes: Axes | None = None
    for row, (name, values, spikes, colour) in enumerate(rows):
        axes = fig.add_subplot(grid[row, 0], sharex=axes)
        _row(axes, values, spikes, colour)
        axes.set_ylabel(name)
        if row < len(rows) - 1:
            axes.tick_params(labelbottom=False)
        if row in maps:
            _maps(fig.add_subplot(grid[row, 1]), maps[row])
    assert axes is not None
    axes.set_xlabel("time step (1 ms)")

    predicted = prediction(output)
    totals = np.cumsum(output, axis=0, dtype=np.float32)[-1] if len(output) else np.zeros(
        output.shape[1], dtype=np.float32)
    summary = fig.add_subplot(grid[-1, 1])
    summary.barh(range(output.shape[1]), totals,
                 color=["C3" if k == predicted else "C0" for k in range(output.shape[1])])
    summary.set_ylim(-0.5, max(output.shape[1], 1) - 0.5)
    summary.yaxis.set_major_locator(MaxNLocator(integer=True))
    summary.set_xlabel("output spikes" if output.dtype == np.uint8 else "output sum")
    summary.set_title(f"predicted: {predicted}" if predicted is not None else "no prediction")
    outcome = "no prediction" if predicted is None else f"predicted class {predicted}"
    fig.suptitle(title if title is not None else f"sample {sample}: {len(output)} steps, {outcome}")
    return fig


def _is_spikes(values: npt.NDArray[Any]) -> bool:
    """Inputs drawn as spikes: every value 0 or 1 (others, analog inputs, as an image)."""
    return bool(values.dtype == np.bool_ or np.all((values == 0) | (values == 1)))
