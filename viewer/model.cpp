// model.cpp: the viewer's picture, tables and enhanced images; see model.h.
#include "model.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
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

// The cumulative histogram and the statistics of tables' histogram: the cumulative one from the
// counts, as dip::getSumHistogram gives it, without a second pass over the image.
void accumulate(Tables& tables) {
    unsigned int sum = 0;
    for (int v = 0; v < dip::LEVELS; ++v) tables.cumulative[v] = sum += tables.histogram[v];
    tables.stats = plots::statsOf(tables.histogram.data());
}

// The histogram, cumulative histogram and statistics of a width x height gray image.
void tabulate(const unsigned char* gray, int width, int height, Tables& tables) {
    dip::getHistogram(gray, width, height, tables.histogram.data(), dip::LEVELS);
    accumulate(tables);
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

// Runs work(first, end) over ranges of the units 0 .. units - 1, each of at least grain units
// where there are enough, on dip's threads: oneTBB's, as many as dip::threadCount() allows up to
// MAX_THREADS (the loops are bound by memory beyond that), the caller's among them. Returns once
// every range is done; one range on the caller's thread when a second would not repay its start.
// An exception of work (std::bad_alloc) is thrown here once the others have ended.
constexpr int MAX_THREADS = 8;
void inParallel(int units, int grain, const std::function<void(int, int)>& work) {
    const int threads = std::min({dip::threadCount(), MAX_THREADS, units / std::max(1, grain)});
    if (threads <= 1) {
        work(0, units);
        return;
    }
    // An arena of the loop's own, as dip's calls have: its concurrency is the thread count.
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, units, grain),
                          [&](const tbb::blocked_range<int>& r) { work(r.begin(), r.end()); });
    });
}

// Output rows a range of a reduction takes at least, so that short loops stay on one thread.
constexpr int MIN_BAND_ROWS = 16;

// The area-averaged reduction to shown of the size-sized image whose row y row(y, buffer) gives,
// buffer being a range's own row of size.width * channels bytes.
Pixels reducedTo(const std::function<const unsigned char*(int, unsigned char*)>& row,
                 panelfit::Size size, panelfit::Size shown, int channels) {
    Pixels out(static_cast<std::size_t>(shown.width) * shown.height * channels);
    inParallel(shown.height, MIN_BAND_ROWS, [&](int first, int end) {
        Pixels buffer(static_cast<std::size_t>(size.width) * channels);
        panelfit::reduceAreaRows([&](int y) { return row(y, buffer.data()); }, size, out.data(),
                                 shown, channels, first, end);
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
    bool colour = true;  // the colour picture shown, else the gray one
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
    bool colour = true;  // the colour picture shown, else the gray one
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
        tables.histogram = source.histogram;
        accumulate(tables);
        return;
    }
    tables.histogram16 = source.histogram16;
    accumulate16(tables);
}

void Model::showOriginal(const Source& source, panelfit::Size shown, bool colour, Pixels& gray,
                         Pixels& rgb) {
    const panelfit::Size size = {source.width, source.height};
    const bool sixteen = !source.gray16.empty();
    // At 16 bits the panels draw 8-bit pictures made at any size.
    if (!sixteen && shown == size) return;
    colour = colour && (sixteen ? !source.rgb16.empty() : !source.rgb.empty());
    Pixels& picture = colour ? rgb : gray;
    if (!picture.empty()) return;
    const int channels = colour ? 3 : 1;
    if (!sixteen) {
        picture = reducedTo(colour ? source.rgb.data() : source.gray.data(), size, shown, channels);
        return;
    }
    picture = reducedTo(
        [&](int y, unsigned char* row) {
            shownRow16(source, nullptr, colour, 0, y, source.width, row);
            return static_cast<const unsigned char*>(row);
        },
        size, shown, channels);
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
            // The picture shown, colour or gray; the other is made when it is drawn.
            showOriginal(*source, o.shown, o.colour, o.grayShown, o.rgbShown);
            if (!makeEnhanced(*source, *cycledMethods()[o.method], o.settings[o.method], o.shown,
                              o.colour, o.made)) {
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
    o->colour = showColour_;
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
    // Made again at the new size, the picture shown first; the other as it is drawn.
    grayShown_ = Pixels();
    rgbShown_ = Pixels();
    shown_.shown = Pixels();
    shown_.rgbShown = Pixels();
    shown_.ready = true;
    if (!originalShown() || !enhancedShown()) {
        error = "Not enough memory for the image.";
        return false;
    }
    return true;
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
    if (!sixteen() && !reduced()) return colourShown() ? source_->rgb.data() : source_->gray.data();
    try {
        showOriginal(*source_, {shownX_, shownY_}, colourShown(), grayShown_, rgbShown_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return colourShown() ? rgbShown_.data() : grayShown_.data();
}

const unsigned char* Model::enhancedShown() const {
    try {
        showEnhanced(*source_, {shownX_, shownY_}, showColour_, shown_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (colourShown()) return shown_.rgbShown.data();
    if (sixteen()) return shown_.shown.data();
    return reduced() ? shown_.shown.data() : shown_.full->data();
}

namespace {

// Rows of a tile asked for ahead of their use, about a DRAM latency's worth of work.
constexpr int AHEAD = 2;

// A zoom's reduction is made in tiles of TILE x TILE of its pixels, each made whole the first
// time any of it is drawn: a panel shows a few dozen, and a tile's work (some 4^n * 4096 image
// pixels) far outweighs a thread's start.
constexpr int TILE = 64;

}  // namespace

const unsigned char* Model::madeFor(Reduction& reduction, int n, panelfit::Part part,
                                    const RowPart& row, panelfit::Size size, int channels) {
    const panelfit::Size reduced = panelfit::blocksSize(size, n);
    const int tilesX = (reduced.width + TILE - 1) / TILE;
    const int tilesY = (reduced.height + TILE - 1) / TILE;
    if (reduction.pixels.empty()) {
        Pixels pixels(static_cast<std::size_t>(reduced.width) * reduced.height * channels);
        reduction.made.assign(static_cast<std::size_t>(tilesX) * tilesY, 0);
        reduction.pixels = std::move(pixels);
    }
    std::vector<int> missing;
    const int tx1 = std::min(tilesX, (std::min(part.x1, reduced.width) + TILE - 1) / TILE);
    const int ty1 = std::min(tilesY, (std::min(part.y1, reduced.height) + TILE - 1) / TILE);
    for (int ty = std::max(0, part.y0) / TILE; ty < ty1; ++ty)
        for (int tx = std::max(0, part.x0) / TILE; tx < tx1; ++tx)
            if (!reduction.made[static_cast<std::size_t>(ty) * tilesX + tx])
                missing.push_back(ty * tilesX + tx);
    inParallel(static_cast<int>(missing.size()), 1, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const int tx = missing[i] % tilesX, ty = missing[i] / tilesX;
            const panelfit::Part tile = {tx * TILE, ty * TILE,
                                         std::min(reduced.width, (tx + 1) * TILE),
                                         std::min(reduced.height, (ty + 1) * TILE)};
            // The image's columns under the tile.
            const int x0 = tile.x0 << n;
            const int x1 = static_cast<int>(
                std::min<std::int64_t>(size.width, static_cast<std::int64_t>(tile.x1) << n));
            Pixels buffer(static_cast<std::size_t>(x1 - x0) * channels);
            panelfit::reduceBlocksPart([&](int y) { return row(y, x0, x1, buffer.data()); }, size,
                                       reduction.pixels.data(), n, channels, tile);
            reduction.made[missing[i]] = 1;
        }
    });
    return reduction.pixels.data();
}

Layer Model::layer(bool original, int reduction, panelfit::Part part) const {
    // Asks the processor for columns x0 .. x1 - 1 of row y of image (channels bytes a pixel) ahead
    // of their use, when the image has that row: a tile reads its rows a whole image row apart, a
    // few cache lines each, where the processor's own prefetch, which keeps within a page, does
    // not foresee them (a quarter of the time of the first zoom into a colour reduction).
    const auto ahead = [&](const unsigned char* image, int y, int x0, int x1, int channels) {
        if (y >= imageY_) return;
        const unsigned char* p = image + (static_cast<std::size_t>(y) * imageX_ + x0) * channels;
        const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * channels;
        for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(p + k);
    };
    const bool colour = colourShown();
    const int channels = colour ? 3 : 1;
    if (reduction == FITTED)
        return {original ? originalShown() : enhancedShown(), shownX_, shownY_, channels};
    if (sixteen()) return layer16(original, reduction, part);
    const panelfit::Size size = {imageX_, imageY_};
    if (reduction == 0) {
        const unsigned char* full = original ? (colour ? source_->rgb.data() : source_->gray.data())
                                             : (colour ? nullptr : shown_.full->data());
        return {full, imageX_, imageY_, channels};
    }
    const panelfit::Size reduced = panelfit::blocksSize(size, reduction);
    Layer l = {nullptr, reduced.width, reduced.height, channels};
    std::vector<Reduction>& layers = original ? (colour ? rgbLayers_ : grayLayers_)
                                              : (colour ? shown_.rgbLayers : shown_.grayLayers);
    const std::size_t stride = static_cast<std::size_t>(imageX_);
    try {
        if (layers.size() <= static_cast<std::size_t>(reduction)) layers.resize(reduction + 1);
        Reduction& r = layers[reduction];
        if (original || !colour) {
            const unsigned char* pixels =
                original ? (colour ? source_->rgb.data() : source_->gray.data())
                         : shown_.full->data();
            l.pixels = madeFor(
                r, reduction, part,
                [&](int y, int x0, int x1, unsigned char*) {
                    ahead(pixels, y + AHEAD, x0, x1, channels);
                    return pixels + (y * stride + x0) * channels;
                },
                size, channels);
        } else {
            // The enhanced colour made row by row as it is reduced, never whole.
            l.pixels = madeFor(
                r, reduction, part,
                [&](int y, int x0, int x1, unsigned char* buffer) {
                    ahead(source_->rgb.data(), y + AHEAD, x0, x1, 3);
                    ahead(source_->gray.data(), y + AHEAD, x0, x1, 1);
                    ahead(shown_.full->data(), y + AHEAD, x0, x1, 1);
                    enhancedColour(x0, y, x1 - x0, 1, buffer);
                    return static_cast<const unsigned char*>(buffer);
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

void Model::showEnhanced(const Source& source, panelfit::Size shown, bool colour,
                         const Enhanced& e) {
    if (!source.gray16.empty()) return showEnhanced16(source, shown, colour, e);
    const panelfit::Size size = {source.width, source.height};
    const bool reduce = !(shown == size);
    if (!colour || source.rgb.empty()) {
        if (reduce && e.shown.empty()) e.shown = reducedTo(e.full->data(), size, shown, 1);
        return;
    }
    if (!e.rgbShown.empty()) return;
    const unsigned char* rgb = source.rgb.data();
    const unsigned char* gray = source.gray.data();
    const unsigned char* enhanced = e.full->data();
    if (!reduce) {
        Pixels colourPixels(3 * e.full->size());
        dip::keepChroma(rgb, gray, enhanced, size.width, size.height, colourPixels.data());
        e.rgbShown = std::move(colourPixels);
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
                         panelfit::Size shown, bool colour, Enhanced& e) {
    try {
        if (!computeEnhanced(source, m, settings, e)) return false;
        showEnhanced(source, shown, colour, e);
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

// The pixels of a region's rows gathered into one run before dip counts them: a run of this many
// counts as fast as a whole image, three times as fast as rows of a few thousand one by one, and
// stays on the calling thread (dip's own threads start at four times as many).
constexpr int GATHER = 128 << 10;

// Adds to counts the levels of the rectangle r of the gray image pixels, imageX pixels a row: as
// one run where its rows are whole, else in bands of rows on dip's threads, each band's rows
// gathered into runs of about GATHER pixels (counted row by row where a run's room cannot be had).
void addCounts(const unsigned char* pixels, int imageX, const Region& r, Table& counts) {
    if (r.width <= 0 || r.height <= 0) return;
    Table part;
    if (r.width == imageX) {
        dip::getHistogram(pixels + static_cast<std::size_t>(r.y) * imageX, r.width, r.height,
                          part.data(), dip::LEVELS);
        for (int v = 0; v < dip::LEVELS; ++v) counts[v] += part[v];
        return;
    }
    const int rowsPerRun = std::max(1, GATHER / r.width);
    std::mutex adding;
    inParallel(r.height, rowsPerRun, [&](int first, int end) {
        Table band{}, run;
        std::vector<unsigned char> buffer;
        if (rowsPerRun > 1) {
            try {
                buffer.resize(static_cast<std::size_t>(std::min(end - first, rowsPerRun)) *
                              r.width);
            } catch (const std::bad_alloc&) {
                buffer.clear();
            }
        }
        const int rows = buffer.empty() ? 1 : std::min(end - first, rowsPerRun);
        for (int y = first; y < end; y += rows) {
            const int n = std::min(rows, end - y);
            const unsigned char* start = pixels + static_cast<std::size_t>(r.y + y) * imageX + r.x;
            if (buffer.empty()) {
                dip::getHistogram(start, r.width, 1, run.data(), dip::LEVELS);
            } else {
                for (int i = 0; i < n; ++i)
                    std::memcpy(buffer.data() + static_cast<std::size_t>(i) * r.width,
                                start + static_cast<std::size_t>(i) * imageX, r.width);
                dip::getHistogram(buffer.data(), r.width, n, run.data(), dip::LEVELS);
            }
            for (int v = 0; v < dip::LEVELS; ++v) band[v] += run[v];
        }
        const std::lock_guard<std::mutex> hold(adding);
        for (int v = 0; v < dip::LEVELS; ++v) counts[v] += band[v];
    });
}

// The counts of the region r of the imageX x imageY gray image pixels whose whole image counts
// whole: the pixels outside r counted, and taken from whole, where they are fewer than those in.
void regionCounts(const unsigned char* pixels, int imageX, int imageY, const Table& whole,
                  const Region& r, Table& counts) {
    counts.fill(0);
    const std::int64_t in = static_cast<std::int64_t>(r.width) * r.height;
    if (in <= static_cast<std::int64_t>(imageX) * imageY - in) {
        addCounts(pixels, imageX, r, counts);
        return;
    }
    Table outside{};
    const int bottom = r.y + r.height, right = r.x + r.width;
    addCounts(pixels, imageX, {0, 0, imageX, r.y}, outside);
    addCounts(pixels, imageX, {0, bottom, imageX, imageY - bottom}, outside);
    addCounts(pixels, imageX, {0, r.y, r.x, r.height}, outside);
    addCounts(pixels, imageX, {right, r.y, imageX - right, r.height}, outside);
    for (int v = 0; v < dip::LEVELS; ++v) counts[v] = whole[v] - outside[v];
}

// Rows of a region a range of the channel's count takes at least.
constexpr int MIN_REGION_ROWS = 64;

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
// (dip::keepChroma); the rows in bands on dip's threads.
void channelTables(const unsigned char* rgb, const unsigned char* gray,
                   const unsigned char* enhanced, int imageX, const Region& r, int channel,
                   Tables& tables) {
    tables.histogram.fill(0);
    std::mutex adding;
    inParallel(r.height, MIN_REGION_ROWS, [&](int firstRow, int endRow) {
        Table band{};
        for (int y = r.y + firstRow; y < r.y + endRow; ++y)
            countChannelRow(rgb, gray, enhanced, imageX, r, channel, y, 255, band);
        const std::lock_guard<std::mutex> hold(adding);
        for (int v = 0; v < dip::LEVELS; ++v) tables.histogram[v] += band[v];
    });
    accumulate(tables);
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
        regionCounts(gray, imageX_, imageY_, originalTables_.histogram, all, plots_[0].histogram);
        regionCounts(shown_.full->data(), imageX_, imageY_, shown_.tables.histogram, all,
                     plots_[1].histogram);
        accumulate(plots_[0]);
        accumulate(plots_[1]);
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
    job->colour = showColour_;
    making_ = method;
    const app::Method& m = *cycledMethods()[method];
    methods_.post(
        "Computing " + app::labelWith(m, job->settings) + " ...",
        [job] {
            job->ok = makeEnhanced(*job->source, *cycledMethods()[job->method], job->settings,
                                   job->shown, job->colour, job->made);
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

void Model::showEnhanced16(const Source& source, panelfit::Size shown, bool colour,
                           const Enhanced& e) {
    colour = colour && !source.rgb16.empty();
    Pixels& picture = colour ? e.rgbShown : e.shown;
    if (!picture.empty()) return;
    const std::uint16_t* enhanced = e.full16->data();
    picture = reducedTo(
        [&](int y, unsigned char* row) {
            shownRow16(source, enhanced, colour, 0, y, source.width, row);
            return static_cast<const unsigned char*>(row);
        },
        {source.width, source.height}, shown, colour ? 3 : 1);
}

Layer Model::layer16(bool original, int reduction, panelfit::Part part) const {
    const bool colour = colourShown();
    const int channels = colour ? 3 : 1;
    // At the image's size the shown picture is the image's own; reduced, drawnPart makes it.
    if (reduction == 0)
        return reduced() ? Layer{nullptr, imageX_, imageY_, channels}
                         : layer(original, FITTED, part);
    const panelfit::Size size = {imageX_, imageY_};
    const panelfit::Size reduced = panelfit::blocksSize(size, reduction);
    Layer l = {nullptr, reduced.width, reduced.height, channels};
    std::vector<Reduction>& layers = original ? (colour ? rgbLayers_ : grayLayers_)
                                              : (colour ? shown_.rgbLayers : shown_.grayLayers);
    const std::uint16_t* enhanced = original ? nullptr : shown_.full16->data();
    try {
        if (layers.size() <= static_cast<std::size_t>(reduction)) layers.resize(reduction + 1);
        // The 8-bit picture made row by row as it is reduced, never whole.
        l.pixels = madeFor(
            layers[reduction], reduction, part,
            [&](int y, int x0, int x1, unsigned char* buffer) {
                shownRow16(*source_, enhanced, colour, x0, y, x1 - x0, buffer);
                return static_cast<const unsigned char*>(buffer);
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
// region r, the rows in ranges on dip's threads, and accumulates it.
void countRows16(const Region& r, const std::function<void(int, unsigned int*)>& count,
                 Tables& tables) {
    tables.histogram16.assign(dip::LEVELS16, 0);
    std::mutex adding;
    inParallel(r.height, MIN_REGION_ROWS, [&](int first, int end) {
        std::vector<unsigned int> band(dip::LEVELS16, 0);
        for (int y = r.y + first; y < r.y + end; ++y) count(y, band.data());
        const std::lock_guard<std::mutex> hold(adding);
        for (int v = 0; v < dip::LEVELS16; ++v) tables.histogram16[v] += band[v];
    });
    accumulate16(tables);
}

// The tables of the region r of the imageX x imageY 16-bit gray image pixels whose whole image
// counts whole: as regionCounts, the pixels outside r counted, and taken from whole, where they
// are fewer than those in.
void regionTables16(const std::uint16_t* pixels, int imageX, int imageY,
                    const std::vector<unsigned int>& whole, const Region& r, Tables& tables) {
    const std::int64_t in = static_cast<std::int64_t>(r.width) * r.height;
    const bool inside = in <= static_cast<std::int64_t>(imageX) * imageY - in;
    // r's rows, or every row, each counted outside r.
    const Region rows = inside ? r : Region{0, 0, imageX, imageY};
    countRows16(
        rows,
        [&](int y, unsigned int* counts) {
            const std::uint16_t* row = pixels + static_cast<std::size_t>(y) * imageX;
            if (inside) {
                for (int i = r.x; i < r.x + r.width; ++i) ++counts[row[i]];
                return;
            }
            // A row through r counts its columns left and right of it.
            const bool through = y >= r.y && y < r.y + r.height;
            for (int i = 0; i < (through ? r.x : imageX); ++i) ++counts[row[i]];
            if (through)
                for (int i = r.x + r.width; i < imageX; ++i) ++counts[row[i]];
        },
        tables);
    if (inside) return;
    for (int v = 0; v < dip::LEVELS16; ++v)
        tables.histogram16[v] = whole[v] - tables.histogram16[v];
    accumulate16(tables);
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
        regionTables16(gray, imageX_, imageY_, originalTables_.histogram16, all, plots_[0]);
        regionTables16(enhanced, imageX_, imageY_, shown_.tables.histogram16, all, plots_[1]);
        plots_[0].map16 = originalTables_.map16;
        return;
    }
    const std::uint16_t* rgb = source_->rgb16.data();
    channelTables16(rgb, gray, nullptr, imageX_, all, channel_ - 1, plots_[0]);
    channelTables16(rgb, gray, enhanced, imageX_, all, channel_ - 1, plots_[1]);
    plots_[0].map16 = nullptr;
}

}  // namespace viewer
