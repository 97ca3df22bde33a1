"""Writes the batch benchmark's inputs: COUNT photo-like colour JPEG files (quality 90, 4:2:0,
OpenCV's encoder) of WIDTH x HEIGHT pixels, each its own shading, grain and dark disc, named
0000.jpg, 0001.jpg, ... in FOLDER.

Usage: make_batch.py COUNT WIDTH HEIGHT FOLDER
"""
import os
import sys

import cv2
import numpy as np

count, width, height, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.makedirs(folder, exist_ok=True)
rng = np.random.default_rng(20250101)
x = (np.arange(width, dtype=np.float32) + 0.5) / width
y = (np.arange(height, dtype=np.float32) + 0.5) / height
# The grain is drawn once and shifted per file: drawing it anew would take longer than the
# benchmark itself.
grain = rng.normal(0.0, 4.0, (height, width + count, 3)).astype(np.float32)
for i in range(count):
    channels = []
    for k in range(3):
        fx, fy, phase = rng.uniform(0.3, 1.2), rng.uniform(0.3, 1.2), rng.uniform(0, 6.3)
        across = rng.uniform(30, 70) * np.sin(2 * np.pi * fx * x + phase)
        down = rng.uniform(10, 40) * np.cos(2 * np.pi * fy * y + k)
        channels.append(rng.uniform(90, 160) + across[None, :] + down[:, None])
    bgr = np.stack(channels, axis=-1) + grain[:, i : i + width]
    u = x[None, :] - rng.uniform(0.2, 0.8)
    v = (y[:, None] - rng.uniform(0.2, 0.8)) * height / width
    bgr[u * u + v * v < 0.12 * 0.12] = (20, 10, 5)
    bgr = np.clip(bgr + 0.5, 0, 255).astype(np.uint8)
    name = os.path.join(folder, "%04d.jpg" % i)
    if not cv2.imwrite(name, bgr, [cv2.IMWRITE_JPEG_QUALITY, 90]):
        sys.exit("make_batch.py: OpenCV cannot write " + name)
