# The functions on arrays: every method of the table against bmpequalize's output for the same
# image and settings, the arrays taken and refused, out=, and the parameters' refusals.
import tracemalloc

import numpy as np
import pytest

import histview
from conftest import luma, photo


def through_bmpequalize(bmpequalize, tmp_path, a, *options, reference=None):
    """bmpequalize's output for a, gray or colour, written and read back as PNM."""
    colour = a.ndim == 3
    source = tmp_path / ("in.ppm" if colour else "in.pgm")
    target = tmp_path / ("out.ppm" if colour else "out.pgm")
    histview.imwrite(source, a)
    extra = list(options)
    if reference is not None:
        histview.imwrite(tmp_path / "reference.png", reference)
        extra += ["--reference", tmp_path / "reference.png"]
    if colour:
        extra.append("--color")
    bmpequalize(*extra, source, target)
    return histview.imread(target, color=colour)


def keywords(row, reference):
    params = dict(row.parameters)
    if row.reference == "needed":
        params["reference"] = reference
    return params


@pytest.mark.parametrize("colour", [False, True], ids=["gray", "colour"])
def test_every_row_of_the_method_table_gives_bmpequalizes_bytes(bmpequalize, tmp_path, colour):
    a = photo(61, 83, seed=1, colour=colour)
    reference = photo(40, 50, seed=2)
    rows = histview.methods()
    assert [r.name for r in rows][:4] == ["global", "clahe", "match", "exact"]
    for row in rows:
        ours = histview.apply(a, row.name, **keywords(row, reference))
        assert ours.dtype == np.uint8 and ours.shape == a.shape
        wanted = through_bmpequalize(
            bmpequalize, tmp_path, a, "--method", row.name,
            reference=reference if row.reference == "needed" else None)
        np.testing.assert_array_equal(ours, wanted, err_msg=row.name)


def test_named_functions_are_their_rows_with_settings_as_bmpequalize_takes_them(
        bmpequalize, tmp_path):
    a = photo(50, 70, seed=3)
    reference = photo(30, 30, seed=4)
    cases = [
        (histview.equalize(a), ["--method", "global"], None),
        (histview.clahe(a), ["--method", "clahe"], None),
        (histview.clahe(a, tiles=(5, 3), clip=0.5), ["--method", "clahe", "--tiles", "5x3",
                                                     "--clip", "0.5"], None),
        (histview.clahe(a, (1, 1), 0), ["--method", "clahe", "--tiles", "1x1", "--clip", "0"],
         None),
        (histview.match(a, reference), ["--method", "match"], reference),
        (histview.equalize_exact(a), ["--method", "exact"], None),
        (histview.equalize_exact(a, reference), ["--method", "exact"], reference),
    ]
    for ours, options, ref in cases:
        np.testing.assert_array_equal(
            ours, through_bmpequalize(bmpequalize, tmp_path, a, *options, reference=ref),
            err_msg=" ".join(options))


def test_version_is_the_programs(bmpequalize):
    assert bmpequalize("--version").strip() == "bmpequalize " + histview.__version__


def test_equalize_follows_its_formula_and_colour_keeps_the_chroma():
    # Two levels of two pixels each: cum = 2, 4 of N = 4, so 127 (2 * 63.75 truncated) and 255.
    np.testing.assert_array_equal(
        histview.equalize(np.array([[0, 0], [255, 255]], np.uint8)), [[127, 127], [255, 255]])
    rgb = photo(20, 30, seed=5, colour=True)
    y = luma(rgb)
    for method, params in [("global", {}), ("clahe", {"tiles": (3, 2)}), ("exact", {})]:
        y2 = histview.apply(y, method, **params).astype(int)
        kept = np.clip(rgb.astype(int) + (y2 - y)[..., None], 0, 255)
        np.testing.assert_array_equal(histview.apply(rgb, method, **params), kept, err_msg=method)


def test_histogram_counts_the_gray_as_uint64():
    a = photo(33, 44, seed=6)
    counts = histview.histogram(a)
    assert counts.dtype == np.uint64 and counts.shape == (256,)
    np.testing.assert_array_equal(counts, np.bincount(a.ravel(), minlength=256))
    rgb = photo(33, 44, seed=6, colour=True)
    np.testing.assert_array_equal(histview.histogram(rgb),
                                  np.bincount(luma(rgb).ravel(), minlength=256))
    out = np.zeros(256, np.uint64)
    assert histview.histogram(a, out=out) is out
    np.testing.assert_array_equal(out, counts)


def test_any_strides_are_copied_in_and_give_the_contiguous_result():
    big = photo(120, 160, seed=7, colour=True)
    views = {
        "every other column": big[:, ::2, 0],
        "transposed": big[..., 1].T,
        "fortran order": np.asfortranarray(big[..., 2]),
        "reversed rows, colour": big[::-1],
        "a channel of a colour image": big[..., 0],
    }
    for name, view in views.items():
        copy = np.ascontiguousarray(view)
        for f in (histview.equalize, histview.clahe, histview.equalize_exact, histview.histogram):
            np.testing.assert_array_equal(f(view), f(copy), err_msg=f"{f.__name__}, {name}")


def test_a_c_contiguous_array_is_read_without_a_copy_and_any_other_with_one():
    a = photo(1000, 1000, seed=8)
    out = np.empty_like(a)

    def peak(f):
        tracemalloc.start()
        f()
        size = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return size

    assert peak(lambda: histview.equalize(a, out=out)) < 100_000
    assert peak(lambda: histview.equalize(a.T, out=out)) >= a.nbytes


def test_out_is_written_and_returned_in_place_or_through_a_copy():
    a = photo(40, 48, seed=9)
    for f in (histview.equalize, histview.clahe, histview.equalize_exact):
        wanted = f(a)
        out = np.zeros_like(a)
        assert f(a, out=out) is out
        np.testing.assert_array_equal(out, wanted)
        # Over its own input, for a method that works in place and for those that do not.
        same = a.copy()
        assert f(same, out=same) is same
        np.testing.assert_array_equal(same, wanted, err_msg=f.__name__)
        # Strided out.
        wide = np.zeros((40, 96), np.uint8)
        f(a, out=wide[:, ::2])
        np.testing.assert_array_equal(wide[:, ::2], wanted)
        assert not wide[:, 1::2].any()
    rgb = photo(40, 48, seed=9, colour=True)
    wanted = histview.equalize(rgb)
    histview.equalize(rgb, out=rgb)
    np.testing.assert_array_equal(rgb, wanted)


REFUSED_ARRAYS = [
    # (the array, the exception, a part of its message)
    ([[1, 2], [3, 4]], TypeError, "must be a numpy array of uint8, not list"),
    (np.zeros((4, 4)), TypeError, "not float64; it is never converted"),
    (np.zeros((4, 4), np.int16), TypeError, "not int16"),
    (np.zeros((4, 4), np.int8), TypeError, "not int8"),
    (np.zeros((4, 4), bool), TypeError, "not bool"),
    (np.zeros(16, np.uint8), ValueError, "not (16,)"),
    (np.zeros((4, 4, 4), np.uint8), ValueError, "not (4, 4, 4)"),
    (np.zeros((4, 4, 1), np.uint8), ValueError, "not (4, 4, 1)"),
    (np.zeros((2, 4, 4, 3), np.uint8), ValueError, "(H, W, 3)"),
]


@pytest.mark.parametrize("a, error, words", REFUSED_ARRAYS)
def test_wrong_dtypes_and_shapes_are_refused_not_converted(a, error, words):
    for f in (histview.equalize, histview.clahe, histview.histogram, lambda x: histview.match(
            x, np.ones(256, int)), lambda x: histview.imwrite("never.png", x)):
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            f(a)


REFUSED_OUT = [
    (np.zeros((5, 6), np.float32), TypeError, "out must be an array of uint8, not float32"),
    (np.zeros((6, 5), np.uint8), ValueError, r"the result's shape \(5, 6\), not \(6, 5\)"),
    (np.zeros((5, 6, 3), np.uint8), ValueError, "shape"),
    ([0] * 30, TypeError, "out must be a numpy array, not list"),
    (np.broadcast_to(np.uint8(0), (5, 6)), ValueError, "out is read-only"),
]


@pytest.mark.parametrize("out, error, words", REFUSED_OUT)
def test_an_out_of_another_shape_dtype_or_read_only_is_refused(out, error, words):
    with pytest.raises(error, match=words):
        histview.equalize(np.zeros((5, 6), np.uint8), out=out)
    with pytest.raises(TypeError, match="uint64"):
        histview.histogram(np.zeros((5, 6), np.uint8), out=np.zeros(256, np.uint32))


A = np.arange(48, dtype=np.uint8).reshape(6, 8)
REFUSED_PARAMETERS = [
    (lambda: histview.clahe(A, tiles=(0, 8)), ValueError, "each from 1, not (0, 8)"),
    (lambda: histview.clahe(A, tiles=(8,)), TypeError, "two whole numbers, (columns, rows)"),
    (lambda: histview.clahe(A, tiles=8), TypeError, "not 8"),
    (lambda: histview.clahe(A, tiles=(2.5, 2)), TypeError, "not (2.5, 2)"),
    (lambda: histview.clahe(A, tiles=(9, 2)), ValueError,
     "The grid 9 x 2 is finer than the 8 x 6 image: at most one tile per pixel."),
    (lambda: histview.clahe(A, clip=float("nan")), ValueError, "a finite number"),
    (lambda: histview.clahe(A, clip=float("inf")), ValueError, "a finite number"),
    (lambda: histview.clahe(A, clip="2"), TypeError, "clip must be a number"),
    (lambda: histview.clahe(np.zeros((0, 4), np.uint8)), ValueError, "the image is 4 x 0"),
    (lambda: histview.apply(A, "global", clip=2), TypeError,
     "Method global takes no parameter clip."),
    (lambda: histview.apply(A, "clahe", reference=A), TypeError, "takes no parameter reference"),
    (lambda: histview.apply(A, "match"), TypeError, "Method match needs a reference"),
    (lambda: histview.apply(A, "stretchy"), ValueError, "Unknown method stretchy: global, clahe,"),
    (lambda: histview.apply(A, "stretch", saturated=100), ValueError,
     "saturated must be from 0 to below 100, as 0.35 or 1, not 100."),
    (lambda: histview.apply(A, "stretch", saturated=-0.5), ValueError, "from 0 to below 100"),
    (lambda: histview.apply(A, "stretch", saturated="1"), TypeError, "saturated must be a number"),
    (lambda: histview.apply(A, "gamma", gamma=0), ValueError,
     "gamma must be a finite number above 0, as 0.5 or 2.2, not 0."),
    (lambda: histview.apply(A, "gamma", gamma=float("inf")), ValueError, "above 0"),
    (lambda: histview.apply(A, "gamma", saturated=1), TypeError,
     "Method gamma takes no parameter saturated."),
    (lambda: histview.match(A, np.zeros(256, np.int64)), ValueError, "counts are all 0"),
    (lambda: histview.match(A, np.full(256, -1)), ValueError, "each must be from 0 to 2^32 - 1"),
    (lambda: histview.match(A, np.full(256, 2**32)), ValueError, "each must be from 0 to 2^32 - 1"),
    (lambda: histview.match(A, np.ones(256)), TypeError, "counts must be integers, not float64"),
    (lambda: histview.match(A, np.ones(255, int)), ValueError, "or 256 counts, not shape (255,)"),
    (lambda: histview.match(A, np.zeros((3, 3))), TypeError, "uint8, not float64"),
    (lambda: histview.equalize_exact(A, "flat"), TypeError, "counts must be integers"),
]


@pytest.mark.parametrize("call, error, words", REFUSED_PARAMETERS)
def test_parameters_are_refused_with_one_sentence(call, error, words):
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)


def test_references_as_images_counts_lists_and_histograms_agree():
    a = photo(30, 40, seed=10)
    ref = photo(20, 20, seed=11, colour=True)
    counts = histview.histogram(ref)
    wanted = histview.match(a, ref)
    for given in (counts, counts.astype(np.int32), list(map(int, counts)),
                  counts.astype(np.uint32)):
        np.testing.assert_array_equal(histview.match(a, given), wanted)
    np.testing.assert_array_equal(histview.equalize_exact(a, ref),
                                  histview.equalize_exact(a, counts))
    # A flat target is exact equalization, None its default.
    np.testing.assert_array_equal(histview.equalize_exact(a, np.ones(256, int)),
                                  histview.equalize_exact(a))


def test_small_images_take_the_default_grid_no_finer_than_themselves():
    a = np.arange(15, dtype=np.uint8).reshape(3, 5)
    np.testing.assert_array_equal(histview.clahe(a), histview.clahe(a, tiles=(5, 3)))
    assert histview.equalize(np.zeros((0, 7), np.uint8)).shape == (0, 7)
    assert histview.methods()[1].parameters == {"tiles": (8, 8), "clip": 2.0}
