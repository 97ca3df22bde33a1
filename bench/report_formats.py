"""Prints one build's "Reading files" tables of scripts/bench.sh: readPicture against
cv::imread (gray) per file, bmpequalize against the same job written with OpenCV as whole
processes, and bmpequalize's peak memory on the colour JPEG, PNG, WebP and BMP files, gray and
with --color.

Usage: report_formats.py TITLE READ.tsv PROCESS.tsv PIXELS
  READ.tsv     histview_read_bench's output: "#path" and the image library's path, then one
               line per file: path, our median milliseconds, OpenCV's, width, height
  PROCESS.tsv  one run per line: program:file, wall time in seconds, peak resident set in KiB
  PIXELS       pixel count of the files the processes read
Exits with status 1 when a ratio or the peak memory misses its target.
"""
import collections
import os
import statistics
import sys

# Ratio to OpenCV per file, for the read and for the whole process alike.
TARGETS = {
    "photo.jpg": ("JPEG q90 4:2:0", 1.0),
    "photo-l6.png": ("PNG zlib level 6", 1.0),
    "photo-l1.png": ("PNG zlib level 1", 1.0),
    "photo.tif": ("TIFF uncompressed", 0.7),
    "photo.pgm": ("PGM", 1.0),
    "photo.ppm": ("PPM", 0.8),
    "photo.webp": ("WebP q90", 1.0),
    "photo.bmp": ("BMP 24-bit", 0.8),
    "square-8bit.bmp": ("BMP 8-bit", 0.5),
    "square-24bit.bmp": ("BMP 24-bit", 0.8),
}
# Files whose bmpequalize peak is checked: 2.3 bytes a pixel and 32 MiB for the gray, 3 bytes a
# pixel more with --color.
PEAK_FILES = ["photo.jpg", "photo-l6.png", "photo-l1.png", "photo.webp", "photo.bmp"]
PEAK_BYTES_PER_PIXEL, COLOUR_BYTES_PER_PIXEL, PEAK_EXTRA_MIB = 2.3, 3, 32


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def read_processes(path):
    """The runs of a PROCESS.tsv: each program's wall times in seconds, and its largest peak
    resident set in KiB."""
    times = collections.defaultdict(list)
    peaks = collections.defaultdict(int)
    with open(path) as f:
        for line in f:
            tool, seconds, rss = line.rstrip("\n").split("\t")
            times[tool].append(float(seconds))
            peaks[tool] = max(peaks[tool], int(rss))
    return times, peaks


def main():
    title, read_path, process_path = sys.argv[1:4]
    pixels = int(sys.argv[4])
    missed = []

    def met(ok, what):
        if not ok:
            missed.append(what)
        return "yes" if ok else "NO"

    with open(read_path) as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    path = next((fields[1] for fields in lines if fields[0] == "#path"), "unknown")
    print(f"== Reading files, {title}: {processor()}, image path {path}; one thread, medians")
    print(f"{'file':<20} {'pixels':>11} {'readPicture ms':>14} {'cv::imread ms':>14} "
          f"{'ratio':>6} {'target':>6}  met")
    for fields in lines:
        if fields[0].startswith("#"):
            continue
        file, ours, theirs, width, height = fields
        name, goal = TARGETS[os.path.basename(file)]
        ratio = float(ours) / float(theirs)
        print(f"{name:<20} {width + ' x ' + height:>11} {float(ours):14.1f} {float(theirs):14.1f}"
              f" {ratio:6.2f} {goal:6.2f}  {met(ratio <= goal, f'read {name} {width}x{height}')}")

    times, peaks = read_processes(process_path)
    print()
    print(f"{'bmpequalize FILE out.bmp':<24} {'ours ms':>8} {'OpenCV ms':>10} {'ratio':>6} "
          f"{'target':>6}  met")
    for base, (name, goal) in TARGETS.items():
        ours, theirs = times.get("bmpequalize:" + base), times.get("opencv:" + base)
        if not ours or not theirs:
            continue
        a, b = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
        print(f"{name:<24} {a:8.1f} {b:10.1f} {a / b:6.2f} {goal:6.2f}"
              f"  {met(a / b <= goal, 'bmpequalize ' + name)}")

    print()
    print(f"{'peak of bmpequalize':<24} {'MiB':>8} {'OpenCV MiB':>10} {'limit':>6}  met")
    for colour in (False, True):
        bytes_per_pixel = PEAK_BYTES_PER_PIXEL + (COLOUR_BYTES_PER_PIXEL if colour else 0)
        limit = bytes_per_pixel * pixels / 2**20 + PEAK_EXTRA_MIB
        for base in PEAK_FILES:
            tool = ("bmpequalize-color:" if colour else "bmpequalize:") + base
            if tool not in peaks:
                continue
            name = TARGETS[base][0] + (" --color" if colour else "")
            mib = peaks[tool] / 1024
            theirs = "-" if colour else f"{peaks['opencv:' + base] / 1024:.1f}"
            print(f"{name:<24} {mib:8.1f} {theirs:>10} {limit:6.0f}"
                  f"  {met(mib <= limit, 'peak ' + name)}")
    if missed:
        print("missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
