"""Prints one build's table of dip's 16-bit methods, full-range equalization and the stretch from
scripts/bench.sh: our time against the peer's, in milliseconds and in core cycles per pixel, with
the target ratio of each; and bmpequalize's time and peak memory on a 16-bit PNG.

Usage: report_dip16.py TITLE BENCH.json [SKIMAGE.json [PROCESS.tsv PIXELS]]
  TITLE         the build, as the heading names it
  BENCH.json    Google Benchmark's JSON output of histview_bench's hist16/, clahe16/,
                equalize16/, stretch16/, stretch8/ and full/ benchmarks (repetitions with
                aggregates)
  SKIMAGE.json  bench/dip16_skimage.py's line, or empty when scikit-image is not installed
  PROCESS.tsv   one run of bmpequalize per line: "bmpequalize" (gray) or "bmpequalize-color",
                wall time in seconds, peak resident set in KiB
  PIXELS        the pixel count of the 16-bit PNG those runs read
Exits with status 1 when a ratio or a peak misses its target.
"""
import json
import statistics
import sys

from report import finish, medians
from report_formats import read_processes

# bmpequalize's peak on the 16-bit PNG, to a 16-bit PNG: twice the 2.3 bytes a pixel and 32 MiB
# of an 8-bit gray read, and with --color the R G B at 16 bits, 6 bytes a pixel, more.
PEAK_BYTES_PER_PIXEL, COLOUR_BYTES_PER_PIXEL, PEAK_EXTRA_MIB = 2 * 2.3, 6, 32

# (our benchmark, the OpenCV peer's or the scikit-image key, label, target ratio)
ROWS = [
    ("hist16/dip/{}", "hist16/opencv/{}", "dip::getHistogram16 vs cv::calcHist 65536", 0.5),
    ("equalize16/dip/{}", "skimage:equalize16", "equalize 16 vs skimage equalize_hist", 0.03),
    ("clahe16/dip/{}", "clahe16/opencv/{}", "dip::clahe16 vs cv::CLAHE CV_16U", 0.5),
    ("full/dip/{}", "full/opencv/{}", "full vs cv::equalizeHist", 0.6),
    ("stretch8/dip/{}", "skimage:stretch8", "stretch 8 vs skimage percentile+rescale", 0.12),
    ("stretch16/dip/{}", "skimage:stretch16", "stretch 16 vs skimage percentile+rescale", 0.12),
]


def main():
    title, path = sys.argv[1], sys.argv[2]
    skimage = json.loads(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    with open(path) as f:
        data = json.load(f)
    ghz = float(data["context"].get("clock_ghz", "0"))
    runs = {name: (run["real_time"], run["items_per_second"])
            for name, run in medians(data).items()}

    def cycles(rate):
        return ghz * 1e9 / rate if ghz else float("nan")

    missed = []
    print(f"== 16 bits, full and stretch, {title}: "
          f"{data['context'].get('cpu_model', 'unknown processor')}, "
          f"dip path {data['context'].get('dip_path', 'unknown')}, clock {ghz:.2f} GHz")
    print(f"{'function':<42} {'image':<20} {'ours ms':>8} {'peer ms':>8} {'ratio':>6} "
          f"{'target':>6} {'ours c/px':>9} {'peer c/px':>9}  met")
    for ours, peer, label, target in ROWS:
        prefix = ours.split("{}")[0]
        for name in sorted(n for n in runs if n.startswith(prefix)):
            image = name[len(prefix):]
            a, rate = runs[name]
            if peer.startswith("skimage:"):
                b = skimage[peer.split(":")[1]] if skimage else None
                peerCycles = f"{cycles(rate * a / b):9.2f}" if b else ""
            else:
                b, peerRate = runs[peer.format(image)]
                peerCycles = f"{cycles(peerRate):9.2f}"
            ratio = a / b if b else None
            if ratio is None:
                met = "skipped: scikit-image is not installed"
            elif ratio <= target:
                met = "yes"
            else:
                met = "NO"
                missed.append(f"{label} ({image})")
            print(f"{label:<42} {image:<20} {a:8.2f} {'' if b is None else f'{b:8.2f}':>8} "
                  f"{'' if ratio is None else f'{ratio:6.2f}':>6} {target:6.2f} "
                  f"{cycles(rate):9.2f} {peerCycles:>9}  {met}")
    if len(sys.argv) > 5:
        missed += peaks(sys.argv[4], int(sys.argv[5]))
    return finish(title, missed)


def peaks(path, pixels):
    """Prints bmpequalize's median time and largest peak on the 16-bit PNG, gray and with
    --color, against their limits; returns the rows that miss them."""
    times, largest = read_processes(path)
    missed = []
    print(f"\n{'bmpequalize, 16-bit RGB PNG to 16-bit PNG':<42} {'ms':>8} {'peak MiB':>9} "
          f"{'limit':>6}  met")
    for tool, label, extra in [("bmpequalize", "gray", 0),
                               ("bmpequalize-color", "--color", COLOUR_BYTES_PER_PIXEL)]:
        if tool not in times:
            continue
        limit = (PEAK_BYTES_PER_PIXEL + extra) * pixels / 2**20 + PEAK_EXTRA_MIB
        mib = largest[tool] / 1024
        ok = mib <= limit
        if not ok:
            missed.append(f"peak of bmpequalize {label}")
        print(f"{label:<42} {statistics.median(times[tool]) * 1000:8.1f} {mib:9.1f} "
              f"{limit:6.0f}  {'yes' if ok else 'NO'}")
    return missed


if __name__ == "__main__":
    sys.exit(main())
