"""histview.dask: histview's methods on a dask array of any chunking, and on many files.

On a 2-D uint8 dask array, histogram(), equalize(), match(), clahe() and apply() give exactly,
byte for byte, what the in-memory functions give on x.compute(), and no chunk ever needs another
chunk's pixels:

- a method of one table (equalize, match, and any row of the method table whose one_table is
  true) counts a histogram per chunk, sums the counts in a tree, and maps every chunk through
  the one table, which each chunk's task makes from the tree's last sums;
- CLAHE counts each chunk's share of every tile's histogram, the reflected padding of the border
  tiles included (dip::claheCounts), sums them in a tree, turns them into the tiles' tables once
  and mixes each chunk from those tables (dip::claheApply).

equalize_files() equalizes many files, one task per group of files: each worker reads and writes
with histview's own C++ readers and atomic writers, and a failing file fails only its row.

The graphs are built by hand, one task per chunk and one per node of each tree, so that every
task's work is plain to see and every chunk runs in one step. CLAHE needs no map_overlap: the
mix of a pixel reads the pixel alone and the tables of its four nearest tiles, and the tables of
the whole grid are small (256 bytes a tile, 16 KiB for 8 x 8), so every chunk's task gets them
all; the tile counts need no rechunking to whole tiles either, since each chunk adds its own
pixels' share to whichever tiles they fall in (1 KiB a tile for each chunk, summed in the tree).
"""

import functools
import itertools
import math
import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _histview
from . import histogram as _memory_histogram
from . import imread as _imread
from . import methods as _methods

# Pieces summed by one task of a tree reduction.
FAN_IN = 8

PathLike = Union[str, "os.PathLike[str]"]


class _Native:
    """A function of histview._histview by its name, as a task of a graph: pybind11's functions
    cannot be pickled to a worker, this can."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __call__(self, *args: Any) -> Any:
        return getattr(_histview, self.name)(*args)

    def __reduce__(self) -> Tuple[Any, Tuple[str]]:
        return (_Native, (self.name,))


_block_histogram = _Native("histogram")
_remap = _Native("_remap")
_clahe_counts = _Native("_clahe_counts")
_clahe_tables_of = _Native("_clahe_tables")
_clahe_apply = _Native("_clahe_apply")


def _check(x: Any, name: str = "x") -> None:
    if not isinstance(x, da.Array):
        raise TypeError(f"{name} must be a dask array, not {type(x).__name__}.")
    if x.dtype != np.uint8:
        raise TypeError(f"{name} must be an array of uint8, not {x.dtype}; it is never converted.")
    if x.ndim != 2:
        raise ValueError(f"{name} must have the shape (H, W) of a gray image, not {x.shape}.")
    if any(math.isnan(c) for c in itertools.chain(*x.chunks)):
        raise ValueError(f"{name} has chunks of unknown size: call {name}.compute_chunk_sizes().")


def _blocks(x: da.Array) -> Iterator[Tuple[tuple, int, int, int, int]]:
    """Each block of x: its key, its indices and its top-left pixel (top, left) in x."""
    tops = [0, *itertools.accumulate(x.chunks[0])]
    lefts = [0, *itertools.accumulate(x.chunks[1])]
    for i in range(len(x.chunks[0])):
        for j in range(len(x.chunks[1])):
            yield (x.name, i, j), i, j, int(tops[i]), int(lefts[j])


def _sum(parts: List[np.ndarray]) -> np.ndarray:
    return functools.reduce(np.add, parts)


def _tree_sum(layer: Dict[Any, Any], name: str, keys: List[Any]) -> List[Any]:
    """Adds to layer the tasks that sum the values of keys, FAN_IN at a time, in a tree of
    tasks named name, up to the last FAN_IN sums at most: the keys of those, which the task that
    takes the total sums itself (one hop less between workers)."""
    level = 0
    while len(keys) > FAN_IN:
        sums = []
        for k in range(0, len(keys), FAN_IN):
            key = (name, level, k // FAN_IN)
            layer[key] = (_sum, keys[k : k + FAN_IN])
            sums.append(key)
        keys = sums
        level += 1
    return keys


def _counts_layer(x: da.Array, layer: Dict[Any, Any], name: str) -> List[Any]:
    """Adds to layer the histogram of every block of x and the tree of their sums; returns the
    keys whose sum is x's histogram."""
    keys = []
    for key, i, j, _, _ in _blocks(x):
        keys.append((name + "-block", i, j))
        layer[keys[-1]] = (_block_histogram, key)
    return _tree_sum(layer, name + "-sum", keys)


def histogram(x: da.Array) -> da.Array:
    """The 256 counts of x's levels (uint64), a one-chunk dask array: a histogram per chunk,
    summed in a tree; equal to histview.histogram(x.compute())."""
    _check(x)
    name = "histview-histogram-" + tokenize(x)
    layer: Dict[Any, Any] = {}
    layer[(name, 0)] = (_sum, _counts_layer(x, layer, name))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[x])
    return da.Array(graph, name, chunks=((256,),), dtype=np.uint64)


def _row(method: str) -> Any:
    for row in _methods():
        if row.name == method:
            return row
    names = [row.name for row in _methods()]
    raise ValueError(f"Unknown method {method}: {', '.join(names[:-1])} or {names[-1]}.")


def _table(method: str, counts: List[np.ndarray], width: int, height: int,
           params: Dict[str, Any], reference: Optional[np.ndarray]) -> np.ndarray:
    if reference is not None:
        params = dict(params, reference=reference)
    return _histview._table(method, _sum(counts), width, height, params)


def _map_through_table(block: np.ndarray, method: str, counts: List[np.ndarray], width: int,
                       height: int, params: Dict[str, Any],
                       reference: Optional[np.ndarray]) -> np.ndarray:
    return _remap(block, _table(method, counts, width, height, params, reference))


def _clahe_tables(counts: List[np.ndarray], *grid: Any) -> np.ndarray:
    return _clahe_tables_of(_sum(counts), *grid)


def _one_table(x: da.Array, method: str, params: Dict[str, Any]) -> da.Array:
    height, width = (int(n) for n in x.shape)
    reference = params.get("reference")
    lazy_reference = isinstance(reference, da.Array)
    if lazy_reference:
        _check(reference, "reference")
        params = {k: v for k, v in params.items() if k != "reference"}
        # A stand-in target for the checks below, as the reference is not counted yet.
        check = dict(params, reference=np.ones(256, np.uint64))
    else:
        check = params
    # Refused here as the in-memory function refuses them, not later on a worker: the table of
    # a stand-in histogram of the image's size.
    stand_in = np.zeros(256, np.uint64)
    stand_in[0] = min(width * height, 2**32 - 1)
    _histview._table(method, stand_in, width, height, check)

    token = tokenize(x, method, params, reference)
    name = f"histview-{method}-" + token
    layer: Dict[Any, Any] = {}
    counts = _counts_layer(x, layer, name + "-counts")
    dependencies = [x]
    reference_key = None
    if lazy_reference:
        reference_counts = histogram(reference)
        dependencies.append(reference_counts)
        reference_key = (reference_counts.name, 0)
    elif reference is not None:
        params = dict(params, reference=reference)
    # Each chunk's task makes the table itself from the last sums (FAN_IN at most, 2 KiB each,
    # fetched once by each worker): a table task between them would cost one more hop between
    # workers, for a table that takes microseconds.
    for key, i, j, _, _ in _blocks(x):
        layer[(name, i, j)] = (_map_through_table, key, method, counts, width, height, params,
                               reference_key)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=dependencies)
    return da.Array(graph, name, chunks=x.chunks, dtype=np.uint8)


def _clahe(x: da.Array, params: Dict[str, Any]) -> da.Array:
    height, width = (int(n) for n in x.shape)
    (tiles_x, tiles_y), clip = _histview._clahe_grid(width, height, params)
    grid = (width, height, tiles_x, tiles_y)
    name = "histview-clahe-" + tokenize(x, tiles_x, tiles_y, clip)
    layer: Dict[Any, Any] = {}
    keys = []
    for key, i, j, top, left in _blocks(x):
        keys.append((name + "-counts", i, j))
        layer[keys[-1]] = (_clahe_counts, key, left, top, *grid)
    counts = _tree_sum(layer, name + "-sum", keys)
    tables = (name + "-tables",)
    layer[tables] = (_clahe_tables, counts, *grid, clip)
    for key, i, j, top, left in _blocks(x):
        layer[(name, i, j)] = (_clahe_apply, key, left, top, *grid, tables)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[x])
    return da.Array(graph, name, chunks=x.chunks, dtype=np.uint8)


def apply(x: da.Array, method: str, **params: Any) -> da.Array:
    """The method named method (a row of histview.methods()) on x, with its parameters as
    keywords, as histview.apply takes them; reference may also be a dask array. A method of one
    table and CLAHE run chunk by chunk; exact matching, which ranks every pixel against all the
    others, is refused (ValueError)."""
    _check(x)
    row = _row(method)
    params = {k: v for k, v in params.items() if v is not None}
    if row.one_table:
        return _one_table(x, method, params)
    if row.name == "clahe":
        return _clahe(x, params)
    raise ValueError(
        f"Method {method} ranks each pixel against the whole image: it has no form on chunks."
    )


def equalize(x: da.Array) -> da.Array:
    """histview.equalize on a dask array, chunk by chunk with one table."""
    return apply(x, "global")


def match(x: da.Array, reference: Any) -> da.Array:
    """histview.match on a dask array, chunk by chunk with one table; reference is an image (a
    numpy or a dask array) or 256 counts."""
    return apply(x, "match", reference=reference)


def clahe(
    x: da.Array, tiles: Optional[Tuple[int, int]] = None, clip: Optional[float] = None
) -> da.Array:
    """histview.clahe on a dask array: the tiles' histograms counted chunk by chunk, their
    tables made once, each chunk mixed from them."""
    return apply(x, "clahe", tiles=tiles, clip=clip)


class FileResult(NamedTuple):
    """One file of equalize_files: status "ok", or "failed" with the reason in message."""

    input: str
    output: str
    status: str
    message: str


def _equalize_group(pairs: Sequence[Tuple[str, str]], method: str, params: Dict[str, Any],
                    color: bool, lut: Optional[np.ndarray]) -> List[FileResult]:
    rows = []
    for source, target in pairs:
        try:
            status, message = _histview._equalize_file(source, target, method, params, color, lut)
        except MemoryError:
            status, message = "failed", "Not enough memory for the image."
        rows.append(FileResult(source, target, status, message))
    return rows


def _count_group(paths: Sequence[str]) -> Tuple[np.ndarray, int, Dict[str, str]]:
    total = np.zeros(256, np.uint64)
    pixels = 0
    failed = {}
    for path in paths:
        counts, n, message = _histview._file_counts(path)
        if message:
            failed[path] = message
        else:
            total += counts
            pixels += n
    return total, pixels, failed


def _merge_counts(parts: List[Tuple[np.ndarray, int, Dict[str, str]]]):
    failed: Dict[str, str] = {}
    for _, _, f in parts:
        failed.update(f)
    return _sum([p[0] for p in parts]), sum(p[1] for p in parts), failed


def _stack_table(method: str, total: Tuple[np.ndarray, int, Dict[str, str]],
                 params: Dict[str, Any]) -> Tuple[Optional[np.ndarray], Dict[str, str]]:
    counts, pixels, failed = total
    if pixels == 0:
        return None, failed
    return _histview._table(method, counts, pixels, 1, params), failed


def _stacked_group(pairs: Sequence[Tuple[str, str]], method: str, params: Dict[str, Any],
                   color: bool, table: Tuple[Optional[np.ndarray], Dict[str, str]]
                   ) -> List[FileResult]:
    lut, failed = table
    rows = []
    for source, target in pairs:
        if source in failed:
            rows.append(FileResult(source, target, "failed", failed[source]))
        else:
            rows.extend(_equalize_group([(source, target)], method, params, color, lut))
    return rows


def equalize_files(
    inputs: Sequence[PathLike],
    out_dir: PathLike,
    method: str = "global",
    *,
    format: str = "png",
    color: bool = False,
    stack: bool = False,
    files_per_task: Optional[int] = None,
    client: Any = None,
    **params: Any,
) -> List[FileResult]:
    """Applies method (a row of histview.methods(), with its parameters as keywords) to every
    file of inputs and writes each result to out_dir as <its name without extension>.<format>
    (png, bmp, pgm or ppm), gray, or with color=True in colour for a colour file, the chroma kept
    (as bmpequalize --color). One task per group of files_per_task files (by default about four
    tasks for each thread of the cluster), each reading and writing with histview's C++ readers
    and atomic writers on its worker: out_dir must be a folder every worker reaches. Returns a
    FileResult (input, output, status, message) per file, in the order of inputs; a file that
    cannot be read or written fails its own row alone, and so does a second input of the same
    output name, or an output that names its input.

    With stack=True (a method of one table only), the histogram of all the files together is
    counted first, a map over the files and a tree of sums, and its one table is applied to
    every file: each file is read twice, so that no worker holds more than one image at a time.

    reference, for a method that takes one, is an image or 256 counts as for histview.apply, or
    the path of an image file, read here. client is the dask.distributed Client to run on; None
    runs on dask's current scheduler (a Client made the default, else dask's threads, which run
    in parallel since histview releases the GIL)."""
    row = _row(method)
    if stack and not row.one_table:
        raise ValueError(
            f"Method {method} maps the pixels of a level to different levels: "
            "it has no table to stack."
        )
    formats = _histview._formats()
    if format not in formats:
        raise ValueError(f"Unknown format {format}: {', '.join(formats[:-1])} or {formats[-1]}.")
    params = {k: v for k, v in params.items() if v is not None}
    reference = params.get("reference")
    if isinstance(reference, (str, os.PathLike)):
        params["reference"] = _memory_histogram(_imread(reference))
    _histview._check_request(method, params)
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)

    sources = [os.fspath(p) for p in inputs]
    targets = [
        os.path.join(out_dir, os.path.splitext(os.path.basename(p))[0] + "." + format)
        for p in sources
    ]
    rows: List[Optional[FileResult]] = [None] * len(sources)
    work: List[int] = []
    first: Dict[str, str] = {}
    for k, (source, target) in enumerate(zip(sources, targets)):
        if target in first:
            rows[k] = FileResult(source, target, "failed",
                                 f"The output name is also that of {first[target]}.")
        else:
            first[target] = source
            work.append(k)

    if files_per_task is None:
        if client is not None:
            threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
        else:
            threads = os.cpu_count() or 1
        files_per_task = max(1, math.ceil(len(work) / (4 * max(threads, 1))))
    groups = [work[k : k + files_per_task] for k in range(0, len(work), files_per_task)]
    pairs = [[(sources[k], targets[k]) for k in group] for group in groups]

    delayed = dask.delayed
    if stack:
        counted = [delayed(_count_group, pure=False)([s for s, _ in p]) for p in pairs]
        while len(counted) > 1:
            counted = [
                delayed(_merge_counts, pure=False)(counted[k : k + FAN_IN])
                for k in range(0, len(counted), FAN_IN)
            ]
        table = delayed(_stack_table, pure=False)(method, counted[0], params) if counted else None
        tasks = [delayed(_stacked_group, pure=False)(p, method, params, color, table)
                 for p in pairs]
    else:
        tasks = [delayed(_equalize_group, pure=False)(p, method, params, color, None)
                 for p in pairs]
    if client is not None:
        results = client.compute(tasks, sync=True)
    else:
        results = dask.compute(*tasks)
    for group, done in zip(groups, results):
        for k, result in zip(group, done):
            rows[k] = result
    return [r for r in rows if r is not None]
