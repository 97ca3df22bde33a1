// model.cpp: the viewer's picture, tables and enhanced images; see model.h.
#include "model.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "colour.h"
#include "methods.h"
#include "panel_fit.h"
#include "picture.h"
#include "replace.h"
#include "write.h"

namespace viewer {

bool Model::load(const std::string& fileName, std::string& error) {
    clearSharedMem();
    try {
        Image::Picture picture;
        if (!Image::readPicture(fileName.c_str(), picture, true, error)) return false;
        fileName_ = fileName;
        method_ = Method::GLOBAL;
        imageX_ = shownX_ = picture.width;
        imageY_ = shownY_ = picture.height;
        const std::size_t pixels = static_cast<std::size_t>(imageX_) * imageY_;
        grayFull_ = Pixels(std::move(picture.gray), pixels);
        rgbFull_ = Pixels(std::move(picture.rgb), 3 * pixels);

        const unsigned char* gray = grayFull_.data();
        dip::getHistogram(gray, imageX_, imageY_, originalTables_.histogram.data(), dip::LEVELS);
        dip::getSumHistogram(gray, imageX_, imageY_, originalTables_.cumulative.data(),
                             dip::LEVELS);
        dip::getEqualizationTable(originalTables_.histogram.data(), imageX_, imageY_,
                                  equalizationMap_);
        originalTables_.map = equalizationMap_;
        originalTables_.stats = plots::statsOf(originalTables_.histogram.data());
        enhanceGray(method_, enhancedFull_);
        tabulate(enhancedFull_, equalizedTables_);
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
    try {
        grayShown_ = reduced() ? reducedToShown(grayFull_.data(), 1) : Pixels();
        rgbShown_ = reduced() && hasColour() ? reducedToShown(rgbFull_.data(), 3) : Pixels();
        showEnhanced(enhancedFull_, enhancedShown_, enhancedRgbShown_);
        return true;
    } catch (const std::bad_alloc&) {
        error = "Not enough memory for the image.";
        return false;
    }
}

void Model::clearSharedMem() {
    for (Pixels* p : {&grayFull_, &rgbFull_, &grayShown_, &rgbShown_, &enhancedFull_,
                      &enhancedShown_, &enhancedRgbShown_})
        *p = Pixels();
    for (Enhanced& e : otherMethods_) e = Enhanced();
}

const unsigned char* Model::originalShown() const {
    if (colourShown()) return reduced() ? rgbShown_.data() : rgbFull_.data();
    return reduced() ? grayShown_.data() : grayFull_.data();
}

const unsigned char* Model::enhancedShown() const {
    if (colourShown()) return enhancedRgbShown_.data();
    return reduced() ? enhancedShown_.data() : enhancedFull_.data();
}

Pixels Model::reducedToShown(const unsigned char* full, int channels) const {
    Pixels out(static_cast<std::size_t>(shownX_) * shownY_ * channels);
    panelfit::reduceArea(full, {imageX_, imageY_}, out.data(), {shownX_, shownY_}, channels);
    return out;
}

Pixels Model::enhancedColour(const Pixels& full) const {
    Pixels out(3 * full.size());
    dip::keepChroma(rgbFull_.data(), grayFull_.data(), full.data(), imageX_, imageY_, out.data());
    return out;
}

void Model::tabulate(const Pixels& full, Tables& tables) const {
    dip::getHistogram(full.data(), imageX_, imageY_, tables.histogram.data(), dip::LEVELS);
    dip::getSumHistogram(full.data(), imageX_, imageY_, tables.cumulative.data(), dip::LEVELS);
    tables.stats = plots::statsOf(tables.histogram.data());
}

void Model::showEnhanced(const Pixels& full, Pixels& shown, Pixels& rgbShown) const {
    shown = reduced() ? reducedToShown(full.data(), 1) : Pixels();
    if (!hasColour()) return;
    Pixels colour = enhancedColour(full);
    rgbShown = reduced() ? reducedToShown(colour.data(), 3) : std::move(colour);
}

std::string Model::pixelReadout(int sx, int sy) const {
    const std::int64_t fx = (2 * sx + 1) * static_cast<std::int64_t>(imageX_) / (2 * shownX_);
    const std::int64_t fy = (2 * sy + 1) * static_cast<std::int64_t>(imageY_) / (2 * shownY_);
    const std::size_t at = static_cast<std::size_t>(fy * imageX_ + fx);
    char line[160];
    std::snprintf(line, sizeof line, "(%" PRId64 ", %" PRId64 ") gray %d -> %d", fx, fy,
                  grayFull_.data()[at], enhancedFull_.data()[at]);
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

namespace {

// The input's name without its folder and extension: "photos/cat.jpg" gives "cat". A name that
// starts with its only dot, like ".hidden", keeps it.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace

bool Model::saveEnhanced(std::string& line) const {
    const std::string notSaved = "The enhanced image was not saved: ";
    const bool colour = colourShown();
    Pixels pixels;
    try {
        if (colour) pixels = enhancedColour(enhancedFull_);
    } catch (const std::bad_alloc&) {
        // The colour image at full size is made afresh here; the viewer goes on without it.
        line = notSaved + "Not enough memory for the image.";
        return false;
    }
    const unsigned char* data = colour ? pixels.data() : enhancedFull_.data();
    const app::FileWriter writer = [&](int fd, std::string& error) {
        return Image::writePng(fd, imageX_, imageY_, colour ? 3 : 1, data, error);
    };
    const std::string stem = baseName(fileName_) + "-equalized";
    // Far more names than anyone saves; a folder that refuses them all gives up with a message.
    constexpr int MAX_TRIES = 10000;
    std::string error =
        "Every name up to " + stem + "-" + std::to_string(MAX_TRIES) + ".png is taken.";
    for (int n = 1; n <= MAX_TRIES; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
        const app::Created result = app::createFile(name, writer, error);
        if (result == app::Created::CREATED) {
            line = "Saved the enhanced image as " + name + ".";
            return true;
        }
        if (result == app::Created::FAILED) break;
    }
    line = notSaved + error;
    return false;
}

// The methods: their names, parameters and labels, how each makes the enhanced image from the
// gray, and the switch from one to the next.

namespace {

// In messages, by method.
const char* const METHOD_NAMES[METHOD_COUNT] = {"global equalization", "CLAHE",
                                                "exact equalization"};
// CLAHE's grid and clip limit: the values most users pass.
constexpr int CLAHE_TILES = 8;
constexpr double CLAHE_CLIP = 2.0;

// CLAHE's tiles along a side of side pixels: CLAHE_TILES, or one a pixel on a shorter side.
int claheTiles(int side) {
    return side < CLAHE_TILES ? side : CLAHE_TILES;
}

Method nextMethod(Method m) {
    return static_cast<Method>((static_cast<int>(m) + 1) % METHOD_COUNT);
}

}  // namespace

std::string Model::methodSuffix() const {
    if (method_ == Method::EXACT) return " (exact)";
    if (method_ == Method::GLOBAL) return "";
    char text[64];
    std::snprintf(text, sizeof text, " (CLAHE %dx%d, clip %g)", claheTiles(imageX_),
                  claheTiles(imageY_), CLAHE_CLIP);
    return text;
}

// The enhanced gray of method m at full size, into full. False when the method's working memory
// cannot be allocated.
bool Model::enhanceGray(Method m, Pixels& full) const {
    full = Pixels(static_cast<std::size_t>(imageX_) * imageY_);
    const unsigned char* gray = grayFull_.data();
    switch (m) {
        case Method::CLAHE:
            return dip::clahe(gray, imageX_, imageY_, full.data(), claheTiles(imageX_),
                              claheTiles(imageY_), CLAHE_CLIP);
        case Method::EXACT: {
            Table flat;
            flat.fill(1);
            return dip::specifyHistogramExact(gray, imageX_, imageY_, flat.data(), full.data());
        }
        case Method::GLOBAL:
            break;
    }
    return dip::equalizeHistogram(gray, imageX_, imageY_, full.data());
}

// Everything the enhanced panels show for method m, into e: all of it is allocated here. False
// when memory cannot be had, e then half made.
bool Model::makeEnhanced(Method m, Enhanced& e) const {
    try {
        if (!enhanceGray(m, e.full)) return false;
        tabulate(e.full, e.tables);
        showEnhanced(e.full, e.shown, e.rgbShown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    e.ready = true;
    return true;
}

// Exchanges the shown method's images and tables with e's; allocates nothing.
void Model::swapShown(Enhanced& e) {
    std::swap(enhancedFull_, e.full);
    std::swap(enhancedShown_, e.shown);
    std::swap(enhancedRgbShown_, e.rgbShown);
    std::swap(equalizedTables_, e.tables);
}

bool Model::cycleMethod(std::string& error) {
    const Method next = nextMethod(method_);
    Enhanced& coming = otherMethods_[static_cast<int>(next)];
    if (!coming.ready) {
        Enhanced made;
        if (!makeEnhanced(next, made)) {
            error = std::string("Not enough memory for ") + METHOD_NAMES[static_cast<int>(next)] +
                    "; the enhanced image stays as it was.";
            return false;
        }
        coming = std::move(made);
    }
    // Swaps and moves only from here on: the switch cannot fail half way.
    Enhanced& going = otherMethods_[static_cast<int>(method_)];
    swapShown(going);
    going.ready = true;
    swapShown(coming);
    coming = Enhanced();
    method_ = next;
    originalTables_.map = method_ == Method::GLOBAL ? equalizationMap_ : nullptr;
    return true;
}

}  // namespace viewer
