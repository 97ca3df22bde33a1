// model.cpp: the viewer's picture, tables and enhanced images; see model.h.
#include "model.h"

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
        method_ = 0;
        imageX_ = shownX_ = picture.width;
        imageY_ = shownY_ = picture.height;
        const std::size_t pixels = static_cast<std::size_t>(imageX_) * imageY_;
        grayFull_ = Pixels(std::move(picture.gray), pixels);
        rgbFull_ = Pixels(std::move(picture.rgb), 3 * pixels);

        const unsigned char* gray = grayFull_.data();
        dip::getHistogram(gray, imageX_, imageY_, originalTables_.histogram.data(), dip::LEVELS);
        dip::getSumHistogram(gray, imageX_, imageY_, originalTables_.cumulative.data(),
                             dip::LEVELS);
        originalTables_.stats = plots::statsOf(originalTables_.histogram.data());
        settings_.clear();
        for (const app::Method* m : cycledMethods())
            settings_.push_back(app::defaultsFor(*m, imageX_, imageY_));
        otherMethods_.clear();
        otherMethods_.resize(cycledMethods().size());
        // Drawn once showAt has made it to the shown size.
        Enhanced first;
        if (!computeEnhanced(method_, first)) throw std::bad_alloc();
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

std::string Model::pixelReadout(int x, int y) const {
    const std::size_t at = static_cast<std::size_t>(y) * imageX_ + x;
    char line[160];
    std::snprintf(line, sizeof line, "(%d, %d) gray %d -> %d", x, y, grayFull_.data()[at],
                  enhancedFull_.data()[at]);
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

// The methods: the table's rows the viewer cycles through, their labels, how each makes the
// enhanced image from the gray, and the switch from one to the next.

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
    const app::Settings& s = settings();
    std::string text = std::string(" (") + m.label;
    char value[64];
    const char* separator = " ";
    if (m.parameters & app::GRID) {
        std::snprintf(value, sizeof value, "%s%dx%d", separator, s.tilesX, s.tilesY);
        text += value;
        separator = ", ";
    }
    if (m.parameters & app::CLIP) {
        std::snprintf(value, sizeof value, "%sclip %g", separator, s.clipLimit);
        text += value;
    }
    return text + ")";
}

// The full-size enhanced gray of method, its map and its tables, into e. False when the method's
// working memory cannot be had; throws std::bad_alloc when e's cannot.
bool Model::computeEnhanced(std::size_t method, Enhanced& e) const {
    const app::Method& m = *cycledMethods()[method];
    const app::Settings& s = settings_[method];
    e.full = Pixels(static_cast<std::size_t>(imageX_) * imageY_);
    if (!m.apply(grayFull_.data(), imageX_, imageY_, s, e.full.data())) return false;
    e.hasMap = m.table != nullptr;
    if (e.hasMap) m.table(originalTables_.histogram.data(), imageX_, imageY_, s, e.map);
    tabulate(e.full, e.tables);
    return true;
}

// Everything the enhanced panels show for method, into e: all of it is allocated here. False
// when memory cannot be had, e then half made.
bool Model::makeEnhanced(std::size_t method, Enhanced& e) const {
    try {
        if (!computeEnhanced(method, e)) return false;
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
    std::swap(shownMap_, e.map);
    std::swap(shownHasMap_, e.hasMap);
    originalTables_.map = shownHasMap_ ? shownMap_ : nullptr;
}

bool Model::cycleMethod(std::string& error) {
    const std::size_t next = (method_ + 1) % cycledMethods().size();
    Enhanced& coming = otherMethods_[next];
    if (!coming.ready) {
        Enhanced made;
        if (!makeEnhanced(next, made)) {
            error = std::string("Not enough memory for ") + cycledMethods()[next]->label +
                    "; the enhanced image stays as it was.";
            return false;
        }
        coming = std::move(made);
    }
    // Swaps and moves only from here on: the switch cannot fail half way.
    Enhanced& going = otherMethods_[method_];
    swapShown(going);
    going.ready = true;
    swapShown(coming);
    coming = Enhanced();
    method_ = next;
    return true;
}

}  // namespace viewer
