# Names and types of the package histview for editors and type checkers; the functions are
# those of the native module histview._histview, documented in their docstrings.
import os
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

Image = npt.NDArray[np.uint8]  # (H, W) gray or (H, W, 3) R G B
Counts = Union[npt.NDArray[np.integer[Any]], Sequence[int]]  # 256 counts
Reference = Union[Image, Counts]
Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]

class Method(NamedTuple):
    name: str
    label: str
    help: str
    parameters: Dict[str, Any]
    reference: str
    one_table: bool

def methods() -> List[Method]: ...
def imread(source: Union[Path, bytes, bytearray, memoryview], color: bool = False) -> Image: ...
def imwrite(path: Path, a: Image, *, format: str = "") -> None: ...
def histogram(
    a: Image, *, out: Optional[npt.NDArray[np.uint64]] = None
) -> npt.NDArray[np.uint64]: ...
def equalize(a: Image, *, out: Optional[Image] = None) -> Image: ...
def clahe(
    a: Image,
    tiles: Optional[Tuple[int, int]] = None,
    clip: Optional[float] = None,
    *,
    out: Optional[Image] = None,
) -> Image: ...
def match(a: Image, reference: Reference, *, out: Optional[Image] = None) -> Image: ...
def equalize_exact(
    a: Image, target: Optional[Reference] = None, *, out: Optional[Image] = None
) -> Image: ...
def apply(a: Image, method: str, *, out: Optional[Image] = None, **params: Any) -> Image: ...
