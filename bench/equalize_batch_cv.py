"""The OpenCV peer of a bmpequalize batch to PGM: a loop over the files of IN that reads each as
gray, equalizes it and writes OUT/NAME.pgm, on one thread.

Usage: equalize_batch_cv.py IN OUT
"""
import os
import sys

import cv2

cv2.setNumThreads(1)
source, target = sys.argv[1], sys.argv[2]
os.makedirs(target, exist_ok=True)
for name in sorted(os.listdir(source)):
    image = cv2.imread(os.path.join(source, name), cv2.IMREAD_GRAYSCALE)
    out = os.path.join(target, os.path.splitext(name)[0] + ".pgm")
    if image is None or not cv2.imwrite(out, cv2.equalizeHist(image)):
        sys.exit(f"equalize_batch_cv.py: cannot equalize {name} into {out}")
