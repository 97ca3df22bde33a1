"""The OpenCV peer of bmpequalize: read, equalize and write an 8-bit gray BMP file, on one thread.

Usage: equalize_cv.py IN.bmp OUT.bmp
"""
import sys

import cv2

cv2.setNumThreads(1)
image = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
if image is None or not cv2.imwrite(sys.argv[2], cv2.equalizeHist(image)):
    sys.exit(f"equalize_cv.py: cannot equalize {sys.argv[1]} into {sys.argv[2]}")
