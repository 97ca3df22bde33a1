"""Writes the format benchmark's inputs: one photo-like colour image of WIDTH x HEIGHT pixels
(smooth shading in each channel with grain of standard deviation 4, clipped highlights, a dark
disc and a flat rectangle) as the files the common programs write:

  photo.jpg      JPEG quality 90, 4:2:0 (Pillow)
  photo-l6.png   PNG, zlib level 6 (Pillow's default)
  photo-l1.png   PNG, zlib level 1 (OpenCV's default)
  photo.tif      uncompressed RGB TIFF (Pillow)
  photo.pgm      binary PGM of its gray (OpenCV)
  photo.ppm      binary PPM (OpenCV)
  photo.webp     lossy WebP quality 90 (Pillow)
  photo.bmp      24-bit BMP, bottom row first (OpenCV)

and, with SIDE, the same kind of image of SIDE x SIDE pixels as the two common BMP files:

  square-8bit.bmp   8-bit BMP of its gray, with a 256-entry gray palette (OpenCV)
  square-24bit.bmp  24-bit BMP (OpenCV)

Usage: make_formats.py WIDTH HEIGHT FOLDER [SIDE]
"""
import os
import sys

import cv2
import numpy as np
from PIL import Image


def photo(width, height):
    """The photo-like image, R G B, made a band of rows at a time so that the float32 work
    arrays stay small beside the image."""
    rng = np.random.default_rng(20241224)
    x = (np.arange(width, dtype=np.float32) + 0.5) / width
    y = (np.arange(height, dtype=np.float32) + 0.5) / height
    acrosses, downs = [], []
    for k, (fx, fy, phase) in enumerate([(0.6, 0.8, 1.0), (0.9, 0.5, 2.0), (0.4, 1.1, 0.5)]):
        acrosses.append(60.0 * np.sin(2 * np.pi * fx * x + phase))
        downs.append(27.0 * np.cos(2 * np.pi * fy * y + k))
    rgb = np.empty((height, width, 3), np.uint8)
    band = 256
    for top in range(0, height, band):
        rows = slice(top, min(top + band, height))
        shade = np.stack([128.0 + a[None, :] + d[rows, None] for a, d in zip(acrosses, downs)],
                         axis=-1)
        grain = rng.normal(0.0, 4.0, (rows.stop - top, width, 3)).astype(np.float32)
        rgb[rows] = np.clip(shade + grain + 0.5, 0, 255).astype(np.uint8)
    rgb[: height // 5] = (250, 248, 245)
    u = x[None, :] - 0.7
    v = (y[:, None] - 0.6) * height / width
    rgb[u * u + v * v < 0.12 * 0.12] = (5, 10, 20)
    rgb[height // 2 : height * 8 // 10, width // 10 : width * 4 // 10] = (90, 120, 60)
    return rgb


def main():
    width, height, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    path = lambda name: os.path.join(folder, name)
    rgb = photo(width, height)
    bgr = np.ascontiguousarray(rgb[:, :, ::-1])
    picture = Image.fromarray(rgb)
    picture.save(path("photo.jpg"), quality=90, subsampling=2)
    picture.save(path("photo-l6.png"), compress_level=6)
    picture.save(path("photo.tif"), compression=None)
    picture.save(path("photo.webp"), quality=90)
    ok = cv2.imwrite(path("photo-l1.png"), bgr, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    ok = ok and cv2.imwrite(path("photo.ppm"), bgr)
    ok = ok and cv2.imwrite(path("photo.pgm"), cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
    ok = ok and cv2.imwrite(path("photo.bmp"), bgr)
    if len(sys.argv) > 4:
        side = int(sys.argv[4])
        del rgb, bgr, picture
        bgr = np.ascontiguousarray(photo(side, side)[:, :, ::-1])
        ok = ok and cv2.imwrite(path("square-24bit.bmp"), bgr)
        ok = ok and cv2.imwrite(path("square-8bit.bmp"), cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
    if not ok:
        sys.exit("make_formats.py: OpenCV cannot write to " + folder)


if __name__ == "__main__":
    main()
