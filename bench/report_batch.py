"""Prints the "Batches" table of scripts/bench.sh: bmpequalize --jobs 1 on a folder of JPEG files
to PGM against a Python loop of OpenCV on one thread, --jobs N against --jobs 1, and --resume
over a joblog of finished files, each the median of its runs.

Usage: report_batch.py TITLE BATCH.tsv
  BATCH.tsv  one run per line: tool:set, wall time in seconds, peak resident set in KiB; tools
             opencv, jobs-N (N threads, --sync none), end-1 (one thread, the default --sync end)
             and resume; sets small (400 files of 1 MP) and large (24 files of 12 MP)
Exits with status 1 when a ratio or the resume time misses its target.
"""
import collections
import statistics
import sys

SETS = {"small": "400 JPEG files of 1 MP", "large": "24 JPEG files of 12 MP"}
TARGET_LOOP = 0.75  # --jobs 1 / the OpenCV loop
EFFICIENCY = 0.8  # --jobs N takes at most one job's time / (0.8 N)
RESUME_MS = 50


def main():
    title, path = sys.argv[1:3]
    times = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            tool, seconds, _ = line.rstrip("\n").split("\t")
            times[tool].append(float(seconds))
    median = {tool: statistics.median(t) * 1000 for tool, t in times.items()}
    missed = []

    def met(ok, what):
        if not ok:
            missed.append(what)
        return "yes" if ok else "NO"

    print(f"== Batches to PGM, {title}: whole processes, medians of {len(times['opencv:small'])}")
    print(f"{'files':<24} {'run':<34} {'ms':>8} {'ratio':>6} {'target':>7}  met")
    for key, name in SETS.items():
        loop = median.get("opencv:" + key)
        one = median.get("jobs-1:" + key)
        if loop is None or one is None:
            continue
        print(f"{name:<24} {'OpenCV loop, one thread':<34} {loop:8.0f}")
        ratio = one / loop
        print(f"{'':<24} {'--jobs 1 --sync none, / the loop':<34} {one:8.0f} {ratio:6.2f} "
              f"{TARGET_LOOP:7.2f}  {met(ratio <= TARGET_LOOP, name + ' --jobs 1')}")
        end = median.get("end-1:" + key)
        if end is not None:
            print(f"{'':<24} {'--jobs 1, --sync end (default)':<34} {end:8.0f} {end / loop:6.2f}")
        jobs = sorted(int(t.split(":")[0][5:]) for t in median if t.endswith(":" + key)
                      and t.startswith("jobs-") and t != "jobs-1:" + key)
        for n in jobs:
            ms = median[f"jobs-{n}:{key}"]
            limit = one / (EFFICIENCY * n)
            print(f"{'':<24} {f'--jobs {n}, / --jobs 1 x {n}':<34} {ms:8.0f} "
                  f"{ms * n / one:6.2f} {1 / EFFICIENCY:7.2f}  "
                  f"{met(ms <= limit, f'{name} --jobs {n}')}")
    resume = median.get("resume:small")
    if resume is not None:
        print(f"{SETS['small']:<24} {'--resume over their finished joblog':<34} {resume:8.1f} "
              f"{'':>6} {f'{RESUME_MS} ms':>7}  {met(resume <= RESUME_MS, '--resume')}")
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


main()
