"""Prints one build's table of dip on several threads from scripts/bench.sh: our time against
OpenCV's on as many threads, against our own on one thread, and against a memcpy on as many
threads, with the targets.

Usage: report_threads.py TITLE CPUS BENCH.json...
  TITLE       the build, as the heading names it
  CPUS        the CPUs the runs were pinned to, the first T of them for T threads
  BENCH.json  Google Benchmark's JSON output of histview_bench's threads/T/ benchmarks, one file
              per thread count (repetitions with aggregates)
Exits with status 1 when a ratio misses its target.
"""
import sys

from report import finish, load

FUNCTIONS = [
    ("histogram", "dip::getHistogram vs cv::calcHist"),
    ("equalize", "dip::equalizeHistogram vs cv::equalizeHist"),
    ("clahe", "dip::clahe vs cv::CLAHE::apply"),
]
# Ours on T threads against OpenCV's on T threads (cv::setNumThreads(T)).
PEER_TARGETS = {1: 0.7, 4: 0.6, 8: 0.5}
# Ours on T threads against ours on one: at most 1 / (0.7 T), 70 % of a perfect share. The count
# and the equalization are bound by memory as threads are added, and may meet instead a bound of
# MEMCPY_TARGET times a memcpy of the image's bytes on T threads.
MEMORY_BOUND = {"histogram", "equalize"}
MEMCPY_TARGET = 1.5


def threads(t):
    return "1 thread" if t == 1 else f"{t} threads"


def scaling_target(t):
    return 1 / (0.7 * t)


def main():
    title, cpus = sys.argv[1], sys.argv[2]
    times, context = load(sys.argv[3:])
    counts = sorted({int(name.split("/")[1]) for name in times})
    missed = []
    print(f"== threads, {title}: {context.get('cpu_model', 'unknown processor')}, "
          f"dip path {context.get('dip_path', 'unknown')}, T threads pinned to the first T of "
          f"CPUs {cpus}")
    print(f"{'function':<44} {'image':<9} {'T':>2} {'ours ms':>8} {'peer ms':>8} {'ratio':>6} "
          f"{'target':>6} {'/ 1 T':>6} {'target':>6} {'memcpy':>7} {'x mcpy':>6} {'target':>6}  met")
    for function, label in FUNCTIONS:
        images = sorted({name.split("/")[4] for name in times
                         if name.startswith(f"threads/1/{function}/dip/")})
        for image in images:
            one = times.get(f"threads/1/{function}/dip/{image}")
            for t in counts:
                ours = times.get(f"threads/{t}/{function}/dip/{image}")
                peer = times.get(f"threads/{t}/{function}/opencv/{image}")
                memcpy = times.get(f"threads/{t}/memcpy")
                if ours is None or peer is None or one is None or memcpy is None:
                    continue
                ratio, scale, copies = ours / peer, ours / one, ours / memcpy
                goal = PEER_TARGETS.get(t)
                met = []
                if goal is not None:
                    met.append("yes" if ratio <= goal else "NO")
                    if ratio > goal:
                        missed.append(f"{label} ({image}, {threads(t)})")
                # One thread is the reference itself.
                scaled = scale <= scaling_target(t)
                bound = function in MEMORY_BOUND and copies <= MEMCPY_TARGET
                if t > 1:
                    met.append("yes" if scaled or bound else "NO")
                    if not (scaled or bound):
                        missed.append(f"{label} ({image}, {threads(t)}) vs one thread")
                memcpyGoal = f"{MEMCPY_TARGET:.2f}" if function in MEMORY_BOUND else ""
                print(f"{label:<44} {image:<9} {t:>2} {ours:8.2f} {peer:8.2f} {ratio:6.2f} "
                      f"{'' if goal is None else f'{goal:.2f}':>6} {scale:6.2f} "
                      f"{scaling_target(t):6.2f} {memcpy:7.2f} {copies:6.2f} {memcpyGoal:>6}  "
                      f"{'/'.join(met) or '-'}")
    return finish(title, missed)


if __name__ == "__main__":
    sys.exit(main())
