"""The scikit-image peers of dip's 16-bit equalization and of its percentile stretch, on one
thread: equalize_hist of the 16-bit photo-like image, and np.percentile with rescale_intensity
(the stretch as scikit-image's documentation gives it, 0.35 % saturated, half at each end) of the
16-bit and the 8-bit ones. Prints one line of JSON, the median milliseconds of RUNS runs of each.

Usage: dip16_skimage.py PHOTO16.pgm PHOTO8.pgm RUNS
"""
import json
import statistics
import sys
import time

import cv2
import numpy as np
from skimage.exposure import equalize_hist, rescale_intensity

SATURATED = 0.35


def median_ms(function, image, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function(image)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def stretch(image):
    low, high = np.percentile(image, (SATURATED / 2, 100 - SATURATED / 2))
    return rescale_intensity(image, in_range=(low, high))


photo16 = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
photo8 = cv2.imread(sys.argv[2], cv2.IMREAD_UNCHANGED)
if photo16 is None or photo16.dtype != np.uint16 or photo8 is None:
    sys.exit(f"dip16_skimage.py: cannot read {sys.argv[1]} as 16 bits, or {sys.argv[2]}")
runs = int(sys.argv[3])
print(json.dumps({
    "equalize16": median_ms(equalize_hist, photo16, runs),
    "stretch16": median_ms(stretch, photo16, runs),
    "stretch8": median_ms(stretch, photo8, runs),
}))
