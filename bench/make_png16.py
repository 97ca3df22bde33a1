"""Writes the 16-bit benchmark's input: the photo-like colour image of make_formats.py at
WIDTH x HEIGHT pixels as a 16-bit RGB PNG (OpenCV's writer, zlib level 1), each 8-bit level v
become v * 257 plus grain of a few hundred levels, so that all 16 bits are in use.

Usage: make_png16.py WIDTH HEIGHT FILE
"""
import sys

import cv2
import numpy as np

from make_formats import photo


def main():
    width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rgb = photo(width, height)
    rng = np.random.default_rng(20250101)
    deep = np.empty((height, width, 3), np.uint16)
    band = 256
    for top in range(0, height, band):
        rows = slice(top, min(top + band, height))
        grain = rng.integers(-200, 201, (rows.stop - top, width, 3), dtype=np.int32)
        wide = rgb[rows].astype(np.int32) * 257 + grain
        deep[rows] = np.clip(wide[:, :, ::-1], 0, 65535).astype(np.uint16)
    if not cv2.imwrite(path, deep, [cv2.IMWRITE_PNG_COMPRESSION, 1]):
        sys.exit("make_png16.py: OpenCV cannot write " + path)


main()
