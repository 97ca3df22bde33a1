"""The scikit-image peer of dip::specifyHistogramExact: match_histograms of an 8-bit gray image to a
uniform reference (every level once), on one thread; prints the median time of RUNS runs in
milliseconds.

Usage: exact_skimage.py IN.pgm RUNS
"""
import statistics
import sys
import time

import cv2
import numpy as np
from skimage.exposure import match_histograms

image = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
if image is None:
    sys.exit(f"exact_skimage.py: cannot read {sys.argv[1]}")
reference = np.arange(256, dtype=np.uint8).reshape(16, 16)
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    match_histograms(image, reference)
    times.append(time.perf_counter() - start)
print(f"{statistics.median(times) * 1000:.2f}")
