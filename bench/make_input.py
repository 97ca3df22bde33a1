"""Writes the whole-process input: an 8-bit gray BMP file of narrow normal noise (mean 128,
standard deviation 6), SIDE x SIDE pixels.

Usage: make_input.py SIDE OUT.bmp
"""
import sys

import cv2
import numpy as np

side = int(sys.argv[1])
levels = np.random.default_rng(20240531).normal(128.0, 6.0, (side, side)) + 0.5
if not cv2.imwrite(sys.argv[2], np.clip(levels, 0, 255).astype(np.uint8)):
    sys.exit(f"make_input.py: cannot write {sys.argv[2]}")
