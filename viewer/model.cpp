// model.cpp: the viewer's picture, tables and enhanced images; see model.h.
#include "model.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "colour.h"
#include "io.h"
#include "methods.h"
#include "panel_fit.h"
#include "picture.h"
#include "replace.h"
#include "tables.h"
#include "write.h"

namespace viewer {

namespace {

// A file as the viewer reads it: with its colour, at 16 bits where it has more than 8 bits in use.
const Image::ReadOptions READ = {true, Image::Depth::AS_FILE, false};

// The histogram, cumulative histogram and statistics of a width x height gray image.
void tabulate(const unsigned char* gray, int width, int height, Tables& tables) {
    dip::getHistogram(gray, width, height, tables.histogram.data(), dip::LEVELS);
    // The cumulative histogram from the counts, as dip::getSumHistogram gives it, without a second
    // pass over the image.
    unsigned int sum = 0;
    for (int v = 0; v < dip::LEVELS; ++v) tables.cumulative[v] = sum += tables.histogram[v];
    tables.stats = plots::statsOf(tables.histogram.data());
}

// The cumulative histogram, the statistics and the levels in use of tables' 16-bit histogram.
void accumulate16(Tables& tables) {
    tables.cumulative16.resize(dip::LEVELS16);
    unsigned int sum = 0;
    for (int v = 0; v < dip::LEVELS16; ++v) tables.cumulative16[v] = sum += tables.histogram16[v];
    tables.stats = plots::statsOf(tables.histogram16.data(), dip::LEVELS16);
    tables.axis = plots::levelsInUse(tables.histogram16.data(), dip::LEVELS16);
}

// The 8-bit gray each level of a 16-bit gray image whose levels in use are range shows as in the
// original panel: the range spread over 0 .. 255, as image viewers open such files,
// round((v - first) * 255 / (last - first)) with halves up, the levels outside the range at its
// ends; an image of one level, which has no range to spread, by its top byte v >> 8.
std::vector<unsigned char> rangeShades(const plots::Axis& range) {
    std::vector<unsigned char> shades(dip::LEVELS16);
    const std::int64_t span = range.count - 1;
    for (int v = 0; v < dip::LEVELS16; ++v) {
        const std::int64_t d = std::clamp<std::int64_t>(v - range.first, 0, span);
        shades[v] = static_cast<unsigned char>(span == 0 ? v >> 8 : (d * 510 + span) / (2 * span));
    }
    return shades;
}

// The threads a long loop over an image's rows is shared among, the caller's one of them: the
// machine's, up to MAX_THREADS, since the loops are bound by memory beyond that.
constexpr int MAX_THREADS = 8;
int threadsFor(int rows, int minimumRows) {
    const int machine = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(std::min(machine, rows / std::max(1, minimumRows)), 1, MAX_THREADS);
}

// Runs work(band, first, end) for bands of the rows 0 .. rows - 1 on threads threads, the first
// band on the caller's, and returns once all have ended. Throws std::bad_alloc, once all have
// ended, when one of them did; a thread that cannot be had leaves its band to the caller's.
void inBands(int rows, int threads, const std::function<void(int, int, int)>& work) {
    std::atomic<bool> failed{false};
    auto band = [&](int i) {
        try {
            work(i, static_cast<int>(static_cast<std::int64_t>(rows) * i / threads),
                 static_cast<int>(static_cast<std::int64_t>(rows) * (i + 1) / threads));
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    std::vector<std::thread> others;
    std::vector<int> left;
    // Room first: a thread started is always joined.
    others.reserve(threads);
    left.reserve(threads);
    for (int i = 1; i < threads; ++i) {
        try {
            others.emplace_back(band, i);
        } catch (const std::system_error&) {
            left.push_back(i);
        }
    }
    band(0);
    for (int i : left) band(i);
    for (std::thread& t : others) t.join();
    if (failed) throw std::bad_alloc();
}

// Output rows a thread takes at least, so that short loops stay on one.
constexpr int MIN_BAND_ROWS = 16;

// The area-averaged reduction to shown of the size-sized image whose row y row(y, buffer) gives,
// buffer being a band's own row of size.width * channels bytes.
Pixels reducedTo(const std::function<const unsigned char*(int, unsigned char*)>& row,
                 panelfit::Size size, panelfit::Size shown, int channels) {
    Pixels out(static_cast<std::size_t>(shown.width) * shown.height * channels);
    const int threads = threadsFor(shown.height, MIN_BAND_ROWS);
    std::vector<Pixels> buffers;
    for (int i = 0; i < threads; ++i)
        buffers.emplace_back(static_cast<std::size_t>(size.width) * channels);
    inBands(shown.height, threads, [&](int band, int first, int end) {
        unsigned char* buffer = buffers[band].data();
        panelfit::reduceAreaRows([&](int y) { return row(y, buffer); }, size, out.data(), shown,
                                 channels, first, end);
    });
    return out;
}

// The area-averaged reduction of the full-size image full of channels bytes a pixel to shown.
Pixels reducedTo(const unsigned char* full, panelfit::Size size, panelfit::Size shown,
                 int channels) {
    const std::size_t stride = static_cast<std::size_t>(size.width) * channels;
    return reducedTo([&](int y, unsigned char*) { return full + y * stride; }, size, shown,
                     channels);
}

// The input's name without its folder and extension: "photos/cat.jpg" gives "cat". A name that
// starts with its only dot, like ".hidden", keeps it.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Writes a new file STEM.EXTENSION with writer, or STEM-2.EXTENSION, -3, ... when that name is
// taken; never replaces a file. The line says where it went, or why it failed (false).
bool createAs(const std::string& stem, const std::string& extension, const app::FileWriter& writer,
              std::string& line) {
    // Far more names than anyone saves; a folder that refuses them all gives up with a message.
    constexpr int MAX_TRIES = 10000;
    std::string error = "Every name up to " + stem + "-" + std::to_string(MAX_TRIES) + "." +
                        extension + " is taken.";
    for (int n = 1; n <= MAX_TRIES; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + "." + extension;
        const app::Created result = app::createFile(name, writer, error);
        if (result == app::Created::CREATED) {
            line = name;
            return true;
        }
        if (result == app::Created::FAILED) break;
    }
    line = error;
    return false;
}

}  // namespace

// A method being made in the background: what it is made from, which it shares, and what it
// makes.
struct Model::Job {
    std::shared_ptr<const Source> source;
    std::size_t method = 0;
    app::Settings settings;
    panelfit::Size shown;
    Enhanced made;
    bool ok = false;
};

namespace {

// Whether name ends as an image file's does, in any case.
bool namedAsImage(const std::string& name) {
    static const char* const EXTENSIONS[] = {".bmp",  ".png",  ".jpg", ".jpeg", ".tif",
                                             ".tiff", ".webp", ".gif", ".pnm",  ".pbm",
                                             ".pgm",  ".ppm",  ".pam"};
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot);
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::find(std::begin(EXTENSIONS), std::end(EXTENSIONS), extension) !=
           std::end(EXTENSIONS);
}

// The files of file's folder named as images, by name, with file among them; the paths as
// file's folder is given.
std::vector<std::string> imagesBeside(const std::string& file) {
    namespace fs = std::filesystem;
    const fs::path path(file);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::vector<std::string> names = {path.filename().string()};
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != names[0] && namedAsImage(name) && it->is_regular_file(error))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(path.has_parent_path() ? (folder / name).string() : name);
    return paths;
}

}  // namespace

// A file opened in the background: what it is asked from, and everything the model shows of it,
// made away from the model.
struct Model::Opening {
    std::string current;  // the file shown
    bool forward = true;
    panelfit::Size panel;
    std::size_t method = 0;
    std::vector<app::Settings> settings;  // by method, as asked; the grid's sides in gridSides
    std::vector<int> gridSides;

    std::string fileName;
    std::shared_ptr<Source> source;
    Tables tables;
    panelfit::Size shown;
    int block = 1;
    Pixels grayShown, rgbShown;
    Enhanced made;
    std::vector<std::string> lines;  // of the files passed over
    bool ok = false;
};

std::shared_ptr<Model::Source> Model::sourceOf(Image::Picture& picture) {
    auto source = std::make_shared<Source>();
    source->width = picture.width;
    source->height = picture.height;
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    if (picture.depth == 16) {
        source->gray16 = Samples(std::move(picture.gray16), pixels);
        source->rgb16 = Samples(std::move(picture.rgb16), 3 * pixels);
        source->histogram16.resize(dip::LEVELS16);
        dip::getHistogram16(source->gray16.data(), source->width, source->height, nullptr,
                            source->histogram16.data());
        source->shades = rangeShades(plots::levelsInUse(source->histogram16.data(), dip::LEVELS16));
        source->bits = picture.bits;
        source->levelShift = picture.levelShift;
        return source;
    }
    source->gray = Pixels(std::move(picture.gray), pixels);
    source->rgb = Pixels(std::move(picture.rgb), 3 * pixels);
    dip::getHistogram(source->gray.data(), source->width, source->height, source->histogram.data(),
                      dip::LEVELS);
    return source;
}

void Model::tabulateSource(const Source& source, Tables& tables) {
    tables = Tables();
    if (source.gray16.empty()) {
        tabulate(source.gray.data(), source.width, source.height, tables);
        return;
    }
    tables.histogram16 = source.histogram16;
    accumulate16(tables);
}

void Model::showOriginal(const Source& source, panelfit::Size shown, Pixels& gray, Pixels& rgb) {
    const panelfit::Size size = {source.width, source.height};
    if (!source.gray16.empty()) {
        // The 8-bit pictures the panels draw, made at any size.
        auto rows = [&](bool colour) {
            return [&source, colour](int y, unsigned char* row) {
                shownRow16(source, nullptr, colour, 0, y, source.width, row);
                return static_cast<const unsigned char*>(row);
            };
        };
        gray = reducedTo(rows(false), size, shown, 1);
        rgb = source.rgb16.empty() ? Pixels() : reducedTo(rows(true), size, shown, 3);
        return;
    }
    const bool reduce = !(shown == size);
    gray = reduce ? reducedTo(source.gray.data(), size, shown, 1) : Pixels();
    rgb = reduce && !source.rgb.empty() ? reducedTo(source.rgb.data(), size, shown, 3) : Pixels();
}

void Model::open(Opening& o) {
    const std::vector<std::string> files = imagesBeside(o.current);
    const std::size_t count = files.size();
    const std::size_t at =
        std::find(files.begin(), files.end(), o.current) - files.begin();  // always there
    for (std::size_t step = 1; step < count && !o.ok; ++step) {
        const std::string& name = files[(o.forward ? at + step : at + count - step) % count];
        std::string error;
        try {
            Image::Picture picture;
            if (!Image::readPicture(name.c_str(), picture, READ, {}, error)) {
                o.lines.push_back("[ERROR] " + name + ": " + error);
                continue;
            }
            std::shared_ptr<Source> source = sourceOf(picture);
            const panelfit::Size size = {source->width, source->height};
            tabulateSource(*source, o.tables);
            for (std::size_t m = 0; m < o.settings.size(); ++m) {
                if (!(cycledMethods()[m]->parameters & app::GRID)) continue;
                o.settings[m].tilesX = std::min(o.gridSides[m], size.width);
                o.settings[m].tilesY = std::min(o.gridSides[m], size.height);
            }
            o.shown = panelfit::fitImage(size, o.panel, &o.block);
            showOriginal(*source, o.shown, o.grayShown, o.rgbShown);
            if (!makeEnhanced(*source, *cycledMethods()[o.method], o.settings[o.method], o.shown,
                              o.made)) {
                throw std::bad_alloc();
            }
            o.source = std::move(source);
            o.fileName = name;
            o.ok = true;
        } catch (const std::bad_alloc&) {
            o.lines.push_back("[ERROR] " + name + ": Not enough memory for the image.");
        }
    }
    if (!o.ok && count < 2)
        o.lines.push_back("[ERROR] No other image file in the folder of " + o.current + ".");
}

void Model::openNext(bool forward, panelfit::Size panel) {
    if (!source_) return;
    auto o = std::make_shared<Opening>();
    o->current = fileName_;
    o->forward = forward;
    o->panel = panel;
    o->method = method_;
    o->settings = settings_;
    o->settings[method_] = shown_.settings;
    o->gridSides = gridSides_;
    methods_.post(
        std::string("Opening the ") + (forward ? "next" : "previous") + " image file ...",
        [o] { open(*o); }, [this, o] { endOpening(*o); });
}

void Model::endOpening(Opening& o) {
    for (std::string& line : o.lines) lines_.push_back(std::move(line));
    if (!o.ok) {
        if (!lines_.empty()) lastLine_ = lines_.back().substr(8);
        return;
    }
    // Whatever was made of the file before is of no use now.
    source_ = std::move(o.source);
    fileName_ = o.fileName;
    imageX_ = source_->width;
    imageY_ = source_->height;
    shownX_ = o.shown.width;
    shownY_ = o.shown.height;
    fittedBlock_ = o.block;
    grayShown_ = std::move(o.grayShown);
    rgbShown_ = std::move(o.rgbShown);
    grayLayers_.clear();
    rgbLayers_.clear();
    originalTables_ = o.tables;
    settings_ = o.settings;
    kept_.clear();
    kept_.resize(cycledMethods().size());
    asked_ = method_;
    making_ = NONE;
    region_ = Region();
    if (!hasColour()) channel_ = GRAY;
    // The plotted tables of the file before, which may be of another depth, go.
    plots_[0] = plots_[1] = Tables();
    swapShown(o.made);
    lastLine_ = "Opened " + fileName_ + ", " + std::to_string(imageX_) + " x " +
                std::to_string(imageY_) + ".";
    changed_ = fileChanged_ = true;
}

bool Model::fileChanged() {
    const bool changed = fileChanged_;
    fileChanged_ = false;
    return changed;
}

bool Model::load(const std::string& fileName, std::string& error) {
    clearSharedMem();
    try {
        Image::Picture picture;
        if (!Image::readPicture(fileName.c_str(), picture, READ, {}, error)) return false;
        std::shared_ptr<Source> source = sourceOf(picture);

        fileName_ = fileName;
        region_ = Region();
        plotted_ = false;
        plots_[0] = plots_[1] = Tables();
        channel_ = GRAY;
        imageX_ = shownX_ = source->width;
        imageY_ = shownY_ = source->height;
        method_ = asked_ = 0;
        tabulateSource(*source, originalTables_);
        settings_.clear();
        gridSides_.clear();
        for (const app::Method* m : cycledMethods()) {
            settings_.push_back(app::defaultsFor(*m, imageX_, imageY_));
            gridSides_.push_back(m->defaults.tilesX);
        }
        kept_.clear();
        kept_.resize(cycledMethods().size());
        source_ = std::move(source);
        // Drawn once showAt has made it to the shown size.
        Enhanced first;
        if (!computeEnhanced(*source_, method(), settings_[method_], first)) throw std::bad_alloc();
        swapShown(first);
        return true;
    } catch (const std::bad_alloc&) {
        clearSharedMem();
        error = "Not enough memory for the image.";
        return false;
    }
}

bool Model::showAt(int shownX, int shownY, std::string& error) {
    shownX_ = shownX;
    shownY_ = shownY;
    const panelfit::Size shown = {shownX_, shownY_};
    try {
        showOriginal(*source_, shown, grayShown_, rgbShown_);
        showEnhanced(*source_, shown, shown_);
        shown_.ready = true;
        return true;
    } catch (const std::bad_alloc&) {
        error = "Not enough memory for the image.";
        return false;
    }
}

void Model::clearSharedMem() {
    source_.reset();
    grayShown_ = Pixels();
    rgbShown_ = Pixels();
    grayLayers_.clear();
    rgbLayers_.clear();
    shown_ = Enhanced();
    originalTables_.map = nullptr;
    originalTables_.map16 = nullptr;
    for (Enhanced& e : kept_) e = Enhanced();
    making_ = NONE;
}

const unsigned char* Model::originalShown() const {
    if (sixteen()) return colourShown() ? rgbShown_.data() : grayShown_.data();
    if (colourShown()) return reduced() ? rgbShown_.data() : source_->rgb.data();
    return reduced() ? grayShown_.data() : source_->gray.data();
}

const unsigned char* Model::enhancedShown() const {
    if (colourShown()) return shown_.rgbShown.data();
    if (sixteen()) return shown_.shown.data();
    return reduced() ? shown_.shown.data() : shown_.full->data();
}

namespace {

// The reduction of the width x height image pixels of channels bytes a pixel by 2^n, made into
// layers[n] unless it is there; null when memory cannot be had.
// row(y, buffer) gives row y of the image, buffer being a band's own row of its bytes.
const unsigned char* reducedLayer(
    std::vector<Pixels>& layers, int n,
    const std::function<const unsigned char*(int, unsigned char*)>& row, panelfit::Size size,
    int channels) {
    if (layers.size() <= static_cast<std::size_t>(n)) layers.resize(n + 1);
    Pixels& layer = layers[n];
    if (layer.empty()) {
        const panelfit::Size reduced = panelfit::blocksSize(size, n);
        Pixels made(static_cast<std::size_t>(reduced.width) * reduced.height * channels);
        const int threads = threadsFor(reduced.height, MIN_BAND_ROWS);
        std::vector<Pixels> buffers;
        for (int i = 0; i < threads; ++i)
            buffers.emplace_back(static_cast<std::size_t>(size.width) * channels);
        inBands(reduced.height, threads, [&](int band, int first, int end) {
            unsigned char* buffer = buffers[band].data();
            panelfit::reduceBlocksRows([&](int y) { return row(y, buffer); }, size, made.data(), n,
                                       channels, first, end);
        });
        layer = std::move(made);
    }
    return layer.data();
}

const unsigned char* reducedLayer(std::vector<Pixels>& layers, int n, const unsigned char* pixels,
                                  panelfit::Size size, int channels) {
    const std::size_t stride = static_cast<std::size_t>(size.width) * channels;
    return reducedLayer(
        layers, n, [&](int y, unsigned char*) { return pixels + y * stride; }, size, channels);
}

}  // namespace

Layer Model::layer(bool original, int reduction) const {
    const bool colour = colourShown();
    const int channels = colour ? 3 : 1;
    if (reduction == FITTED)
        return {original ? originalShown() : enhancedShown(), shownX_, shownY_, channels};
    if (sixteen()) return layer16(original, reduction);
    const panelfit::Size size = {imageX_, imageY_};
    if (reduction == 0) {
        const unsigned char* full = original ? (colour ? source_->rgb.data() : source_->gray.data())
                                             : (colour ? nullptr : shown_.full->data());
        return {full, imageX_, imageY_, channels};
    }
    const panelfit::Size reduced = panelfit::blocksSize(size, reduction);
    Layer l = {nullptr, reduced.width, reduced.height, channels};
    try {
        if (original) {
            l.pixels = colour ? reducedLayer(rgbLayers_, reduction, source_->rgb.data(), size, 3)
                              : reducedLayer(grayLayers_, reduction, source_->gray.data(), size, 1);
        } else if (!colour) {
            l.pixels = reducedLayer(shown_.grayLayers, reduction, shown_.full->data(), size, 1);
        } else {
            // The enhanced colour made row by row as it is reduced, never whole.
            l.pixels = reducedLayer(
                shown_.rgbLayers, reduction,
                [&](int y, unsigned char* row) {
                    enhancedColour(0, y, imageX_, 1, row);
                    return static_cast<const unsigned char*>(row);
                },
                size, 3);
        }
    } catch (const std::bad_alloc&) {
        l.pixels = nullptr;
    }
    return l;
}

void Model::enhancedColour(int x, int y, int w, int h, unsigned char* out) const {
    for (int row = y; row < y + h; ++row) {
        const std::size_t at = static_cast<std::size_t>(row) * imageX_ + x;
        dip::keepChroma(source_->rgb.data() + 3 * at, source_->gray.data() + at,
                        shown_.full->data() + at, w, 1,
                        out + static_cast<std::size_t>(row - y) * w * 3);
    }
}

bool Model::computeEnhanced(const Source& source, const app::Method& m,
                            const app::Settings& settings, Enhanced& e) {
    if (!source.gray16.empty()) return computeEnhanced16(source, m, settings, e);
    auto full = std::make_shared<Pixels>(static_cast<std::size_t>(source.width) * source.height);
    if (!m.apply(source.gray.data(), source.width, source.height, settings, full->data()))
        return false;
    e.hasMap = m.table != nullptr;
    if (e.hasMap) m.table(source.histogram.data(), source.width, source.height, settings, e.map);
    tabulate(full->data(), source.width, source.height, e.tables);
    e.full = std::move(full);
    e.settings = settings;
    return true;
}

void Model::showEnhanced(const Source& source, panelfit::Size shown, Enhanced& e) {
    if (!source.gray16.empty()) return showEnhanced16(source, shown, e);
    const panelfit::Size size = {source.width, source.height};
    const bool reduce = !(shown == size);
    e.shown = reduce ? reducedTo(e.full->data(), size, shown, 1) : Pixels();
    if (source.rgb.empty()) return;
    const unsigned char* rgb = source.rgb.data();
    const unsigned char* gray = source.gray.data();
    const unsigned char* enhanced = e.full->data();
    if (!reduce) {
        Pixels colour(3 * e.full->size());
        dip::keepChroma(rgb, gray, enhanced, size.width, size.height, colour.data());
        e.rgbShown = std::move(colour);
        return;
    }
    // The enhanced colour made row by row as it is reduced, never whole.
    const std::size_t w = static_cast<std::size_t>(size.width);
    e.rgbShown = reducedTo(
        [&](int y, unsigned char* row) {
            dip::keepChroma(rgb + 3 * y * w, gray + y * w, enhanced + y * w, size.width, 1, row);
            return static_cast<const unsigned char*>(row);
        },
        size, shown, 3);
}

// Everything the enhanced panels show for method m, into e: all of it is allocated here. False
// when memory cannot be had, e then half made.
bool Model::makeEnhanced(const Source& source, const app::Method& m, const app::Settings& settings,
                         panelfit::Size shown, Enhanced& e) {
    try {
        if (!computeEnhanced(source, m, settings, e)) return false;
        showEnhanced(source, shown, e);
    } catch (const std::bad_alloc&) {
        return false;
    }
    e.ready = true;
    return true;
}

std::string Model::pixelReadout(int x, int y) const {
    const std::size_t at = static_cast<std::size_t>(y) * imageX_ + x;
    // The levels as the file and the method have them, at 8 or 16 bits; the file's colour and
    // the enhanced colour (as the panel shows it at 8 bits; at 16, as a save writes it).
    int gray = 0, enhanced = 0, rgb[3] = {}, out[3] = {};
    if (sixteen()) {
        const std::uint16_t* g = source_->gray16.data() + at;
        const std::uint16_t* e = shown_.full16->data() + at;
        gray = *g;
        enhanced = *e;
        if (hasColour()) {
            const std::uint16_t* c = source_->rgb16.data() + 3 * at;
            std::uint16_t kept[3];
            app::keepChroma16(c, g, e, 1, 1, kept);
            std::copy(c, c + 3, rgb);
            std::copy(kept, kept + 3, out);
        }
    } else {
        const unsigned char* g = source_->gray.data() + at;
        const unsigned char* e = shown_.full->data() + at;
        gray = *g;
        enhanced = *e;
        if (hasColour()) {
            const unsigned char* c = source_->rgb.data() + 3 * at;
            unsigned char kept[3];
            dip::keepChroma(c, g, e, 1, 1, kept);
            std::copy(c, c + 3, rgb);
            std::copy(kept, kept + 3, out);
        }
    }
    char line[160];
    const int n = std::snprintf(line, sizeof line, "(%d, %d) gray %d -> %d", x, y, gray, enhanced);
    if (hasColour()) {
        std::snprintf(line + n, sizeof line - n, ", RGB %d %d %d -> %d %d %d", rgb[0], rgb[1],
                      rgb[2], out[0], out[1], out[2]);
    }
    return line;
}

std::string Model::levelReadout(const Tables& tables, int level) const {
    const unsigned int below = tables.cumulative[level];
    const double share = 100.0 * below / static_cast<double>(tables.cumulative.back());
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%d: %u, cum %u (%.2f%%)", level,
                                tables.histogram[level], below, share);
    if (tables.map) std::snprintf(line + n, sizeof line - n, " -> %d", tables.map[level]);
    return line;
}

void Model::saveEnhanced() {
    // What the save needs, its own: the picture and the enhanced gray are shared, never changed.
    const std::shared_ptr<const Source> source = source_;
    const std::shared_ptr<const Pixels> full = shown_.full;
    const std::shared_ptr<const Samples> full16 = shown_.full16;
    const bool colour = colourShown();
    const std::string stem = baseName(fileName_) + "-equalized";
    auto line = std::make_shared<std::string>();
    auto saved = std::make_shared<bool>(false);
    saves_.post(
        "Saving ...",
        [=] {
            const std::string notSaved = "The enhanced image was not saved: ";
            Pixels pixels;
            Samples samples;
            try {
                if (colour && full16) {
                    samples = Samples(3 * full16->size());
                    app::keepChroma16(source->rgb16.data(), source->gray16.data(), full16->data(),
                                      source->width, source->height, samples.data());
                } else if (colour) {
                    pixels = Pixels(3 * full->size());
                    dip::keepChroma(source->rgb.data(), source->gray.data(), full->data(),
                                    source->width, source->height, pixels.data());
                }
            } catch (const std::bad_alloc&) {
                // The colour image at full size is made afresh here; the viewer goes on without it.
                *line = notSaved + "Not enough memory for the image.";
                return;
            }
            const int channels = colour ? 3 : 1;
            const app::FileWriter writer = [&](int fd, std::string& error) {
                // A 16-bit file's result stays at 16 bits, which PNG holds.
                if (full16)
                    return Image::writePng16(fd, source->width, source->height, channels,
                                             colour ? samples.data() : full16->data(),
                                             Image::WriteOptions(), error);
                return Image::writePng(fd, source->width, source->height, channels,
                                       colour ? pixels.data() : full->data(), error);
            };
            std::string where;
            *saved = createAs(stem, "png", writer, where);
            *line = *saved ? "Saved the enhanced image as " + where + "." : notSaved + where;
        },
        [this, line, saved] {
            lines_.push_back((*saved ? "" : "[ERROR] ") + *line);
            lastLine_ = *line;
        });
}

std::string Model::tablesText(char separator) const {
    const Tables& before = originalTables();
    const Tables& after = equalizedTables();
    // A row per level: 256, or at 16 bits 65536, as bmpequalize --csv writes them.
    const bool wide = before.sixteen();
    const int levels = wide ? dip::LEVELS16 : dip::LEVELS;
    const unsigned int* counts = wide ? before.histogram16.data() : before.histogram.data();
    const unsigned int* sums = wide ? before.cumulative16.data() : before.cumulative.data();
    const unsigned int* countsAfter = wide ? after.histogram16.data() : after.histogram.data();
    const unsigned int* sumsAfter = wide ? after.cumulative16.data() : after.cumulative.data();
    const bool mapped = wide ? before.map16 != nullptr : before.map != nullptr;
    const std::string s(1, separator);
    std::string text = "level" + s + "count" + s + "cumulative" + s + "output_level" + s +
                       "count_after" + s + "cumulative_after\n";
    for (int v = 0; v < levels; ++v) {
        const int becomes = !mapped ? 0 : wide ? before.map16[v] : before.map[v];
        text += std::to_string(v) + s + std::to_string(counts[v]) + s + std::to_string(sums[v]) +
                s + (mapped ? std::to_string(becomes) : "") + s + std::to_string(countsAfter[v]) +
                s + std::to_string(sumsAfter[v]) + "\n";
    }
    return text;
}

void Model::saveTables() {
    const std::string stem = baseName(fileName_) + "-histogram";
    auto text = std::make_shared<const std::string>(tablesText(','));
    auto line = std::make_shared<std::string>();
    auto saved = std::make_shared<bool>(false);
    saves_.post(
        "Writing the tables ...",
        [=] {
            const app::FileWriter writer = [&](int fd, std::string& error) {
                if (app::writeAll(fd, text->data(), text->size())) return true;
                error = std::string("Failed to write the CSV file: ") + std::strerror(errno) + ".";
                return false;
            };
            std::string where;
            *saved = createAs(stem, "csv", writer, where);
            *line = *saved ? "Wrote the tables as " + where + "."
                           : "The tables were not written: " + where;
        },
        [this, line, saved] {
            lines_.push_back((*saved ? "" : "[ERROR] ") + *line);
            lastLine_ = *line;
        });
}

void Model::note(const std::string& line) {
    lastLine_ = line;
}

std::string Model::activity() const {
    std::string text = methods_.status();
    const std::string saving = saves_.status();
    if (!saving.empty()) text += (text.empty() ? "" : " ") + saving;
    return text.empty() ? lastLine_ : text;
}

bool Model::busy() const {
    return methods_.busy() || saves_.busy();
}

bool Model::poll(std::vector<std::string>& lines) {
    methods_.poll();
    saves_.poll();
    for (std::string& line : lines_) lines.push_back(std::move(line));
    lines_.clear();
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

void Model::finish() {
    methods_.wait();
    saves_.wait();
}

void Model::finishSaves() {
    saves_.wait();
}

// The methods: the table's rows the viewer cycles through, their labels, the switch from one to
// the next, and their making in the background.

const std::vector<const app::Method*>& cycledMethods() {
    static const std::vector<const app::Method*> cycled = [] {
        std::vector<const app::Method*> rows;
        for (const app::Method& m : app::methods())
            if (m.reference != app::Reference::NEEDED) rows.push_back(&m);
        return rows;
    }();
    return cycled;
}

std::string Model::methodSuffix() const {
    const app::Method& m = method();
    if (&m == app::methods().begin()) return "";
    if (!m.parameters) return std::string(" (") + m.name + ")";
    return " (" + app::labelWith(m, settings()) + ")";
}

bool Model::sameSettings(const app::Settings& a, const app::Settings& b) {
    return a.tilesX == b.tilesX && a.tilesY == b.tilesY && a.clipLimit == b.clipLimit &&
           a.target == b.target;
}

void Model::swapShown(Enhanced& e) {
    std::swap(shown_, e);
    originalTables_.map = shown_.hasMap ? shown_.map : nullptr;
    originalTables_.map16 = shown_.hasMap && !shown_.map16.empty() ? shown_.map16.data() : nullptr;
    if (shown_.full || shown_.full16) replot();
}

namespace {

// The cumulative histogram and the statistics of tables' histogram.
void accumulate(Tables& tables) {
    unsigned int sum = 0;
    for (int v = 0; v < dip::LEVELS; ++v) tables.cumulative[v] = sum += tables.histogram[v];
    tables.stats = plots::statsOf(tables.histogram.data());
}

// Rows of a region a thread takes at least.
constexpr int MIN_REGION_ROWS = 64;

// Sums, into tables, the counts count(y, counts) adds for each row y of the region, the rows in
// bands on threads of their own.
void countRows(const Region& r, const std::function<void(int, Table&)>& count, Tables& tables) {
    const int threads = threadsFor(r.height, MIN_REGION_ROWS);
    std::vector<Table> bands(threads, Table{});
    inBands(r.height, threads, [&](int band, int first, int end) {
        for (int y = r.y + first; y < r.y + end; ++y) count(y, bands[band]);
    });
    tables.histogram.fill(0);
    for (const Table& band : bands)
        for (int v = 0; v < dip::LEVELS; ++v) tables.histogram[v] += band[v];
    accumulate(tables);
}

// The tables of the region of the gray image pixels, imageX pixels a row.
void regionTables(const unsigned char* pixels, int imageX, const Region& r, Tables& tables) {
    countRows(
        r,
        [&](int y, Table& counts) {
            Table row;
            dip::getHistogram(pixels + static_cast<std::size_t>(y) * imageX + r.x, r.width, 1,
                              row.data(), dip::LEVELS);
            for (int v = 0; v < dip::LEVELS; ++v) counts[v] += row[v];
        },
        tables);
}

// Adds to counts the levels of channel (0 R, 1 G, 2 B) of row y of the region of a colour image
// imageX pixels wide: of rgb itself, or, with gray and enhanced, of the enhanced colour, each
// channel c + Y' - Y within 0 .. top (dip::keepChroma, app::keepChroma16).
template <typename Sample, typename Counts>
void countChannelRow(const Sample* rgb, const Sample* gray, const Sample* enhanced, int imageX,
                     const Region& r, int channel, int y, int top, Counts& counts) {
    const std::size_t first = static_cast<std::size_t>(y) * imageX + r.x;
    for (std::size_t i = first; i < first + static_cast<std::size_t>(r.width); ++i) {
        const int c = rgb[3 * i + channel];
        ++counts[enhanced ? std::clamp(c + enhanced[i] - gray[i], 0, top) : c];
    }
}

// The tables of channel (0 R, 1 G, 2 B) over the region of a colour image: of rgb itself, or, with
// gray and enhanced, of the enhanced colour, each channel c + Y' - Y within 0 .. 255
// (dip::keepChroma).
void channelTables(const unsigned char* rgb, const unsigned char* gray,
                   const unsigned char* enhanced, int imageX, const Region& r, int channel,
                   Tables& tables) {
    countRows(
        r,
        [&](int y, Table& counts) {
            countChannelRow(rgb, gray, enhanced, imageX, r, channel, y, 255, counts);
        },
        tables);
}

}  // namespace

void Model::setRegion(const Region& region) {
    const int x = std::max(0, region.x), y = std::max(0, region.y);
    const int right = std::min(imageX_, region.x + region.width);
    const int bottom = std::min(imageY_, region.y + region.height);
    region_ = right > x && bottom > y ? Region{x, y, right - x, bottom - y} : Region();
    replot();
}

void Model::replot() {
    plotted_ = hasRegion() || channel_ != GRAY;
    if (!plotted_) return;
    if (sixteen()) return replot16();
    const Region all = hasRegion() ? region_ : Region{0, 0, imageX_, imageY_};
    const unsigned char* gray = source_->gray.data();
    if (channel_ == GRAY) {
        regionTables(gray, imageX_, all, plots_[0]);
        regionTables(shown_.full->data(), imageX_, all, plots_[1]);
        // A method of one table maps the gray levels alone.
        plots_[0].map = originalTables_.map;
        return;
    }
    const unsigned char* rgb = source_->rgb.data();
    channelTables(rgb, gray, nullptr, imageX_, all, channel_ - 1, plots_[0]);
    channelTables(rgb, gray, shown_.full->data(), imageX_, all, channel_ - 1, plots_[1]);
    plots_[0].map = nullptr;
}

void Model::nextChannel() {
    if (!hasColour()) return;
    channel_ = (channel_ + 1) % CHANNELS;
    replot();
}

void Model::nextMethod() {
    if (!source_) return;
    asked_ = (asked_ + 1) % cycledMethods().size();
    advance();
}

bool Model::step(Step step) {
    if (!source_) return false;
    const app::Method& m = method();
    app::Settings s = settings_[method_];
    if (step == CLIP_DOWN || step == CLIP_UP) {
        constexpr double CLIP_MIN = 1.0 / 16, CLIP_MAX = 64;
        const double clip = step == CLIP_UP ? s.clipLimit * 2 : s.clipLimit / 2;
        if (!(m.parameters & app::CLIP) || clip < CLIP_MIN || clip > CLIP_MAX) return false;
        s.clipLimit = clip;
    } else {
        if (!(m.parameters & app::GRID)) return false;
        // The grid's side, as asked: the image's pixels may give fewer tiles.
        static const int SIDES[] = {4, 8, 16, 32};
        int& side = gridSides_[method_];
        const int* at = std::find(std::begin(SIDES), std::end(SIDES), side);
        if (at == std::end(SIDES) || (step == GRID_DOWN && at == std::begin(SIDES)) ||
            (step == GRID_UP && at + 1 == std::end(SIDES)))
            return false;
        side = step == GRID_UP ? at[1] : at[-1];
        s.tilesX = std::min(side, imageX_);
        s.tilesY = std::min(side, imageY_);
    }
    settings_[method_] = s;
    asked_ = method_;
    advance();
    return true;
}

void Model::advance() {
    if (asked_ == method_ && sameSettings(shown_.settings, settings_[method_])) return;
    Enhanced& coming = kept_[asked_];
    if (coming.ready && sameSettings(coming.settings, settings_[asked_])) {
        // Swaps only: the switch cannot fail half way.
        Enhanced& going = kept_[method_];
        swapShown(going);
        swapShown(coming);
        method_ = asked_;
        changed_ = true;
        return;
    }
    if (making_ == NONE) startJob(asked_);
}

void Model::startJob(std::size_t method) {
    auto job = std::make_shared<Job>();
    job->source = source_;
    job->method = method;
    job->settings = settings_[method];
    job->shown = {shownX_, shownY_};
    making_ = method;
    const app::Method& m = *cycledMethods()[method];
    methods_.post(
        "Computing " + app::labelWith(m, job->settings) + " ...",
        [job] {
            job->ok = makeEnhanced(*job->source, *cycledMethods()[job->method], job->settings,
                                   job->shown, job->made);
        },
        [this, job] { endJob(*job); });
}

void Model::endJob(Job& job) {
    making_ = NONE;
    // Made from a picture no longer shown, or with settings changed since: of no use.
    if (job.source != source_) return;
    if (!job.ok) {
        const std::string line = std::string("Not enough memory for ") +
                                 cycledMethods()[job.method]->label +
                                 "; the enhanced image stays as it was.";
        lines_.push_back("[ERROR] " + line);
        lastLine_ = line;
        asked_ = method_;
        settings_[method_] = shown_.settings;
        return;
    }
    if (sameSettings(job.settings, settings_[job.method])) {
        if (job.method != method_) {
            kept_[job.method] = std::move(job.made);
        } else {
            // The shown method with new settings: shown at once, the old images dropped.
            swapShown(job.made);
            changed_ = true;
        }
    }
    advance();
}

// 16-bit pictures: their 8-bit pictures for the panels, the methods at 16 bits, the readouts and
// the plots of their levels.

std::string Model::originalSuffix() const {
    if (!sixteen()) return "";
    // The whole image's range, as its shades spread it, whatever the plots are of.
    const plots::Axis& range = originalTables_.axis;
    if (range.count == 1) return " (16-bit, level " + std::to_string(range.first) + ")";
    return " (16-bit, " + std::to_string(range.first) + ".." +
           std::to_string(range.first + range.count - 1) + " as 0..255)";
}

int Model::levelShade(bool original, int level) const {
    if (!sixteen()) return level;
    return original && channel_ == GRAY ? source_->shades[level] : level >> 8;
}

bool Model::madeAsDrawn(bool original) const {
    return sixteen() ? reduced() : !original && colourShown();
}

void Model::drawnPart(bool original, int x, int y, int w, int h, unsigned char* out) const {
    if (!sixteen()) return enhancedColour(x, y, w, h, out);
    const bool colour = colourShown();
    const std::uint16_t* enhanced = original ? nullptr : shown_.full16->data();
    const std::size_t stride = static_cast<std::size_t>(w) * (colour ? 3 : 1);
    for (int row = 0; row < h; ++row)
        shownRow16(*source_, enhanced, colour, x, y + row, w, out + row * stride);
}

// The enhanced images, whatever the method, span 0 .. 65535 (equalization's top level is 65535),
// and show by their top byte, v >> 8: each 8-bit level then stands for 256 16-bit ones, so that a
// flat 16-bit histogram shows as a flat 8-bit one (rounding v / 257 would give the end levels half
// as many), and an 8-bit level is what a 16-bit level keeps when written at 8 bits. The file's
// colour shows the same way; its gray by the shades of its range.
void Model::shownRow16(const Source& source, const std::uint16_t* enhanced, bool colour, int x,
                       int y, int w, unsigned char* out) {
    const std::size_t at = static_cast<std::size_t>(y) * source.width + x;
    const std::uint16_t* gray = source.gray16.data() + at;
    if (!colour) {
        for (int i = 0; i < w; ++i)
            out[i] = enhanced ? static_cast<unsigned char>(enhanced[at + i] >> 8)
                              : source.shades[gray[i]];
        return;
    }
    const std::uint16_t* rgb = source.rgb16.data() + 3 * at;
    for (int i = 0; i < w; ++i) {
        // The enhanced colour keeps the chroma at 16 bits, as app::keepChroma16 does.
        const int shift = enhanced ? enhanced[at + i] - gray[i] : 0;
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] =
                static_cast<unsigned char>(std::clamp(rgb[3 * i + c] + shift, 0, 65535) >> 8);
    }
}

void Model::tabulate16(const std::uint16_t* gray, int width, int height, Tables& tables) {
    tables.histogram16.resize(dip::LEVELS16);
    dip::getHistogram16(gray, width, height, nullptr, tables.histogram16.data());
    accumulate16(tables);
}

bool Model::computeEnhanced16(const Source& source, const app::Method& m,
                              const app::Settings& settings, Enhanced& e) {
    const int w = source.width, h = source.height;
    auto full = std::make_shared<Samples>(static_cast<std::size_t>(w) * h);
    // CLAHE bins the levels in use, which the file says.
    app::Settings s = settings;
    s.bits = source.bits;
    s.levelShift = source.levelShift;
    if (!m.apply16(source.gray16.data(), w, h, s, full->data())) return false;
    e.hasMap = m.table16 != nullptr;
    if (e.hasMap) {
        e.map16.resize(dip::LEVELS16);
        m.table16(source.histogram16.data(), s, e.map16.data());
    }
    tabulate16(full->data(), w, h, e.tables);
    e.full16 = std::move(full);
    e.settings = settings;
    return true;
}

void Model::showEnhanced16(const Source& source, panelfit::Size shown, Enhanced& e) {
    const panelfit::Size size = {source.width, source.height};
    const std::uint16_t* enhanced = e.full16->data();
    auto rows = [&](bool colour) {
        return [&source, enhanced, colour](int y, unsigned char* row) {
            shownRow16(source, enhanced, colour, 0, y, source.width, row);
            return static_cast<const unsigned char*>(row);
        };
    };
    e.shown = reducedTo(rows(false), size, shown, 1);
    e.rgbShown = source.rgb16.empty() ? Pixels() : reducedTo(rows(true), size, shown, 3);
}

Layer Model::layer16(bool original, int reduction) const {
    const bool colour = colourShown();
    const int channels = colour ? 3 : 1;
    // At the image's size the shown picture is the image's own; reduced, drawnPart makes it.
    if (reduction == 0)
        return reduced() ? Layer{nullptr, imageX_, imageY_, channels} : layer(original, FITTED);
    const panelfit::Size size = {imageX_, imageY_};
    const panelfit::Size reduced = panelfit::blocksSize(size, reduction);
    Layer l = {nullptr, reduced.width, reduced.height, channels};
    std::vector<Pixels>& layers = original ? (colour ? rgbLayers_ : grayLayers_)
                                           : (colour ? shown_.rgbLayers : shown_.grayLayers);
    const std::uint16_t* enhanced = original ? nullptr : shown_.full16->data();
    try {
        l.pixels = reducedLayer(
            layers, reduction,
            [&](int y, unsigned char* row) {
                shownRow16(*source_, enhanced, colour, 0, y, imageX_, row);
                return static_cast<const unsigned char*>(row);
            },
            size, channels);
    } catch (const std::bad_alloc&) {
        l.pixels = nullptr;
    }
    return l;
}

namespace {

// "first..last", or "first" alone when they are equal.
std::string levelsText(int first, int last) {
    return std::to_string(first) + (last == first ? "" : ".." + std::to_string(last));
}

// Sums, into tables' 16-bit histogram, the counts count(y, counts) adds for each row y of the
// region, the rows in bands on threads of their own, and accumulates it.
void countRows16(const Region& r, const std::function<void(int, unsigned int*)>& count,
                 Tables& tables) {
    const int threads = threadsFor(r.height, MIN_REGION_ROWS);
    std::vector<std::vector<unsigned int>> bands(threads);
    inBands(r.height, threads, [&](int band, int first, int end) {
        bands[band].assign(dip::LEVELS16, 0);
        for (int y = r.y + first; y < r.y + end; ++y) count(y, bands[band].data());
    });
    tables.histogram16.assign(dip::LEVELS16, 0);
    for (const std::vector<unsigned int>& band : bands)
        for (int v = 0; v < dip::LEVELS16; ++v) tables.histogram16[v] += band[v];
    accumulate16(tables);
}

// The tables of the region of a 16-bit gray image pixels, imageX pixels a row.
void regionTables16(const std::uint16_t* pixels, int imageX, const Region& r, Tables& tables) {
    countRows16(
        r,
        [&](int y, unsigned int* counts) {
            const std::uint16_t* row = pixels + static_cast<std::size_t>(y) * imageX + r.x;
            for (int i = 0; i < r.width; ++i) ++counts[row[i]];
        },
        tables);
}

// The tables of channel (0 R, 1 G, 2 B) over the region of a 16-bit colour image: of rgb itself,
// or, with gray and enhanced, of the enhanced colour, each channel c + Y' - Y within 0 .. 65535
// (app::keepChroma16).
void channelTables16(const std::uint16_t* rgb, const std::uint16_t* gray,
                     const std::uint16_t* enhanced, int imageX, const Region& r, int channel,
                     Tables& tables) {
    countRows16(
        r,
        [&](int y, unsigned int* counts) {
            countChannelRow(rgb, gray, enhanced, imageX, r, channel, y, 65535, counts);
        },
        tables);
}

}  // namespace

std::string Model::groupReadout(const Tables& tables, int first, int end) const {
    unsigned int count = 0;
    for (int v = first; v < end; ++v) count += tables.histogram16[v];
    const unsigned int below = tables.cumulative16[end - 1];
    const double share = 100.0 * below / static_cast<double>(tables.cumulative16.back());
    char line[160];
    std::snprintf(line, sizeof line, ": %u, cum %u (%.2f%%)", count, below, share);
    std::string text = levelsText(first, end - 1) + line;
    if (tables.map16) text += " -> " + levelsText(tables.map16[first], tables.map16[end - 1]);
    return text;
}

void Model::replot16() {
    const Region all = hasRegion() ? region_ : Region{0, 0, imageX_, imageY_};
    const std::uint16_t* gray = source_->gray16.data();
    const std::uint16_t* enhanced = shown_.full16->data();
    if (channel_ == GRAY) {
        regionTables16(gray, imageX_, all, plots_[0]);
        regionTables16(enhanced, imageX_, all, plots_[1]);
        plots_[0].map16 = originalTables_.map16;
        return;
    }
    const std::uint16_t* rgb = source_->rgb16.data();
    channelTables16(rgb, gray, nullptr, imageX_, all, channel_ - 1, plots_[0]);
    channelTables16(rgb, gray, enhanced, imageX_, all, channel_ - 1, plots_[1]);
    plots_[0].map16 = nullptr;
}

}  // namespace viewer
