# The stretch and gamma against references of their rules written in numpy, independent of the
# library's C++: the stretch's ends found from numpy's counts, the gamma's levels in float64.
import numpy as np
import pytest

import histview
from conftest import photo


def stretch_reference(a, saturated):
    """The percentile stretch: k = floor(N S / 200); low the smallest level with more than k
    pixels at or below it, high the largest with more than k at or above it; levels spread from
    low .. high to 0 .. 255, rounded half up; the identity when low >= high."""
    counts = np.bincount(a.ravel(), minlength=256).astype(np.int64)
    k = int(np.floor(a.size * saturated / 200.0))
    low = int(np.argmax(np.cumsum(counts) > k))
    high = 255 - int(np.argmax(np.cumsum(counts[::-1]) > k))
    if low >= high:
        return a.copy()
    v = np.arange(256, dtype=np.int64)
    lut = np.clip(np.floor((v - low) * 255 / (high - low) + 0.5), 0, 255).astype(np.uint8)
    return lut[a]


def images():
    rng = np.random.default_rng(7)
    ramp = np.tile(np.arange(256, dtype=np.uint8), (3, 1))
    two = np.zeros((20, 30), np.uint8)
    two[:, 21:] = 255
    return {
        "photo": photo(73, 91, seed=3),
        "noise": rng.integers(0, 256, (64, 64), dtype=np.uint8),
        "ramp": ramp,
        "two levels 0 and 255": two,
        "constant": np.full((9, 11), 77, np.uint8),
        "one pixel": np.array([[200]], np.uint8),
        "narrow": (100 + rng.integers(0, 9, (50, 40))).astype(np.uint8),
    }


@pytest.mark.parametrize("saturated", [0.0, 0.35, 1.0, 10.0, 99.9])
@pytest.mark.parametrize("name", list(images()))
def test_stretch_against_numpy(name, saturated):
    a = images()[name]
    got = histview.apply(a, "stretch", saturated=saturated)
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, stretch_reference(a, saturated))


@pytest.mark.parametrize("gamma", [0.1, 0.5, 1.0, 2.2, 7.5])
def test_gamma_against_its_formula_in_float64(gamma):
    # Every level once: floor(255 (v / 255)^G + 1/2), as scikit-image's adjust_gamma rounds its
    # table to nearest.
    a = np.arange(256, dtype=np.uint8).reshape(16, 16)
    expected = np.floor(255.0 * (a / 255.0) ** gamma + 0.5).astype(np.uint8)
    np.testing.assert_array_equal(histview.apply(a, "gamma", gamma=gamma), expected)
