"""Prints one build's "Writing files" table of scripts/bench.sh: each writer of write.h against
cv::imwrite on the same image, time and file size, with the targets where there are some.

Usage: report_writes.py TITLE WRITE.tsv PIXELS
  WRITE.tsv  one line per job: name, our median milliseconds, OpenCV's, our bytes, OpenCV's
  PIXELS     pixel count of the image written
Exits with status 1 when a ratio misses its target.
"""
import sys

# (label, time ratio to OpenCV at most, size ratio to OpenCV at most) per job; None: no target.
TARGETS = {
    "png-rgb": ("PNG RGB, defaults", 1.0, 1.15),
    "png-gray": ("PNG gray, defaults", 1.0, 1.15),
    "jpeg-rgb": ("JPEG RGB q90", None, None),
    "jpeg-gray": ("JPEG gray q90", None, None),
    "webp-rgb": ("WebP RGB q90", None, None),
    "webp-gray": ("WebP gray q90", None, None),
    "tiff-rgb": ("TIFF RGB Deflate", None, None),
    "tiff-gray": ("TIFF gray Deflate", None, None),
}


def main():
    title, path = sys.argv[1:3]
    pixels = int(sys.argv[3])
    missed = []

    def met(value, goal, what):
        if goal is None:
            return "-"
        if value <= goal:
            return "yes"
        missed.append(what)
        return "NO"

    print(f"== Writing files, {title}: {pixels} pixels, one thread, medians")
    print(f"{'job':<20} {'ours ms':>9} {'OpenCV ms':>10} {'ratio':>6} {'target':>6} {'met':>4}"
          f" {'ours MB':>9} {'OpenCV MB':>10} {'ratio':>6} {'target':>6} {'met':>4}")
    with open(path) as f:
        for line in f:
            name, ours, theirs, size, their_size = line.rstrip("\n").split("\t")
            label, time_goal, size_goal = TARGETS[name]
            ratio = float(ours) / float(theirs)
            size_ratio = int(size) / int(their_size)
            goals = [f"{g:6.2f}" if g is not None else f"{'-':>6}" for g in (time_goal, size_goal)]
            print(f"{label:<20} {float(ours):9.1f} {float(theirs):10.1f} {ratio:6.2f} {goals[0]}"
                  f" {met(ratio, time_goal, label + ' time'):>4} {int(size) / 1e6:9.2f}"
                  f" {int(their_size) / 1e6:10.2f} {size_ratio:6.3f} {goals[1]}"
                  f" {met(size_ratio, size_goal, label + ' size'):>4}")
    if missed:
        print("missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
