"""histview: histogram equalization and its family on numpy arrays of uint8.

An image is a numpy array of uint8, shape (H, W) gray or (H, W, 3) R G B, top row first; uint8
in gives uint8 out, and any other dtype or shape is refused rather than converted. The methods
are the rows of the method table that histview (the viewer) and bmpequalize (the batch tool)
read, so that a method added to the table is here too, through apply() and methods():

    import histview
    a = histview.imread("photo.jpg")            # the gray, (H, W) uint8
    b = histview.clahe(a, tiles=(8, 8), clip=2.0)
    histview.imwrite("photo-clahe.png", b)

histview.dask runs the same methods on dask arrays larger than memory and on many files across
a cluster (import histview.dask; it needs Dask).
"""

from typing import Any, Dict, List, NamedTuple

from ._histview import (
    __version__,
    apply,
    clahe,
    equalize,
    equalize_exact,
    histogram,
    imread,
    imwrite,
    match,
)
from . import _histview


class Method(NamedTuple):
    """A row of the method table: name (apply's method, bmpequalize's --method), label (the
    viewer's), help (bmpequalize's help text), parameters (apply's keywords with their defaults),
    reference ("none", "optional" or "needed": whether apply takes reference=), one_table (every
    level maps to one level, so histview.dask can apply it chunk by chunk with one table)."""

    name: str
    label: str
    help: str
    parameters: Dict[str, Any]
    reference: str
    one_table: bool


def methods() -> List[Method]:
    """The rows of the method table, in its order; the first is the default."""
    return [Method(*row) for row in _histview._methods()]


__all__ = [
    "Method",
    "__version__",
    "apply",
    "clahe",
    "equalize",
    "equalize_exact",
    "histogram",
    "imread",
    "imwrite",
    "match",
    "methods",
]
