"""Prints one build's tables of scripts/bench.sh: our time against the peer's, with the targets.

Usage: report.py TITLE PROCESS.tsv PIXELS BENCH.json...
  TITLE        the build, as the heading names it
  PROCESS.tsv  one run per line: program, wall time in seconds, peak resident set in KiB
  PIXELS       pixel count of the whole-process input file
  BENCH.json   Google Benchmark's JSON output of histview_bench (repetitions with aggregates)
Exits with status 1 when a ratio misses its target.
"""
import json
import statistics
import sys

IMAGES = ["uniform", "normal", "normal15", "photo", "constant", "alternating", "binary", "four",
          "gradient"]
PERIODIC = ["alternating", "binary", "four", "gradient"]


def each(images, value):
    return {image: value for image in images}


# (our benchmark, the peer's, label, images, target ratio to the peer per image, target ratio to
# memcpy of the same bytes per image)
KERNELS = [
    ("histogram/dip/{}", "histogram/opencv/{}", "dip::getHistogram vs cv::calcHist", IMAGES,
     {"uniform": 0.9, "normal": 0.65, "normal15": 0.65, "photo": 0.5, **each(PERIODIC, 0.8)},
     {"constant": 1.5}),
    ("histogram/dip/{}", "histogram/plain/{}", "dip::getHistogram vs one-table loop", IMAGES,
     {}, {}),
    ("equalize/dip/{}", "equalize/opencv/{}", "dip::equalizeHistogram vs cv::equalizeHist",
     IMAGES, {"uniform": 0.6, "normal": 0.5, "normal15": 0.5, "photo": 0.45, **each(PERIODIC, 0.6)},
     {"constant": 3.0}),
    ("read/dip/{}", "read/opencv/{}", "Image::Bmp::read vs cv::imread", ["8bit", "24bit"],
     {"8bit": 0.5, "24bit": 0.8}, {}),
    ("save/dip/{}", "save/opencv/{}", "Image::Bmp::save vs cv::imwrite", ["8bit", "24bit"], {}, {}),
]
BYTES = {"24bit": "24bit"}  # memcpy of the image's bytes; every other image is 8-bit
PROCESS_TARGETS = {"opencv-python": 0.4, "imagemagick": 0.2}
PEAK_TARGET = 2.2  # peak resident set of bmpequalize over the input's pixel count
STRATEGIES = ["eight-tables", "pair-table", "wide-pair-table", "two-tables"]
# The calibrated count against the fastest strategy forced: at most this many times as long.
CALIBRATION_TARGET = 1.10
# The SSSE3 remap right after each AVX2 and AVX-512 kernel against the same remap alone. Dirty upper register
# halves make SSE code two to three times as slow on the processors that pay for them; a shared
# machine moves single figures by up to about 15 %.
ZEROUPPER_TARGET = 1.25


def medians(data):
    """The median of each benchmark's repetitions in data, Google Benchmark's JSON output, by the
    benchmark's name without its /real_time suffix."""
    return {run["run_name"].removesuffix("/real_time"): run for run in data["benchmarks"]
            if run.get("aggregate_name", "median") == "median"}


def load(paths):
    """The median real times of the benchmarks in the JSON files at paths, in milliseconds (the
    unit the benchmarks ask for), by name, and the context of the last file."""
    times = {}
    context = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = data["context"]
        times.update({name: run["real_time"] for name, run in medians(data).items()})
    return times, context


def finish(title, missed):
    """Prints what missed its target, under title; the exit status: 1 when anything did."""
    if missed:
        print(f"\nmissed ({title}): " + "; ".join(missed))
        return 1
    return 0


def verdict(value, goal, missed, what):
    if goal is None:
        return "-"
    if value <= goal:
        return "yes"
    missed.append(what)
    return "NO"


def main():
    title, process, pixels = sys.argv[1], sys.argv[2], int(sys.argv[3])
    times, context = load(sys.argv[4:])
    missed = []
    print(f"== {title}: {context.get('cpu_model', 'unknown processor')}, "
          f"dip path {context.get('dip_path', 'unknown')}")
    print(f"{'function':<44} {'image':<12} {'ours ms':>8} {'peer ms':>8} {'ratio':>6} "
          f"{'target':>6} {'memcpy':>7} {'x mcpy':>6} {'target':>6}  met")
    for ours, peer, label, images, targets, memcpyTargets in KERNELS:
        for image in images:
            a = times[ours.format(image)]
            b = times[peer.format(image)]
            memcpy = times["memcpy/" + BYTES.get(image, "8bit")]
            goal = targets.get(image)
            memcpyGoal = memcpyTargets.get(image)
            met = [verdict(a / b, goal, missed, f"{label} ({image})"),
                   verdict(a / memcpy, memcpyGoal, missed, f"{label} ({image}) vs memcpy")]
            met = [m for m in met if m != "-"] or ["-"]
            print(f"{label:<44} {image:<12} {a:8.2f} {b:8.2f} {a / b:6.2f} "
                  f"{'' if goal is None else f'{goal:.2f}':>6} {memcpy:7.2f} {a / memcpy:6.2f} "
                  f"{'' if memcpyGoal is None else f'{memcpyGoal:.2f}':>6}  {'/'.join(met)}")

    # The calibration: dip's choice against each strategy forced on the same image.
    print()
    print(f"{'calibrated count vs the fastest strategy':<44} {'image':<12} {'chosen':<16} "
          f"{'ms':>6} {'fastest':<16} {'ms':>6} {'ratio':>6} {'target':>6}  met   TSC c/px")
    ghz = float(context.get("tsc_ghz", "0") or 0)
    for image in IMAGES:
        forced = {name: times[f"strategy/{name}/{image}"] for name in STRATEGIES
                  if f"strategy/{name}/{image}" in times}
        if not forced:
            continue
        fastest = min(forced, key=forced.get)
        ours = times[f"histogram/dip/{image}"]
        ratio = ours / forced[fastest]
        met = verdict(ratio, CALIBRATION_TARGET, missed, f"calibrated count ({image})")
        cycles = ours * 1e6 * ghz / pixels if ghz else float("nan")
        print(f"{'':<44} {image:<12} {context.get('strategy_' + image, '?'):<16} {ours:6.2f} "
              f"{fastest:<16} {forced[fastest]:6.2f} {ratio:6.2f} {CALIBRATION_TARGET:6.2f}  "
              f"{met:<4}  {cycles:.2f}")
    alone = times.get("remap/ssse3/alone")
    for name in sorted(n for n in times if n.startswith("remap/ssse3/after-")):
        after = times[name]
        kernel = name.removeprefix("remap/ssse3/after-")
        met = verdict(after / alone, ZEROUPPER_TARGET, missed, f"SSSE3 remap after {kernel}")
        print(f"SSSE3 remap after {kernel:<14} {after:6.2f} ms, alone {alone:6.2f} ms, ratio "
              f"{after / alone:.2f} (target {ZEROUPPER_TARGET:.2f})  {met}")

    runs = {}
    with open(process) as f:
        for line in f:
            tool, wall, rss = line.split("\t")
            runs.setdefault(tool, []).append((float(wall), int(rss)))
    wall = {tool: statistics.median(w for w, _ in r) for tool, r in runs.items()}
    rss = {tool: max(m for _, m in r) for tool, r in runs.items()}
    print()
    print(f"whole process, {pixels} pixels, median of {len(runs['bmpequalize'])} runs")
    print(f"{'program':<24} {'wall s':>7} {'peak MiB':>9} {'bmpequalize / it':>17} {'target':>7}  met")
    for tool in runs:
        ratio = wall["bmpequalize"] / wall[tool]
        goal = PROCESS_TARGETS.get(tool)
        met = verdict(ratio, goal, missed, f"bmpequalize vs {tool}")
        print(f"{tool:<24} {wall[tool]:7.3f} {rss[tool] / 1024:9.1f} {ratio:17.2f} "
              f"{'' if goal is None else f'{goal:.2f}':>7}  {met}")
    # Peak memory against the input's pixel count (bytes of one 8-bit gray image).
    memory = rss["bmpequalize"] * 1024 / pixels
    met = verdict(memory, PEAK_TARGET, missed, "bmpequalize peak memory")
    print(f"bmpequalize peak memory: {memory:.2f} x the pixel count (target {PEAK_TARGET:.2f})  {met}")

    return finish(title, missed)


if __name__ == "__main__":
    sys.exit(main())
