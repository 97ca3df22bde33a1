"""Prints one build's table of dip's methods from scripts/bench.sh: our time against the peer's, in
milliseconds and in core cycles per pixel, with the target ratio of each.

Usage: report_methods.py TITLE BENCH.json [SKIMAGE_MS]
  TITLE       the build, as the heading names it
  BENCH.json  Google Benchmark's JSON output of histview_bench's clahe/, match/, exact/ and colour/
              benchmarks (repetitions with aggregates)
  SKIMAGE_MS  scikit-image's match_histograms on the same image, or empty when it is not installed
Exits with status 1 when a ratio misses its target.
"""
import json
import sys

from report import finish, medians

# (our benchmark, the peer's, label, target ratio)
ROWS = [
    ("clahe/dip/{}", "clahe/opencv/{}", "dip::clahe vs cv::CLAHE::apply", 0.35),
    ("match/dip/{}", "match/opencv/{}", "dip::matchHistogram vs cv::equalizeHist", 1.0),
    ("exact/dip/{}", None, "dip::specifyHistogramExact vs skimage", 0.1),
    ("colour/dip/{}", "colour/opencv/{}", "equalize + keepChroma vs OpenCV YCrCb", 0.5),
    ("colour/keepChroma/{}", None, "dip::keepChroma alone", None),
]


def main():
    title, path = sys.argv[1], sys.argv[2]
    skimage = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    with open(path) as f:
        data = json.load(f)
    ghz = float(data["context"].get("clock_ghz", "0"))
    runs = {name: (run["real_time"], run["items_per_second"])
            for name, run in medians(data).items()}
    # Cycles per pixel from the rate: the clock over pixels per second.
    def cycles(rate):
        return ghz * 1e9 / rate if ghz else float("nan")

    missed = []
    print(f"== methods, {title}: {data['context'].get('cpu_model', 'unknown processor')}, "
          f"dip path {data['context'].get('dip_path', 'unknown')}, clock {ghz:.2f} GHz")
    print(f"{'function':<42} {'image':<20} {'ours ms':>8} {'peer ms':>8} {'ratio':>6} "
          f"{'target':>6} {'ours c/px':>9} {'peer c/px':>9}  met")
    for ours, peer, label, target in ROWS:
        prefix = ours.split("{}")[0]
        for name in sorted(n for n in runs if n.startswith(prefix)):
            image = name[len(prefix):]
            a, rate = runs[name]
            if peer:
                b, peerRate = runs[peer.format(image)]
                peerCycles = f"{cycles(peerRate):9.2f}"
            elif target is not None and skimage is not None:
                b, peerCycles = skimage, f"{cycles(rate * a / skimage):9.2f}"
            else:
                b, peerCycles = None, ""
            ratio = a / b if b else None
            if target is None or ratio is None:
                met = "-" if target is None else "skipped: scikit-image is not installed"
            elif ratio <= target:
                met = "yes"
            else:
                met = "NO"
                missed.append(f"{label} ({image})")
            print(f"{label:<42} {image:<20} {a:8.2f} {'' if b is None else f'{b:8.2f}':>8} "
                  f"{'' if ratio is None else f'{ratio:6.2f}':>6} "
                  f"{'' if target is None else f'{target:.2f}':>6} {cycles(rate):9.2f} "
                  f"{peerCycles:>9}  {met}")
    return finish(title, missed)


if __name__ == "__main__":
    sys.exit(main())
