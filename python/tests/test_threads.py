# The GIL is released while pixels are worked on: Python threads call the functions at once and
# get the results of one thread.
import sys
import threading

import numpy as np

import histview
from conftest import photo


def test_two_threads_calling_clahe_at_once_get_the_results_of_one_thread():
    images = [photo(300, 400, seed=s) for s in (1, 2)]
    settings = [((8, 8), 2.0), ((5, 7), 0.5)]
    wanted = [histview.clahe(a, t, c) for a, (t, c) in zip(images, settings)]
    barrier = threading.Barrier(2)
    results = [[], []]

    def work(k):
        barrier.wait()
        for _ in range(20):
            results[k].append(histview.clahe(images[k], *settings[k]))

    threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in (0, 1):
        assert len(results[k]) == 20
        for r in results[k]:
            np.testing.assert_array_equal(r, wanted[k])


def test_another_thread_runs_while_a_call_works_on_pixels():
    # With a switch interval longer than the test, a thread waiting for the GIL gets it only when
    # the thread holding it lets it go: the waiting thread runs inside the calls or not at all.
    a = photo(1000, 1000, seed=3)
    ran_during = []
    inside = [False]
    go = threading.Event()

    def other():
        go.wait()
        ran_during.append(inside[0])

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=other)
        thread.start()
        go.set()
        for call in [histview.clahe, histview.equalize, histview.histogram] * 20:
            inside[0] = True
            call(a)
            inside[0] = False
            if ran_during:
                break
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during == [True]


def test_threads_writing_files_at_once_each_write_their_own(tmp_path):
    images = [photo(64, 64, seed=s, colour=s % 2 == 1) for s in range(8)]

    def write(k):
        for n in range(5):
            histview.imwrite(tmp_path / f"{k}-{n}.png", images[k])

    threads = [threading.Thread(target=write, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(list(tmp_path.iterdir())) == 40
    for k in range(8):
        for n in range(5):
            np.testing.assert_array_equal(
                histview.imread(tmp_path / f"{k}-{n}.png", color=images[k].ndim == 3), images[k])
