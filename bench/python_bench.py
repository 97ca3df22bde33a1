"""The Python module against its peers, as scripts/bench.sh runs it: each ratio is taken in one
run, our calls and the peer's interleaved in random order, medians of RUNS repetitions.

  calls  histview.equalize, clahe and histogram against OpenCV (one thread) and equalize against
         scikit-image's equalize_hist, on a 4000 x 3000 photo-like image; the call overhead on a
         1 x 1 image (best of 5 loops of 100000 calls), OpenCV's beside it
  dask   histview.dask.equalize on a 16384 x 16384 image in 64 chunks, held by 4 worker
         processes of one thread, against histview.equalize in memory on one thread; then the same
         on dask's scheduler of 4 threads in this process
  files  histview.dask.equalize_files on 400 JPEG files of 1000 x 1000 pixels (1 MP), 2 worker
         processes against 1, each of one thread

Usage: python_bench.py TITLE RUNS WORK_DIR PART...
Prints a table; exits with status 1 when a ratio misses its target.
"""
import os
import platform
import random
import statistics
import sys
import time
import timeit

import cv2
import numpy as np

import histview

cv2.setNumThreads(1)


def photo_like(width, height, seed=1):
    """The benchmarks' photo-like image: two slow waves of shading with mild noise, and flat areas
    as clipped highlights, shadows and backdrops (the top fifth at 250, a disc at 0, a rectangle
    at 90)."""
    rng = np.random.default_rng(seed)
    x = (np.arange(width) + 0.5) / width
    y = (np.arange(height) + 0.5) / height
    level = (128 + 60 * np.sin(2 * np.pi * 0.6 * x + 1.0)[None, :]
             + 27 * np.cos(2 * np.pi * 0.8 * y)[:, None]
             + rng.normal(0, 1.5, (height, width)) + 0.5)
    level[: height // 5] = 250
    u, v = x[None, :] - 0.7, y[:, None] - 0.6
    level[u * u + v * v < 0.18 * 0.18] = 0
    level[height // 2 + 1 : height * 8 // 10, width // 10 + 1 : width * 4 // 10] = 90
    return np.clip(level, 0, 255).astype(np.uint8)


def interleaved(runs, contenders, after=None):
    """Median seconds of each contender (name -> function), run in a new random order each
    repetition; after, when given, runs untimed after each call, with the contender's name and
    what it returned."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for name in names:  # warm: first touches, allocator, page cache
        result = contenders[name]()
        if after:
            after(name, result)
    for _ in range(runs):
        random.shuffle(names)
        for name in names:
            start = time.perf_counter()
            result = contenders[name]()
            times[name].append(time.perf_counter() - start)
            if after:
                after(name, result)
    return {name: statistics.median(t) for name, t in times.items()}


ROWS = []


def row(label, ours, peer, target, unit="ms", scale=1e3, limit=False):
    """A row of the table: our time and the peer's (seconds, shown in unit, scale of them to a
    second), and the target of their ratio, or with limit, the most our time may be in unit."""
    ratio = ours / peer if peer else None
    measured = ours * scale if limit else ratio
    met = "yes" if measured is not None and measured <= target else "NO"
    ROWS.append((label, ours * scale, peer * scale, None if limit else ratio, target, unit, met))


def calls(runs):
    from skimage import exposure

    a = photo_like(4000, 3000)
    clahe_cv = cv2.createCLAHE(2.0, (8, 8))
    t = interleaved(runs, {
        "equalize": lambda: histview.equalize(a),
        "cv2.equalizeHist": lambda: cv2.equalizeHist(a),
        "clahe": lambda: histview.clahe(a),
        "cv2.CLAHE": lambda: clahe_cv.apply(a),
        "histogram": lambda: histview.histogram(a),
        "cv2.calcHist": lambda: cv2.calcHist([a], [0], None, [256], [0, 256]),
    })
    assert (histview.clahe(a) == clahe_cv.apply(a)).all(), "histview.clahe differs from OpenCV's"
    row("histview.equalize / cv2.equalizeHist", t["equalize"], t["cv2.equalizeHist"], 0.4)
    row("histview.clahe / cv2.createCLAHE(2, (8, 8)).apply", t["clahe"], t["cv2.CLAHE"], 0.4)
    row("histview.histogram / cv2.calcHist", t["histogram"], t["cv2.calcHist"], 0.5)
    t = interleaved(max(3, runs // 2), {
        "equalize": lambda: histview.equalize(a),
        "skimage": lambda: exposure.equalize_hist(a),
    })
    row("histview.equalize / skimage.exposure.equalize_hist", t["equalize"], t["skimage"], 0.02)

    one = np.zeros((1, 1), np.uint8)

    def overhead(call):
        return min(timeit.repeat(call, number=100000, repeat=5)) / 100000

    row("call overhead, 1 x 1, histview.equalize (cv2.equalizeHist), at most",
        overhead(lambda: histview.equalize(one)), overhead(lambda: cv2.equalizeHist(one)), 5.0,
        "us", 1e6, limit=True)


def cluster(workers):
    from distributed import Client, LocalCluster

    c = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                     dashboard_address=None)
    return c, Client(c)


def dask_part(runs):
    import dask.array as da
    from distributed import futures_of, wait

    import histview.dask as hd

    side = 16384
    big = photo_like(side, side, seed=2)
    c, client = cluster(4)
    try:
        # The image lives on the workers, as a large one would: 64 chunks of 2048 x 2048.
        x = client.persist(da.from_array(big, chunks=side // 8))
        wait(x)

        def chunked():
            y = client.persist(hd.equalize(x))
            wait(y)
            return [f.key for f in futures_of(y)]

        def released(name, keys):
            # Every run computes anew: a run's keys are those of the last, which the scheduler
            # would hand back from memory until they are released.
            if name != "dask":
                return
            while client.run_on_scheduler(
                    lambda dask_scheduler, keys=keys: any(k in dask_scheduler.tasks for k in keys)):
                time.sleep(0.005)

        t = interleaved(runs, {"dask": chunked, "memory": lambda: histview.equalize(big)},
                        after=released)
        check = hd.equalize(x).compute()
        assert (check == histview.equalize(big)).all(), "histview.dask.equalize differs"
    finally:
        client.close()
        c.close()
    row("histview.dask.equalize, 16384^2, 64 chunks, 4 workers / equalize",
        t["dask"], t["memory"], 0.4)
    # The same on dask's own scheduler of 4 threads in this process, the chunks held in it.
    x = da.from_array(big, chunks=side // 8).map_blocks(np.ascontiguousarray)
    x = x.persist(scheduler="threads")
    t = interleaved(runs, {
        "threads": lambda: hd.equalize(x).persist(scheduler="threads", num_workers=4),
        "memory": lambda: histview.equalize(big),
    })
    row("  the same on dask's own 4 threads / equalize", t["threads"], t["memory"], 0.4)


def files_part(runs, work):
    import histview.dask as hd

    folder = os.path.join(work, "jpeg")
    os.makedirs(folder, exist_ok=True)
    inputs = []
    for k in range(400):
        path = os.path.join(folder, f"photo-{k:03d}.jpg")
        if not os.path.exists(path):
            gray = photo_like(1000, 1000, seed=100 + k)
            colour = np.dstack([gray, np.roll(gray, 7, axis=1), np.roll(gray, 7, axis=0)])
            cv2.imwrite(path, colour, [cv2.IMWRITE_JPEG_QUALITY, 90])
        inputs.append(path)
    one, one_client = cluster(1)
    two, two_client = cluster(2)
    try:
        def run(client, out):
            rows = hd.equalize_files(inputs, os.path.join(work, out), client=client)
            assert all(r.status == "ok" for r in rows), [r for r in rows if r.status != "ok"][:1]

        t = interleaved(runs, {"one": lambda: run(one_client, "out-1"),
                               "two": lambda: run(two_client, "out-2")})
    finally:
        for client, c in ((one_client, one), (two_client, two)):
            client.close()
            c.close()
    row("equalize_files, 400 JPEG files of 1 MP, 2 workers / 1 worker", t["two"], t["one"], 0.6,
        "s", 1)


def main():
    title, runs, work, parts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    if "calls" in parts:
        calls(runs)
    if "dask" in parts:
        dask_part(runs)
    if "files" in parts:
        files_part(max(3, runs // 2), work)
    processor = platform.processor() or "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                processor = line.split(":", 1)[1].strip()
                break
    print(f"== Python, {title}: {processor}, histview {histview.__version__}, "
          f"medians of {runs} interleaved runs")
    print(f"{'':<66} {'ours':>9} {'peer':>9} {'ratio':>6} {'target':>6}  met")
    missed = False
    for label, ours, peer, ratio, target, unit, met in ROWS:
        ratio_text = f"{ratio:6.3f}" if ratio is not None else " " * 6
        print(f"{label:<66} {ours:7.2f}{unit:>2} {peer:7.2f}{unit:>2} {ratio_text} {target:6.2f}"
              f"  {met}")
        missed |= met == "NO"
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
