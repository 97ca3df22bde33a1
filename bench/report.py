"""Prints the tables of scripts/bench.sh: our time against the peer's, with the targets.

Usage: report.py PROCESS.tsv PIXELS BENCH.json...
  PROCESS.tsv  one run per line: program, wall time in seconds, peak resident set in KiB
  PIXELS       pixel count of the whole-process input file
  BENCH.json   Google Benchmark's JSON output of histview_bench (repetitions with aggregates)
Exits with status 1 when a ratio misses its target.
"""
import json
import statistics
import sys

# (our benchmark, the peer's, label, target ratio: one number, one per image, or None)
KERNELS = [
    ("histogram/dip/{}", "histogram/opencv/{}", "dip::getHistogram vs cv::calcHist", 0.9),
    ("histogram/dip/{}", "histogram/plain/{}", "dip::getHistogram vs one-table loop", None),
    ("equalize/dip/{}", "equalize/opencv/{}", "dip::equalizeHistogram vs cv::equalizeHist",
     {"normal": 0.65, "uniform": 0.65, "constant": 0.9}),
]
FILES = [
    ("read/dip/{}", "read/opencv/{}", "Image::Bmp::read vs cv::imread", {"8bit": 0.5, "24bit": 0.6}),
    ("save/dip/{}", "save/opencv/{}", "Image::Bmp::save vs cv::imwrite", None),
]
BYTES = {"normal": "8bit", "uniform": "8bit", "constant": "8bit", "8bit": "8bit", "24bit": "24bit"}


def medians(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            runs += json.load(f)["benchmarks"]
    result = {}
    for run in runs:
        if run.get("aggregate_name", "median") != "median":
            continue
        name = run["run_name"].removesuffix("/real_time")
        result[name] = run["real_time"]  # milliseconds, the unit the benchmark asks for
    return result


def main():
    times = medians(sys.argv[3:])
    missed = []
    print(f"{'function':<44} {'image':<9} {'ours ms':>8} {'peer ms':>8} {'ratio':>6} "
          f"{'target':>6} {'memcpy':>7}  met")
    for rows, images in ((KERNELS, ["normal", "uniform", "constant"]), (FILES, ["8bit", "24bit"])):
        for ours, peer, label, target in rows:
            for image in images:
                a = times[ours.format(image)]
                b = times[peer.format(image)]
                goal = target.get(image) if isinstance(target, dict) else target
                ratio = a / b
                verdict = "-" if goal is None else ("yes" if ratio <= goal else "NO")
                if verdict == "NO":
                    missed.append(f"{label} ({image})")
                memcpy = times["memcpy/" + BYTES[image]]
                print(f"{label:<44} {image:<9} {a:8.2f} {b:8.2f} {ratio:6.2f} "
                      f"{'' if goal is None else f'{goal:.2f}':>6} {memcpy:7.2f}  {verdict}")

    runs = {}
    with open(sys.argv[1]) as f:
        for line in f:
            tool, wall, rss = line.split("\t")
            runs.setdefault(tool, []).append((float(wall), int(rss)))
    pixels = int(sys.argv[2])
    wall = {tool: statistics.median(w for w, _ in r) for tool, r in runs.items()}
    rss = {tool: max(m for _, m in r) for tool, r in runs.items()}
    print()
    print(f"whole process, {pixels} pixels, median of {len(runs['bmpequalize'])} runs")
    print(f"{'program':<24} {'wall s':>7} {'peak MiB':>9} {'bmpequalize / it':>17} {'target':>7}  met")
    for tool in runs:
        ratio = wall["bmpequalize"] / wall[tool]
        goal = {"opencv-python": 0.6, "imagemagick": 0.2}.get(tool)
        verdict = "-" if goal is None else ("yes" if ratio <= goal else "NO")
        if verdict == "NO":
            missed.append(f"bmpequalize vs {tool}")
        print(f"{tool:<24} {wall[tool]:7.3f} {rss[tool] / 1024:9.1f} {ratio:17.2f} "
              f"{'' if goal is None else f'{goal:.2f}':>7}  {verdict}")
    # Peak memory against the input's pixel count (bytes of one 8-bit gray image).
    memory = rss["bmpequalize"] * 1024 / pixels
    verdict = "yes" if memory <= 4.5 else "NO"
    if verdict == "NO":
        missed.append("bmpequalize peak memory")
    print(f"bmpequalize peak memory: {memory:.2f} x the pixel count (target 4.50)  {verdict}")

    if missed:
        print("\nmissed: " + "; ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
