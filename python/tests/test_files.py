# imread and imwrite: every format the readers take, from paths and from bytes, as Pillow
# decodes the files it writes; the writers' files read back; files replaced whole or left alone;
# OSError with errno for the system's failures.
import errno
import io
import os
import resource

import numpy as np
import pytest
from PIL import Image

import histview
from conftest import luma, photo

RGB = photo(37, 53, seed=1, colour=True)


def pillow_file(kind):
    """RGB saved by Pillow as kind (lossless formats), and the colour it holds."""
    image = Image.fromarray(RGB)
    options = {"WEBP": {"lossless": True}, "GIF": {}}.get(kind, {})
    if kind == "GIF":
        image = image.quantize(64)
    data = io.BytesIO()
    image.save(data, kind, **options)
    shown = np.asarray(image.convert("RGB"))
    return data.getvalue(), shown


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", ["PNG", "BMP", "TIFF", "WEBP", "GIF", "PPM"])
def test_every_format_reads_as_pillow_decodes_it_from_a_path_and_from_bytes(tmp_path, kind):
    data, shown = pillow_file(kind)
    path = tmp_path / ("photo." + kind.lower())
    path.write_bytes(data)
    for source in (path, str(path), BytesPath(path), data, bytearray(data), memoryview(data)):
        colour = histview.imread(source, color=True)
        gray = histview.imread(source)
        assert colour.dtype == gray.dtype == np.uint8
        assert colour.flags.c_contiguous and colour.flags.writeable
        np.testing.assert_array_equal(colour, shown, err_msg=f"{kind} from {type(source)}")
        np.testing.assert_array_equal(gray, luma(shown))


def test_jpeg_gives_its_own_luma_as_gray(tmp_path):
    data = io.BytesIO()
    Image.fromarray(RGB).save(data, "JPEG", quality=90)
    decoded = Image.open(io.BytesIO(data.getvalue()))
    np.testing.assert_array_equal(histview.imread(data.getvalue()),
                                  np.asarray(decoded.convert("L")))
    assert histview.imread(data.getvalue(), color=True).shape == RGB.shape


def test_a_gray_file_in_colour_has_its_level_in_every_channel(tmp_path):
    gray = photo(10, 12)
    histview.imwrite(tmp_path / "g.png", gray)
    colour = histview.imread(tmp_path / "g.png", color=True)
    assert colour.shape == (10, 12, 3)
    for k in range(3):
        np.testing.assert_array_equal(colour[..., k], gray)


@pytest.mark.parametrize("name, colour", [
    ("a.png", True), ("a.PNG", False), ("a.bmp", True), ("a.Bmp", False), ("a.pgm", False),
    ("a.ppm", True), ("a.ppm", False)])
def test_the_writers_files_read_back_as_written(tmp_path, name, colour):
    a = photo(21, 34, seed=2, colour=colour)
    histview.imwrite(tmp_path / name, a)
    np.testing.assert_array_equal(histview.imread(tmp_path / name, color=colour), a)
    assert Image.open(tmp_path / name).size == (34, 21)


@pytest.mark.parametrize("name, colour, exact", [
    ("a.tif", True, True), ("a.TIFF", False, True), ("a.jpg", True, False),
    ("a.jpeg", False, False), ("a.webp", True, False)])
def test_the_compressed_formats_read_back_as_written(tmp_path, name, colour, exact):
    a = photo(40, 48, seed=5, colour=colour)
    histview.imwrite(tmp_path / name, a)
    back = histview.imread(tmp_path / name, color=colour)
    assert back.shape == a.shape
    difference = np.abs(back.astype(int) - a.astype(int))
    assert difference.max() == 0 if exact else difference.mean() < 8
    assert Image.open(tmp_path / name).size == (48, 40)


def test_format_overrides_the_extension(tmp_path):
    a = photo(8, 9)
    histview.imwrite(tmp_path / "picture.dat", a, format="PNG")
    assert (tmp_path / "picture.dat").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_file_is_replaced_whole_keeping_its_mode_and_a_failed_write_leaves_it(tmp_path):
    path = tmp_path / "kept.png"
    histview.imwrite(path, photo(10, 10, seed=3))
    os.chmod(path, 0o640)
    new = photo(10, 10, seed=4)
    histview.imwrite(path, new)
    assert os.stat(path).st_mode & 0o777 == 0o640
    np.testing.assert_array_equal(histview.imread(path), new)
    before = path.read_bytes()
    # Past the file size limit (Python ignores SIGXFSZ, so the write fails with EFBIG).
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, hard))
    try:
        with pytest.raises(OSError) as caught:
            histview.imwrite(path, np.random.default_rng(5).integers(0, 256, (200, 200), np.uint8))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert caught.value.errno == errno.EFBIG and caught.value.filename == str(path)
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["kept.png"]


def test_files_that_cannot_be_opened_raise_oserror_with_errno(tmp_path):
    cases = [
        (lambda: histview.imread(tmp_path / "missing.png"), FileNotFoundError, errno.ENOENT),
        (lambda: histview.imread(tmp_path), IsADirectoryError, errno.EISDIR),
        (lambda: histview.imwrite(tmp_path / "no" / "a.png", photo(4, 4)), FileNotFoundError,
         errno.ENOENT),
    ]
    for call, kind, code in cases:
        with pytest.raises(kind) as caught:
            call()
        assert caught.value.errno == code
        assert str(caught.value.filename).startswith(str(tmp_path))
        assert "Failed to" in caught.value.strerror


def test_files_the_readers_refuse_raise_oserror_with_their_sentence(tmp_path):
    (tmp_path / "text.png").write_bytes(b"not an image at all")
    png, _ = pillow_file("PNG")
    (tmp_path / "cut.png").write_bytes(png[: len(png) // 2])
    for source, words in [
        (tmp_path / "text.png", "The file is not an image of a supported format."),
        (b"", "The file is not an image of a supported format."),
        (tmp_path / "cut.png", "PNG"),
    ]:
        with pytest.raises(OSError) as caught:
            histview.imread(source)
        assert words in str(caught.value)
        assert caught.value.errno is None


@pytest.mark.parametrize("call, error, words", [
    (lambda: histview.imread(42), TypeError, "a path (str or os.PathLike) or a file's bytes"),
    (lambda: histview.imwrite(42, photo(4, 4)), TypeError, "path must be a path"),
    (lambda: histview.imwrite("x.gif", photo(4, 4)), ValueError,
     "Unknown format gif to write: bmp, png, pgm, ppm, jpg, jpeg, webp, tif or tiff."),
    (lambda: histview.imwrite("noextension", photo(4, 4)), ValueError, "has no extension"),
    (lambda: histview.imwrite("x.pgm", photo(4, 4, colour=True)), ValueError,
     "The pgm format holds gray only"),
    (lambda: histview.imwrite("x.png", np.zeros((0, 4), np.uint8)), ValueError,
     "at least one pixel"),
])
def test_writes_refused_before_any_file_is_made(tmp_path, call, error, words):
    os.chdir(tmp_path)
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        call()
    assert os.listdir(tmp_path) == []
