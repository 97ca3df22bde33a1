# Shared pieces of the Python tests: the images they make, and the programs CTest names.
import os
import subprocess

import numpy as np
import pytest


def photo(height, width, seed=0, colour=False):
    """A low-contrast photo-like image: smooth shading, edges and noise, gray or R G B."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    base = 110 + 30 * np.sin(x / 37.0 + seed) * np.cos(y / 23.0) + 15 * ((x // 50 + y // 40) % 2)
    if not colour:
        return np.clip(base + rng.normal(0, 6, (height, width)), 0, 255).astype(np.uint8)
    planes = [base + shift + rng.normal(0, 6, (height, width)) for shift in (20, 0, -25)]
    return np.clip(np.dstack(planes), 0, 255).astype(np.uint8)


def luma(rgb):
    """The BT.601 gray the readers give an R G B pixel."""
    r, g, b = (rgb[..., k].astype(np.int64) for k in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} names no program ({path!r}): "
                    "these tests run under CTest, which sets it")
    return path


@pytest.fixture(scope="session")
def bmpequalize():
    """Runs the build's bmpequalize with the arguments given; fails the test on a failure."""
    path = program("HISTVIEW_BMPEQUALIZE")

    def run(*args):
        done = subprocess.run([path, *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    run.path = path
    return run
