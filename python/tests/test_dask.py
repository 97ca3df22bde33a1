# histview.dask on a real cluster of two worker processes: every result against the in-memory
# function on the whole image, byte for byte, for chunkings regular and not, and the files of
# equalize_files against imread, the method and imread again.
import os

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import histview
import histview.dask as hd
from conftest import photo


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


IMAGE = photo(203, 317, seed=1)
CHUNKINGS = {
    "one chunk": (203, 317),
    "regular": (64, 64),
    "ragged": ((3, 100, 50, 50), (1, 16, 200, 100)),
    "rows": (1, 317),
    "columns": (203, 7),
    "empty chunks": ((0, 103, 100), (317, 0)),
}


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_global_methods_on_chunks_give_the_in_memory_bytes(client, chunks):
    x = da.from_array(IMAGE, chunks=chunks)
    reference = photo(50, 40, seed=2)
    np.testing.assert_array_equal(hd.histogram(x).compute(), histview.histogram(IMAGE))
    cases = [
        (hd.equalize(x), histview.equalize(IMAGE)),
        (hd.match(x, reference), histview.match(IMAGE, reference)),
        (hd.match(x, histview.histogram(reference)), histview.match(IMAGE, reference)),
        (hd.match(x, da.from_array(reference, chunks=17)), histview.match(IMAGE, reference)),
    ]
    for lazy, wanted in cases:
        got = lazy.compute()
        assert got.dtype == np.uint8
        np.testing.assert_array_equal(got, wanted)


CLAHE_CASES = [
    # (image shape, chunks, tiles, clip)
    ((203, 317), (64, 64), None, None),
    ((203, 317), ((3, 100, 50, 50), (1, 16, 200, 100)), (8, 8), 2.0),
    ((203, 317), (203, 5), (7, 3), 40.0),
    ((120, 160), (13, 17), (1, 1), 0.0),
    # Padded by more than half a tile: the border tiles reflect pixels of other chunks.
    ((9, 7), (2, 3), (4, 7), 2.0),
    ((5, 5), (1, 1), (4, 5), 1.0),
]


@pytest.mark.parametrize("shape, chunks, tiles, clip", CLAHE_CASES)
def test_clahe_on_chunks_gives_the_in_memory_bytes(client, shape, chunks, tiles, clip):
    a = photo(*shape, seed=3)
    x = da.from_array(a, chunks=chunks)
    np.testing.assert_array_equal(hd.clahe(x, tiles, clip).compute(),
                                  histview.clahe(a, tiles, clip))


def test_every_row_runs_on_chunks_or_is_refused(client):
    x = da.from_array(IMAGE, chunks=50)
    reference = photo(30, 30, seed=4)
    for row in histview.methods():
        params = dict(row.parameters)
        if row.reference == "needed":
            params["reference"] = reference
        if row.one_table or row.name == "clahe":
            np.testing.assert_array_equal(hd.apply(x, row.name, **params).compute(),
                                          histview.apply(IMAGE, row.name, **params))
        else:
            with pytest.raises(ValueError, match="no form on chunks"):
                hd.apply(x, row.name, **params)


def test_refusals_come_at_once_with_the_in_memory_messages():
    x = da.from_array(IMAGE, chunks=64)
    cases = [
        (lambda: hd.equalize(IMAGE), TypeError, "x must be a dask array, not ndarray"),
        (lambda: hd.equalize(x.astype(np.uint16)), TypeError, "not uint16"),
        (lambda: hd.equalize(da.zeros((4, 4, 3), dtype=np.uint8)), ValueError, "(H, W)"),
        (lambda: hd.clahe(x, (400, 8)), ValueError, "finer than the 317 x 203 image"),
        (lambda: hd.clahe(x, clip=float("nan")), ValueError, "a finite number"),
        (lambda: hd.match(x, np.zeros(256, int)), ValueError, "counts are all 0"),
        (lambda: hd.apply(x, "global", tiles=(2, 2)), TypeError, "takes no parameter tiles"),
        (lambda: hd.apply(x, "nothing"), ValueError, "Unknown method nothing"),
        (lambda: hd.equalize(x[x[:, 0] > 100]), ValueError, "unknown size"),
    ]
    for call, error, words in cases:
        with pytest.raises(error) as caught:
            call()
        assert words in str(caught.value)


@pytest.fixture
def files(tmp_path):
    """Images in several formats, a colour one, a broken file, a missing one and two files of
    one name in two folders: (the inputs, the images of the readable ones)."""
    (tmp_path / "in").mkdir()
    (tmp_path / "other").mkdir()
    images = {}
    for k, name in enumerate(["a.png", "b.pgm", "c.bmp", "d.png", "e.ppm", "f.png"]):
        images[name] = photo(40 + 7 * k, 50 + 3 * k, seed=10 + k, colour=name == "e.ppm")
        histview.imwrite(tmp_path / "in" / name, images[name])
    histview.imwrite(tmp_path / "other" / "a.bmp", photo(10, 10, seed=30))
    (tmp_path / "in" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    inputs = [tmp_path / "in" / n for n in images] + [
        tmp_path / "in" / "broken.png", tmp_path / "in" / "missing.png",
        tmp_path / "other" / "a.bmp"]
    return inputs, images


def check_rows(rows, inputs, out_dir):
    assert [r.input for r in rows] == [os.fspath(p) for p in inputs]
    by_name = {os.path.basename(r.input): r for r in rows}
    assert by_name["broken.png"].status == "failed" and "PNG" in by_name["broken.png"].message
    assert by_name["missing.png"].status == "failed"
    assert "No such file or directory" in by_name["missing.png"].message
    assert rows[-1].status == "failed" and "also that of" in rows[-1].message
    assert all(r.status == "ok" and r.message == "" for r in rows[:6])
    assert sorted(os.listdir(out_dir)) == ["a.png", "b.png", "c.png", "d.png", "e.png", "f.png"]


@pytest.mark.parametrize("method, params", [
    ("global", {}), ("clahe", {"tiles": (3, 2), "clip": 1.0}), ("exact", {})])
def test_equalize_files_gives_each_file_the_in_memory_result(client, tmp_path, files, method,
                                                             params):
    inputs, images = files
    out = tmp_path / "out"
    rows = hd.equalize_files(inputs, out, method, client=client, files_per_task=2, **params)
    check_rows(rows, inputs, out)
    for name, image in images.items():
        got = histview.imread(out / (os.path.splitext(name)[0] + ".png"))
        np.testing.assert_array_equal(got, histview.apply(histview.imread(
            [p for p in inputs if p.name == name][0]), method, **params), err_msg=name)


def test_equalize_files_in_colour_and_on_dasks_own_threads(tmp_path, files):
    inputs, images = files
    out = tmp_path / "out"
    with dask.config.set(scheduler="threads"):
        rows = hd.equalize_files(inputs, out, "match", color=True, format="ppm",
                                 reference=tmp_path / "in" / "a.png")
    assert [r.status for r in rows].count("ok") == 6
    reference = images["a.png"]
    for name, image in images.items():
        got = histview.imread(out / (os.path.splitext(name)[0] + ".ppm"), color=image.ndim == 3)
        np.testing.assert_array_equal(got, histview.match(image, reference), err_msg=name)


def test_a_stacked_table_is_that_of_all_files_together(client, tmp_path, files):
    inputs, images = files
    out = tmp_path / "out"
    rows = hd.equalize_files(inputs, out, client=client, stack=True, files_per_task=1)
    check_rows(rows, inputs, out)
    grays = [histview.imread(tmp_path / "in" / name) for name in images]
    together = np.concatenate([g.ravel() for g in grays])[None, :]
    equalized = histview.equalize(together).ravel()
    start = 0
    for name, gray in zip(images, grays):
        got = histview.imread(out / (os.path.splitext(name)[0] + ".png"))
        np.testing.assert_array_equal(got.ravel(), equalized[start:start + gray.size], err_msg=name)
        start += gray.size
    with pytest.raises(ValueError, match="no table to stack"):
        hd.equalize_files(inputs, out, "clahe", stack=True)


def test_equalize_files_refuses_bad_settings_before_any_task(tmp_path, files):
    inputs, _ = files
    for kwargs, error, words in [
        ({"method": "clahe", "tiles": (0, 1)}, ValueError, "each from 1"),
        ({"method": "match"}, TypeError, "needs a reference"),
        ({"format": "gif"}, ValueError, "Unknown format gif"),
    ]:
        with pytest.raises(error, match=words):
            hd.equalize_files(inputs, tmp_path / "out", **kwargs)
        assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")
