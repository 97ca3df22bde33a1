// module.cpp: histview._histview, the Python module over numpy arrays: the image library's readers
// and writers, and every method of the programs' method table (app/method_table.h), with the
// helpers histview.dask runs on the pieces of an image.
//
// An image is a numpy array of uint8, shape (H, W) gray or (H, W, 3) R G B, top row first. A
// C-contiguous array is read where it lies; any other is copied into a C-contiguous one first.
// Every call that touches pixels releases the GIL for that work; the arrays it reads and writes
// are held by the call until it returns.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "colour.h"
#include "histogram.h"
#include "method_table.h"
#include "methods.h"
#include "picture.h"
#include "replace.h"
#include "version.h"
#include "write.h"

namespace py = pybind11;

namespace {

constexpr int LEVELS = dip::LEVELS;
using Counts = std::uint32_t[LEVELS];

// The largest image dip takes: its pixel count is a signed 32-bit number.
constexpr std::int64_t MAX_PIXELS = INT32_MAX;

// ---- Errors: Python's exceptions with the library's one-sentence messages.

[[noreturn]] void typeError(const std::string& message) {
    throw py::type_error(message);
}

[[noreturn]] void valueError(const std::string& message) {
    throw py::value_error(message);
}

[[noreturn]] void memoryError(const char* message) {
    PyErr_SetString(PyExc_MemoryError, message);
    throw py::error_already_set();
}

// A sentence without its final full stop, to stand before ": 'name'" in an OSError.
std::string clause(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    return sentence;
}

// OSError(code, reason, path): Python picks the subclass of the code (FileNotFoundError, ...).
[[noreturn]] void osError(int code, const std::string& sentence, const std::string& path) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        code, clause(sentence),
        py::str(
            PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()))));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// OSError(message): a file the readers refuse, which has no system error.
[[noreturn]] void refusedFile(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

std::string typeName(py::handle object) {
    return Py_TYPE(object.ptr())->tp_name;
}

std::string shapeText(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// ---- Arrays in.

// An image from Python: its pixels C-contiguous, width * height * channels bytes.
struct Input {
    py::array array;  // the caller's array, or its C-contiguous copy, held while it is read
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    int channels = 1;
    std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }
    std::size_t bytes() const { return pixels() * static_cast<std::size_t>(channels); }
};

bool isUint8(const py::array& a) {
    return a.dtype().kind() == 'u' && a.dtype().itemsize() == 1;
}

// The image that object holds, or TypeError (not a numpy array of uint8) or ValueError (its
// shape). Never converted: a float or int16 array is refused.
Input takeImage(py::handle object, const char* name) {
    if (!py::isinstance<py::array>(object))
        typeError(std::string(name) + " must be a numpy array of uint8, not " + typeName(object) +
                  ".");
    Input in;
    in.array = py::reinterpret_borrow<py::array>(object);
    if (!isUint8(in.array))
        typeError(std::string(name) + " must be an array of uint8, not " +
                  std::string(py::str(in.array.dtype())) + "; it is never converted.");
    const py::ssize_t ndim = in.array.ndim();
    if (ndim != 2 && !(ndim == 3 && in.array.shape(2) == 3))
        valueError(std::string(name) + " must have the shape (H, W) of a gray image or (H, W, 3) " +
                   "of an R G B one, not " + shapeText(in.array) + ".");
    const std::int64_t h = in.array.shape(0);
    const std::int64_t w = in.array.shape(1);
    if (h > INT_MAX || w > INT_MAX || h * w > MAX_PIXELS)
        valueError(std::string(name) + " has " + std::to_string(h * w) +
                   " pixels: at most 2^31 - 1 can be taken.");
    in.height = static_cast<int>(h);
    in.width = static_cast<int>(w);
    in.channels = ndim == 3 ? 3 : 1;
    if (!(in.array.flags() & py::array::c_style)) {
        in.array = py::array::ensure(in.array, py::array::c_style);
        if (!in.array) throw py::error_already_set();
    }
    in.data = static_cast<const unsigned char*>(in.array.data());
    return in;
}

// ---- Arrays out.

// Where a call writes its result: into out itself when out is C-contiguous and may be written
// there, else into a new C-contiguous array that finish() copies into out (any strides).
struct Output {
    py::array result;   // returned: out, or a new array
    py::array written;  // what the call writes
    void* data() { return written.mutable_data(); }
    void finish() {
        if (!written.is(result)) result[py::ellipsis()] = written;
    }
};

bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    return aBytes && bBytes && p < q + bBytes && q < p + aBytes;
}

// The output of a call whose result has shape and dtype T: a new array for out None, else out,
// which must be a writable numpy array of exactly that shape and dtype. in, when not null, is
// read during the call: out is written directly only where that is safe, as the same bytes when
// sameOk (a method that works in place), else apart from them.
template <typename T>
Output prepareOutput(py::handle out, const std::vector<py::ssize_t>& shape, const Input* in,
                     bool sameOk) {
    Output o;
    if (out.is_none()) {
        o.result = py::array_t<T>(shape);
        o.written = o.result;
        return o;
    }
    if (!py::isinstance<py::array>(out))
        typeError("out must be a numpy array, not " + typeName(out) + ".");
    py::array a = py::reinterpret_borrow<py::array>(out);
    const py::dtype want = py::dtype::of<T>();
    if (a.dtype().kind() != want.kind() || a.dtype().itemsize() != want.itemsize())
        typeError("out must be an array of " + std::string(py::str(py::handle(want))) + ", not " +
                  std::string(py::str(a.dtype())) + ".");
    bool same = a.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; same && d < shape.size(); ++d)
        same = a.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!same) {
        std::string wanted = "(";
        for (std::size_t d = 0; d < shape.size(); ++d)
            wanted += (d ? ", " : "") + std::to_string(shape[d]);
        wanted += shape.size() == 1 ? ",)" : ")";
        valueError("out must have the result's shape " + wanted + ", not " + shapeText(a) + ".");
    }
    if (!a.writeable()) valueError("out is read-only.");
    o.result = a;
    o.written = a;
    const bool contiguous = (a.flags() & py::array::c_style) != 0;
    bool direct = contiguous;
    if (direct && in) {
        const std::size_t bytes = static_cast<std::size_t>(a.nbytes());
        direct = !overlaps(in->data, in->bytes(), a.data(), bytes) ||
                 (sameOk && in->data == a.data() && in->bytes() == bytes);
    }
    if (!direct) o.written = py::array_t<T>(shape);
    return o;
}

std::vector<py::ssize_t> shapeOf(const Input& in) {
    if (in.channels == 3) return {in.height, in.width, 3};
    return {in.height, in.width};
}

// A buffer of the library's handed to numpy, which frees it with the array.
template <typename T>
py::array adopt(std::unique_ptr<T[]> buffer, const std::vector<py::ssize_t>& shape) {
    T* p = buffer.get();
    py::capsule owner(p, [](void* q) { delete[] static_cast<T*>(q); });
    buffer.release();
    return py::array_t<T>(shape, p, owner);
}

// ---- Gray of colour arrays.

// The BT.601 luma the readers give a colour pixel, (299 R + 587 G + 114 B + 500) / 1000.
void luma(const unsigned char* rgb, std::size_t pixels, unsigned char* gray) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        gray[i] = static_cast<unsigned char>((299 * r + 587 * g + 114 * b + 500) / 1000);
    }
}

// The counts of an image's gray, into counts; the GIL is released by the caller.
void countGray(const Input& in, std::uint32_t* counts) {
    if (in.channels == 1) {
        dip::getHistogram(in.data, in.width, in.height, counts, LEVELS);
        return;
    }
    std::unique_ptr<unsigned char[]> gray(new unsigned char[in.pixels()]);
    luma(in.data, in.pixels(), gray.get());
    dip::getHistogram(gray.get(), in.width, in.height, counts, LEVELS);
}

// ---- Methods and their parameters.

// A method's parameters as Python gives them (keywords), before an image gives the defaults of
// its size.
struct Request {
    const app::Method* method = nullptr;
    bool tilesGiven = false;
    int tilesX = 0, tilesY = 0;
    bool clipGiven = false;
    double clipLimit = 0;
    bool saturatedGiven = false;
    double saturated = 0;
    bool gammaGiven = false;
    double gamma = 0;
    bool targetGiven = false;
    Counts target = {};
};

// The keywords of the parameters of app::Parameter, one row each: a method takes those of the
// flags its row names. A parameter a new row brings is added here, its keyword and its reading.
struct Keyword {
    const char* name;
    app::Parameter flag;
    void (*read)(py::handle value, Request& r);
    py::object (*shown)(const app::Settings& defaults);  // its default, as Python shows it
};

bool isInteger(py::handle value) {
    return PyIndex_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

void readTiles(py::handle value, Request& r) {
    const char* form = "tiles must be two whole numbers, (columns, rows), as (8, 8)";
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
        py::len(value) != 2)
        typeError(std::string(form) + ", not " + std::string(py::repr(value)) + ".");
    py::sequence grid = py::reinterpret_borrow<py::sequence>(value);
    long long counts[2];
    for (int k = 0; k < 2; ++k) {
        py::object item = grid[static_cast<std::size_t>(k)];
        if (!isInteger(item))
            typeError(std::string(form) + ", not " + std::string(py::repr(value)) + ".");
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        counts[k] = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow) counts[k] = overflow < 0 ? -1 : LLONG_MAX;
        if (counts[k] < 1 || counts[k] > INT_MAX)
            valueError(std::string(form) + ", each from 1, not " + std::string(py::repr(value)) +
                       ".");
    }
    r.tilesGiven = true;
    r.tilesX = static_cast<int>(counts[0]);
    r.tilesY = static_cast<int>(counts[1]);
}

// The number value of keyword name (TypeError for anything but a number, ValueError for one that
// fails accept); examples and range say what it takes, as "as 2 or 0.5" and "a finite number".
double readNumber(py::handle value, const char* name, const char* examples, const char* range,
                  bool (*accept)(double)) {
    const std::string form =
        std::string(name) + " must be a number, " + examples + ", not " + typeName(value) + ".";
    if (PyBool_Check(value.ptr()) || py::isinstance<py::str>(value)) typeError(form);
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        typeError(form);
    }
    if (!accept(number))
        valueError(std::string(name) + " must be " + range + ", " + examples + ", not " +
                   std::string(py::repr(value)) + ".");
    return number;
}

void readClip(py::handle value, Request& r) {
    r.clipLimit = readNumber(value, "clip", "as 2 or 0.5", "a finite number",
                             [](double v) { return std::isfinite(v); });
    r.clipGiven = true;
}

void readSaturated(py::handle value, Request& r) {
    r.saturated = readNumber(value, "saturated", "as 0.35 or 1", "from 0 to below 100",
                             [](double v) { return v >= 0 && v < 100; });
    r.saturatedGiven = true;
}

void readGamma(py::handle value, Request& r) {
    r.gamma = readNumber(value, "gamma", "as 0.5 or 2.2", "a finite number above 0",
                         [](double v) { return std::isfinite(v) && v > 0; });
    r.gammaGiven = true;
}

const Keyword KEYWORDS[] = {
    {"tiles", app::GRID, readTiles,
     [](const app::Settings& s) -> py::object { return py::make_tuple(s.tilesX, s.tilesY); }},
    {"clip", app::CLIP, readClip,
     [](const app::Settings& s) -> py::object { return py::float_(s.clipLimit); }},
    {"saturated", app::SATURATED, readSaturated,
     [](const app::Settings& s) -> py::object { return py::float_(s.saturated); }},
    {"gamma", app::GAMMA, readGamma,
     [](const app::Settings& s) -> py::object { return py::float_(s.gamma); }},
};

// The reference's 256 counts: the histogram of an image's gray, or 256 counts as given (any
// integer array or sequence, each from 0 to 2^32 - 1, not all 0).
void readTarget(py::handle value, const char* name, Request& r) {
    if (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() >= 2) {
        const Input image = takeImage(value, name);
        py::gil_scoped_release release;
        countGray(image, r.target);
    } else {
        py::array counts = py::array::ensure(value);
        if (!counts) {
            PyErr_Clear();
            typeError(std::string(name) + " must be an image or 256 counts, not " +
                      typeName(value) + ".");
        }
        const char kind = counts.dtype().kind();
        if (kind != 'u' && kind != 'i')
            typeError(std::string(name) + "'s counts must be integers, not " +
                      std::string(py::str(counts.dtype())) + ".");
        if (counts.ndim() != 1 || counts.shape(0) != LEVELS)
            valueError(std::string(name) + " must be an image, (H, W) or (H, W, 3) of uint8, " +
                       "or 256 counts, not shape " + shapeText(counts) + ".");
        // Doubles hold every count up to 2^53 exactly, and any larger one is refused.
        const auto wide =
            py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(counts);
        if (!wide) throw py::error_already_set();
        const double* v = wide.data();
        for (int k = 0; k < LEVELS; ++k) {
            if (v[k] < 0 || v[k] > 4294967295.0)
                valueError(std::string(name) + "'s count of level " + std::to_string(k) + " is " +
                           std::string(py::repr(counts[py::int_(k)])) +
                           ": each must be from 0 to 2^32 - 1.");
            r.target[k] = static_cast<std::uint32_t>(v[k]);
        }
    }
    std::uint64_t total = 0;
    for (int k = 0; k < LEVELS; ++k) total += r.target[k];
    if (total == 0)
        valueError(std::string(name) + "'s counts are all 0: it has no histogram to take.");
    r.targetGiven = true;
}

std::string listOfNames() {
    std::string names;
    const app::MethodRange all = app::methods();
    for (const app::Method* m = all.begin(); m != all.end(); ++m)
        names += std::string(m == all.begin() ? "" : m + 1 == all.end() ? " or " : ", ") + m->name;
    return names;
}

const app::Method& findMethod(const std::string& name) {
    const app::Method* m = app::findMethod(name);
    if (!m) valueError("Unknown method " + name + ": " + listOfNames() + ".");
    return *m;
}

// The request of method name with params, keyword by keyword (TypeError for one the method does
// not take). reference is the keyword of the target.
Request readRequest(const app::Method& m, py::handle params) {
    Request r;
    r.method = &m;
    if (params.is_none()) return r;
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        const std::string key = py::str(item.first);
        if (item.second.is_none()) continue;  // the default
        if (key == "reference" && m.reference != app::Reference::NONE) {
            readTarget(item.second, "reference", r);
            continue;
        }
        bool known = false;
        for (const Keyword& k : KEYWORDS) {
            if (key == k.name && (m.parameters & k.flag)) {
                k.read(item.second, r);
                known = true;
            }
        }
        if (!known) typeError("Method " + std::string(m.name) + " takes no parameter " + key + ".");
    }
    if (m.reference == app::Reference::NEEDED && !r.targetGiven)
        typeError("Method " + std::string(m.name) + " needs a reference: an image or 256 counts.");
    return r;
}

// The settings of r for a width x height image, its defaults from the method's row; false with
// problem for a grid finer than the image.
bool settingsFor(const Request& r, int width, int height, app::Settings& s, std::string& problem) {
    const app::Method& m = *r.method;
    if ((m.parameters & app::GRID) && (width < 1 || height < 1)) {
        problem = "Method " + std::string(m.name) + " needs a tile of at least one pixel: the " +
                  "image is " + std::to_string(width) + " x " + std::to_string(height) + ".";
        return false;
    }
    s = app::defaultsFor(m, std::max(width, 1), std::max(height, 1));
    if (r.tilesGiven) {
        if (r.tilesX > width || r.tilesY > height) {
            problem = "The grid " + std::to_string(r.tilesX) + " x " + std::to_string(r.tilesY) +
                      " is finer than the " + std::to_string(width) + " x " +
                      std::to_string(height) + " image: at most one tile per pixel.";
            return false;
        }
        s.tilesX = r.tilesX;
        s.tilesY = r.tilesY;
    }
    if (r.clipGiven) s.clipLimit = r.clipLimit;
    if (r.saturatedGiven) s.saturated = r.saturated;
    if (r.gammaGiven) s.gamma = r.gamma;
    s.target = r.targetGiven ? r.target : nullptr;
    return true;
}

// The method of r applied to in, gray or colour (the chroma kept), into out.
py::array runMethod(const Request& r, const Input& in, py::handle out) {
    app::Settings s;
    std::string problem;
    if (!settingsFor(r, in.width, in.height, s, problem)) valueError(problem);
    const app::Method& m = *r.method;
    const bool colour = in.channels == 3;
    // keepChroma may write over its R G B input; a gray method only when its row says so.
    Output o = prepareOutput<std::uint8_t>(out, shapeOf(in), &in, colour || m.inPlace);
    auto* dst = static_cast<unsigned char*>(o.data());
    bool applied = false;
    {
        py::gil_scoped_release release;
        if (!colour) {
            applied = m.apply(in.data, in.width, in.height, s, dst);
        } else {
            // The gray, then the method's levels for it.
            std::unique_ptr<unsigned char[]> gray(new unsigned char[2 * in.pixels()]);
            luma(in.data, in.pixels(), gray.get());
            applied = app::applyToColour(m, in.data, gray.get(), in.width, in.height, s,
                                         gray.get() + in.pixels(), dst);
        }
    }
    if (!applied) memoryError("Not enough memory for the method.");
    o.finish();
    return o.result;
}

// The rows looked up once, for the named functions.
struct Rows {
    const app::Method* global;
    const app::Method* clahe;
    const app::Method* match;
    const app::Method* exact;
};
const Rows& rows() {
    static const Rows r = {&findMethod("global"), &findMethod("clahe"), &findMethod("match"),
                           &findMethod("exact")};
    return r;
}

py::array applyNamed(const app::Method& m, py::handle a, py::handle out, py::dict params) {
    const Input in = takeImage(a, "a");
    return runMethod(readRequest(m, params), in, out);
}

// ---- Files.

// The formats imwrite writes: a row per writer of image/write.h, its name (and extension), the
// channels it holds and its size limit (null: any image).
struct Writer {
    const char* name;
    bool (*write)(int fd, int width, int height, int channels, const unsigned char* pixels,
                  std::string& error);
    bool colour;  // holds R G B; a gray-only format refuses a colour image
    bool (*fits)(int width, int height, int channels, std::string& error);
};

const Writer WRITERS[] = {
    {"bmp", Image::writeBmp, true, Image::fitsBmp},
    {"png", Image::writePng, true, nullptr},
    {"pgm", Image::writePnm, false, nullptr},
    {"ppm", Image::writePnm, true, nullptr},  // P5 for gray, P6 for colour
    // Quality 90, 4:2:0 in colour; lossy WebP of quality 90; TIFF with Deflate.
    {"jpg", Image::writeJpeg, true, Image::fitsJpeg},
    {"jpeg", Image::writeJpeg, true, Image::fitsJpeg},
    {"webp", Image::writeWebp, true, Image::fitsWebp},
    {"tif", Image::writeTiff, true, nullptr},
    {"tiff", Image::writeTiff, true, nullptr},
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string writerNames() {
    std::string names;
    for (const Writer& w : WRITERS)
        names += std::string(&w == WRITERS                 ? ""
                             : &w + 1 == std::end(WRITERS) ? " or "
                                                           : ", ") +
                 w.name;
    return names;
}

// The writer of format (a name, any case), or for an empty one of path's extension; null with
// problem when none is.
const Writer* findWriter(const std::string& path, const std::string& format, std::string& problem) {
    std::string name = lower(format);
    if (format.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            problem = "The file name " + path +
                      " has no extension to choose a format: " + writerNames() + ".";
            return nullptr;
        }
        name = lower(path.substr(dot + 1));
    }
    for (const Writer& w : WRITERS) {
        if (name == w.name) return &w;
    }
    problem = "Unknown format " + name + " to write: " + writerNames() + ".";
    return nullptr;
}

// Whether writer can hold an image; false with problem when not.
bool writerTakes(const Writer& w, int width, int height, int channels, std::string& problem) {
    if (width < 1 || height < 1) {
        problem = "An image file holds at least one pixel: the image is " + std::to_string(width) +
                  " x " + std::to_string(height) + ".";
        return false;
    }
    if (channels == 3 && !w.colour) {
        problem = "The " + lower(w.name) + " format holds gray only: write a colour image as " +
                  "png, ppm or bmp.";
        return false;
    }
    return !w.fits || w.fits(width, height, channels, problem);
}

// app::replaceFiles keeps one table of the files in progress in the process: one write at a time.
std::mutex writing;

// Writes pixels to path through the atomic writer; false with error and code (errno, or 0).
bool writeFile(const std::string& path, const Writer& w, int width, int height, int channels,
               const unsigned char* pixels, std::string& error, int& code) {
    const std::lock_guard<std::mutex> lock(writing);
    const std::vector<app::FileJob> jobs = {
        {path,
         [&](int fd, std::string& e) { return w.write(fd, width, height, channels, pixels, e); }}};
    errno = 0;
    if (app::replaceFiles(jobs, error)) return true;
    code = errno;
    // "<path>: <reason>.": the path is the OSError's own.
    if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    return false;
}

// A path from str, bytes of a name or os.PathLike, in the file system's encoding.
bool takePath(py::handle object, std::string& path) {
    if (!py::isinstance<py::str>(object) && !py::hasattr(object, "__fspath__")) return false;
    py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(object.ptr()));
    if (!name) throw py::error_already_set();
    if (py::isinstance<py::str>(name)) {
        py::object encoded =
            py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
        if (!encoded) throw py::error_already_set();
        name = encoded;
    }
    path = py::bytes(name);
    return true;
}

std::string pathArgument(py::handle object, const char* role) {
    std::string path;
    if (!takePath(object, path))
        typeError(std::string(role) + " must be a path, str or os.PathLike, not " +
                  typeName(object) + ".");
    return path;
}

// Opens path to read; OSError with its errno when it cannot (a folder too: IsADirectoryError).
int openToRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        osError(code, std::string("Failed to open the file: ") + std::strerror(code) + ".", path);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        osError(EISDIR, std::string("Failed to read the file: ") + std::strerror(EISDIR) + ".",
                path);
    }
    return fd;
}

// The picture as an array: gray (H, W), or with colour (H, W, 3), a gray file's level in all
// three channels.
py::array pictureArray(Image::Picture& picture, bool colour) {
    const py::ssize_t h = picture.height;
    const py::ssize_t w = picture.width;
    if (!colour) return adopt(std::move(picture.gray), {h, w});
    if (!picture.rgb) {
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        std::unique_ptr<unsigned char[]> rgb(new unsigned char[3 * n]);
        {
            py::gil_scoped_release release;
            for (std::size_t i = 0; i < n; ++i)
                rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = picture.gray[i];
        }
        picture.rgb = std::move(rgb);
    }
    return adopt(std::move(picture.rgb), {h, w, 3});
}

// The bytes of a contiguous buffer (bytes, bytearray, memoryview), held: a bytearray cannot be
// resized while they are read.
struct Bytes {
    Py_buffer view;
    explicit Bytes(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ~Bytes() { PyBuffer_Release(&view); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
};

py::array imread(py::handle source, bool color) {
    Image::Picture picture;
    std::string error;
    std::string path;
    bool ok = false;
    if (takePath(source, path)) {
        const int fd = openToRead(path);
        py::gil_scoped_release release;
        ok = Image::readPicture(fd, picture, color, error);
        ::close(fd);
    } else if (PyObject_CheckBuffer(source.ptr())) {
        const Bytes bytes(source);
        py::gil_scoped_release release;
        ok = Image::readPicture(bytes.view.buf, static_cast<std::size_t>(bytes.view.len), picture,
                                color, error);
    } else {
        typeError("source must be a path (str or os.PathLike) or a file's bytes, not " +
                  typeName(source) + ".");
    }
    if (!ok) refusedFile(path.empty() ? error : path + ": " + error);
    return pictureArray(picture, color);
}

void imwrite(py::handle file, py::handle a, const std::string& format) {
    const std::string path = pathArgument(file, "path");
    const Input in = takeImage(a, "a");
    std::string problem;
    const Writer* w = findWriter(path, format, problem);
    if (!w || !writerTakes(*w, in.width, in.height, in.channels, problem)) valueError(problem);
    std::string error;
    int code = 0;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = writeFile(path, *w, in.width, in.height, in.channels, in.data, error, code);
    }
    if (!ok) osError(code ? code : EIO, error, path);
}

// One file of histview.dask.equalize_files: read, the method (or one table, lut) applied, written
// to output in the format of its extension. A row's status and message: ("ok", "") or
// ("failed", the reason).
py::tuple equalizeFile(py::handle input, py::handle output, const std::string& method,
                       py::dict params, bool colour, py::handle lut) {
    const std::string in = pathArgument(input, "input");
    const std::string out = pathArgument(output, "output");
    const Request r = readRequest(findMethod(method), params);
    unsigned char table[LEVELS];
    const bool oneTable = !lut.is_none();
    if (oneTable) {
        const auto t = py::array_t<std::uint8_t, py::array::c_style>::ensure(lut);
        if (!t || t.size() != LEVELS) valueError("lut must be 256 levels of uint8.");
        std::memcpy(table, t.data(), LEVELS);
    }
    std::string message;
    {
        py::gil_scoped_release release;
        message = [&]() -> std::string {
            if (app::sameFile(in, out))
                return "The output names the input file, which is not overwritten.";
            std::string problem;
            const Writer* w = findWriter(out, "", problem);
            if (!w) return problem;
            Image::Picture picture;
            std::string error;
            if (!Image::readPicture(in.c_str(), picture, colour, error)) return error;
            const int width = picture.width;
            const int height = picture.height;
            const std::size_t n = static_cast<std::size_t>(width) * height;
            const int channels = picture.rgb ? 3 : 1;
            if (!writerTakes(*w, width, height, channels, problem)) return problem;
            app::Settings s;
            if (!oneTable && !settingsFor(r, width, height, s, problem)) return problem;
            std::unique_ptr<unsigned char[]> result(new unsigned char[n]);
            bool applied =
                oneTable ? dip::applyTable(picture.gray.get(), width, height, table, result.get())
                         : r.method->apply(picture.gray.get(), width, height, s, result.get());
            if (applied && picture.rgb)
                applied = dip::keepChroma(picture.rgb.get(), picture.gray.get(), result.get(),
                                          width, height, picture.rgb.get());
            if (!applied) return "Not enough memory for the method.";
            const unsigned char* pixels = picture.rgb ? picture.rgb.get() : result.get();
            int code = 0;
            if (!writeFile(out, *w, width, height, channels, pixels, error, code))
                return out + ": " + error;
            return "";
        }();
    }
    return py::make_tuple(message.empty() ? "ok" : "failed", message);
}

// The gray counts of a file and its pixel count, for a histogram of many files: (counts,
// pixels, "") or (None, 0, the reason it cannot be read).
py::tuple fileCounts(py::handle input) {
    const std::string path = pathArgument(input, "input");
    Image::Picture picture;
    std::string error;
    Counts counts;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = Image::readPicture(path.c_str(), picture, false, error);
        if (ok)
            dip::getHistogram(picture.gray.get(), picture.width, picture.height, counts, LEVELS);
    }
    if (!ok) return py::make_tuple(py::none(), 0, error);
    py::array_t<std::uint64_t> result(LEVELS);
    std::copy(counts, counts + LEVELS, result.mutable_data());
    return py::make_tuple(result, static_cast<std::int64_t>(picture.width) * picture.height, "");
}

// ---- The pieces of histview.dask.

// 256 counts summed over pieces (uint64) as dip's 32-bit counts of an image of width x height.
void takeSummedCounts(py::handle counts, std::int64_t width, std::int64_t height,
                      std::uint32_t* into) {
    if (width < 0 || height < 0 || width * height > MAX_PIXELS)
        valueError("The image has " + std::to_string(width * height) +
                   " pixels: dip's tables take at most 2^31 - 1.");
    const auto c =
        py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(counts);
    if (!c || c.size() != LEVELS) valueError("counts must be 256 counts.");
    for (int v = 0; v < LEVELS; ++v) {
        if (c.data()[v] > UINT32_MAX) valueError("A count is past 2^32 - 1, dip's count type.");
        into[v] = static_cast<std::uint32_t>(c.data()[v]);
    }
}

// The table of a one-table method for an image of width x height whose counts are counts.
py::array table(const std::string& method, py::handle counts, std::int64_t width,
                std::int64_t height, py::dict params) {
    const app::Method& m = findMethod(method);
    if (!m.table)
        valueError("Method " + std::string(m.name) +
                   " maps the pixels of a level to different levels: it has no single table.");
    const Request r = readRequest(m, params);
    Counts histogram;
    takeSummedCounts(counts, width, height, histogram);
    app::Settings s;
    std::string problem;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    if (!settingsFor(r, w, h, s, problem)) valueError(problem);
    py::array_t<std::uint8_t> lut(LEVELS);
    m.table(histogram, w, h, s, lut.mutable_data());
    return lut;
}

py::array remap(py::handle a, py::handle lut, py::handle out) {
    const Input in = takeImage(a, "a");
    if (in.channels != 1) valueError("A table maps gray images: a must have the shape (H, W).");
    const auto t = py::array_t<std::uint8_t, py::array::c_style>::ensure(lut);
    if (!t || t.size() != LEVELS) valueError("lut must be 256 levels of uint8.");
    Output o = prepareOutput<std::uint8_t>(out, shapeOf(in), &in, true);
    {
        py::gil_scoped_release release;
        dip::applyTable(in.data, in.width, in.height, t.data(),
                        static_cast<unsigned char*>(o.data()));
    }
    o.finish();
    return o.result;
}

py::array histogram(py::handle a, py::handle out) {
    const Input in = takeImage(a, "a");
    Output o = prepareOutput<std::uint64_t>(out, {LEVELS}, nullptr, false);
    Counts counts;
    {
        py::gil_scoped_release release;
        countGray(in, counts);
    }
    std::copy(counts, counts + LEVELS, static_cast<std::uint64_t*>(o.data()));
    o.finish();
    return o.result;
}

// CLAHE's grid for a width x height image from params (tiles, clip), its defaults the row's: the
// resolved (tiles, clip), or ValueError with the message of the in-memory function.
py::tuple claheGrid(std::int64_t width, std::int64_t height, py::dict params) {
    if (width < 0 || height < 0 || width > INT_MAX || height > INT_MAX ||
        width * height > MAX_PIXELS)
        valueError("The image is " + std::to_string(width) + " x " + std::to_string(height) +
                   ": at most 2^31 - 1 pixels can be taken.");
    const Request r = readRequest(*rows().clahe, params);
    app::Settings s;
    std::string problem;
    if (!settingsFor(r, static_cast<int>(width), static_cast<int>(height), s, problem))
        valueError(problem);
    return py::make_tuple(py::make_tuple(s.tilesX, s.tilesY), s.clipLimit);
}

dip::Region regionOf(const Input& in, int left, int top) {
    return {left, top, in.width, in.height};
}

py::array claheCounts(py::handle block, int left, int top, int width, int height, int tilesX,
                      int tilesY) {
    const Input in = takeImage(block, "block");
    py::array_t<std::uint32_t> counts(
        {static_cast<py::ssize_t>(tilesY), static_cast<py::ssize_t>(tilesX), py::ssize_t{LEVELS}});
    std::fill(counts.mutable_data(), counts.mutable_data() + counts.size(), 0u);
    bool ok;
    {
        py::gil_scoped_release release;
        ok = dip::claheCounts(in.data, regionOf(in, left, top), width, height, tilesX, tilesY,
                              counts.mutable_data());
    }
    if (!ok) valueError("The block or the grid does not fit the image.");
    return counts;
}

py::array claheTables(py::handle counts, int width, int height, int tilesX, int tilesY,
                      double clipLimit) {
    const auto c =
        py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(counts);
    if (!c || c.size() != static_cast<py::ssize_t>(tilesX) * tilesY * LEVELS)
        valueError("counts must be 256 counts for each tile.");
    py::array_t<std::uint8_t> luts(
        {static_cast<py::ssize_t>(tilesY), static_cast<py::ssize_t>(tilesX), py::ssize_t{LEVELS}});
    bool ok;
    {
        py::gil_scoped_release release;
        ok = dip::claheTables(c.data(), width, height, tilesX, tilesY, clipLimit,
                              luts.mutable_data());
    }
    if (!ok) valueError("The grid or the clip limit does not fit the image.");
    return luts;
}

py::array claheApply(py::handle block, int left, int top, int width, int height, int tilesX,
                     int tilesY, py::handle luts) {
    const Input in = takeImage(block, "block");
    const auto t = py::array_t<std::uint8_t, py::array::c_style>::ensure(luts);
    if (!t || t.size() != static_cast<py::ssize_t>(tilesX) * tilesY * LEVELS)
        valueError("luts must be 256 levels for each tile.");
    py::array_t<std::uint8_t> out(
        {static_cast<py::ssize_t>(in.height), static_cast<py::ssize_t>(in.width)});
    bool ok;
    {
        py::gil_scoped_release release;
        ok = dip::claheApply(in.data, regionOf(in, left, top), width, height, tilesX, tilesY,
                             t.data(), out.mutable_data());
    }
    if (!ok) valueError("The block or the grid does not fit the image.");
    return out;
}

// The rows of the method table as Python sees them: (name, label, help, {keyword: default},
// reference "none", "optional" or "needed", whether it maps through one table).
py::list methodRows() {
    py::list list;
    for (const app::Method& m : app::methods()) {
        py::dict parameters;
        for (const Keyword& k : KEYWORDS) {
            if (m.parameters & k.flag) parameters[k.name] = k.shown(m.defaults);
        }
        const char* reference = m.reference == app::Reference::NONE       ? "none"
                                : m.reference == app::Reference::OPTIONAL ? "optional"
                                                                          : "needed";
        list.append(
            py::make_tuple(m.name, m.label, m.help, parameters, reference, m.table != nullptr));
    }
    return list;
}

// ---- Docstrings.

const char* const ARRAYS =
    "a is a numpy array of uint8, shape (H, W) gray or (H, W, 3) R G B, top row first; any other\n"
    "dtype or shape is refused (TypeError, ValueError), never converted. A C-contiguous array is\n"
    "read in place; any other strides are copied into a C-contiguous array first. out, when "
    "given,\n"
    "is a writable array of the result's shape and dtype, written and returned; otherwise a new\n"
    "array is returned. On an (H, W, 3) array the method runs on the gray Y, the BT.601 luma\n"
    "(299 R + 587 G + 114 B + 500) // 1000, and each channel c of a pixel becomes\n"
    "clamp(c + Y' - Y, 0, 255), Y' the method's level for Y: the chroma is kept. The GIL is\n"
    "released while the pixels are worked on.";

std::string doc(const std::string& text) {
    return text + "\n\n" + ARRAYS;
}

}  // namespace

PYBIND11_MODULE(_histview, m) {
    m.doc() = "histview's image readers, writers and contrast methods over numpy arrays.";
    m.attr("__version__") = HISTVIEW_VERSION;
    rows();  // every named row is there, or the import fails

    static const std::string equalizeDoc = doc(
        "Histogram equalization: every level v becomes\n"
        "lut[v] = trunc(single(cum(v) * single(255 / N))), cum(v) the count of pixels <= v and N\n"
        "the pixel count, the product rounded once to single precision; the darkest level is not\n"
        "forced to 0.");
    m.def(
        "equalize",
        [](py::handle a, py::handle out) {
            const Input in = takeImage(a, "a");
            Request r;
            r.method = rows().global;
            return runMethod(r, in, out);
        },
        py::arg("a"), py::kw_only(), py::arg("out") = py::none(), equalizeDoc.c_str());

    static const std::string claheDoc = doc(
        "Contrast-limited adaptive equalization, byte for byte as OpenCV 4's\n"
        "createCLAHE(clip, tiles).apply on x86. tiles = (columns, rows) of the grid, each from 1\n"
        "to the image's size (default (8, 8), made no finer than a smaller image); clip is a\n"
        "multiple of a tile's mean count per level (default 2; 0 or less clips nothing). The "
        "image\n"
        "is extended right and bottom by reflect-101 to whole tiles; each tile's histogram is\n"
        "clipped at max(1, trunc(clip * area / 256)), its excess handed back to every level, and\n"
        "turned into lut[v] = round(single(cum(v)) * single(255 / area)); each pixel is the\n"
        "bilinear mix of the tables of its four nearest tile centres, in single precision.");
    m.def(
        "clahe",
        [](py::handle a, py::handle tiles, py::handle clip, py::handle out) {
            py::dict params;
            params["tiles"] = tiles;
            params["clip"] = clip;
            return applyNamed(*rows().clahe, a, out, params);
        },
        py::arg("a"), py::arg("tiles") = py::none(), py::arg("clip") = py::none(), py::kw_only(),
        py::arg("out") = py::none(), claheDoc.c_str());

    static const std::string matchDoc = doc(
        "Histogram matching through one table: level v becomes the smallest level z with\n"
        "cumT(z) * N >= cumI(v) * T, cumT and cumI the cumulative counts of the target and of a,\n"
        "N the pixel count and T the target's total, compared exactly in integers. reference is "
        "an\n"
        "image (its gray's histogram is the target) or 256 counts (any integers, from 0 to\n"
        "2^32 - 1, not all 0), as histogram() gives them.");
    m.def(
        "match",
        [](py::handle a, py::handle reference, py::handle out) {
            py::dict params;
            params["reference"] = reference;
            return applyNamed(*rows().match, a, out, params);
        },
        py::arg("a"), py::arg("reference"), py::kw_only(), py::arg("out") = py::none(),
        matchDoc.c_str());

    static const std::string exactDoc = doc(
        "Exact histogram matching: the output's histogram is the target scaled to N exactly\n"
        "(floor(target[z] * N / T), then one more count to the levels of the largest remainders,\n"
        "the lower level first). The pixels are ranked by level, then by the sums of the 3 x 3,\n"
        "5 x 5, 7 x 7, 9 x 9 and 11 x 11 squares around them (edge pixels replicated), then by\n"
        "position, and the levels handed out in that order (Coltuc, Bolon and Chassery, 2006).\n"
        "target is an image or 256 counts, as for match; None is a flat target, exact\n"
        "equalization.");
    m.def(
        "equalize_exact",
        [](py::handle a, py::handle target, py::handle out) {
            py::dict params;
            params["reference"] = target;
            return applyNamed(*rows().exact, a, out, params);
        },
        py::arg("a"), py::arg("target") = py::none(), py::kw_only(), py::arg("out") = py::none(),
        exactDoc.c_str());

    static const std::string applyDoc = doc(
        "The method named method, a row of the programs' method table (methods() lists them, as\n"
        "bmpequalize --method takes them), with its parameters as keywords where the row takes\n"
        "them: tiles and clip (clahe), saturated (stretch: the percent of pixels saturated, half\n"
        "at each end, 0 to below 100), gamma (gamma: the exponent, above 0), and reference for a\n"
        "method that takes a reference (an image or 256 counts). A parameter left out, or None,\n"
        "takes the row's default. A method the table gains is here at once.");
    m.def(
        "apply",
        [](py::handle a, const std::string& method, py::handle out, py::kwargs params) {
            const app::Method& row = findMethod(method);
            return applyNamed(row, a, out, params);
        },
        py::arg("a"), py::arg("method"), py::kw_only(), py::arg("out") = py::none(),
        applyDoc.c_str());

    m.def(
        "histogram", &histogram, py::arg("a"), py::kw_only(), py::arg("out") = py::none(),
        "The 256 counts of a's gray levels, uint64, entry v the number of pixels of level v; for\n"
        "an (H, W, 3) array those of its BT.601 luma. out, when given, is a writable uint64\n"
        "array of shape (256,). A C-contiguous array is read in place, any other copied first;\n"
        "the GIL is released while counting.");

    m.def(
        "imread", &imread, py::arg("source"), py::arg("color") = false,
        "Reads an image file, BMP, PNG, JPEG, TIFF, WebP, GIF or PNM/PAM, known from its first\n"
        "bytes: source is a path (str or os.PathLike) or the bytes of a whole file (bytes,\n"
        "bytearray, memoryview). Returns its gray, (H, W) uint8, the BT.601 luma\n"
        "(299 R + 587 G + 114 B + 500) // 1000 of the colour the file shows (a JPEG's own luma),\n"
        "as histview and bmpequalize take it; with color=True, (H, W, 3) R G B, a gray file's\n"
        "level in the three channels. OSError when the file cannot be read: with the system's\n"
        "errno (FileNotFoundError, PermissionError, ...) when it cannot be opened, without one\n"
        "when the readers refuse its contents. The GIL is released while it decodes.");

    m.def("imwrite", &imwrite, py::arg("path"), py::arg("a"), py::kw_only(), py::arg("format") = "",
          "Writes a (an (H, W) or (H, W, 3) uint8 array) to path as an 8-bit gray or R G B file\n"
          "in the format of path's extension, in any case, or of format: bmp, png, pgm (gray\n"
          "only), ppm, jpg or jpeg (quality 90), webp (lossy, quality 90), tif or tiff\n"
          "(Deflate). The file appears whole or not at all: it is written to a new file of its\n"
          "folder, flushed, then renamed over path; an existing file keeps its permissions and is\n"
          "left as it was on any failure. OSError with errno when the file cannot be written;\n"
          "ValueError for a format that cannot hold the image. The GIL is released while it\n"
          "encodes; writes run one at a time.");

    m.def("_methods", &methodRows);
    m.def("_check_request", [](const std::string& method, py::dict params) {
        readRequest(findMethod(method), params);
    });
    m.def("_formats", [] {
        py::list names;
        for (const Writer& w : WRITERS) names.append(w.name);
        return names;
    });
    m.def("_table", &table, py::arg("method"), py::arg("counts"), py::arg("width"),
          py::arg("height"), py::arg("params"));
    m.def("_remap", &remap, py::arg("a"), py::arg("lut"), py::kw_only(),
          py::arg("out") = py::none());
    m.def("_clahe_grid", &claheGrid);
    m.def("_clahe_counts", &claheCounts);
    m.def("_clahe_tables", &claheTables);
    m.def("_clahe_apply", &claheApply);
    m.def("_equalize_file", &equalizeFile);
    m.def("_file_counts", &fileCounts);
}
