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

namespace {

// The histogram, cumulative histogram and statistics of a width x height gray image.
void tabulate(const unsigned char* gray, int width, int height, Tables& tables) {
    dip::getHistogram(gray, width, height, tables.histogram.data(), dip::LEVELS);
    dip::getSumHistogram(gray, width, height, tables.cumulative.data(), dip::LEVELS);
    tables.stats = plots::statsOf(tables.histogram.data());
}

// The area-averaged reduction of the full-size image full of channels bytes a pixel to shown.
Pixels reducedTo(const unsigned char* full, panelfit::Size size, panelfit::Size shown,
                 int channels) {
    Pixels out(static_cast<std::size_t>(shown.width) * shown.height * channels);
    panelfit::reduceArea(full, size, out.data(), shown, channels);
    return out;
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

// Writes the width x height image pixels (channels 1, gray, or 3) as STEM.png, or STEM-2.png,
// -3, ... when that name is taken; never replaces a file. The line says where it went, or why
// it failed (false).
bool saveAs(const std::string& stem, int width, int height, int channels,
            const unsigned char* pixels, std::string& line) {
    const app::FileWriter writer = [&](int fd, std::string& error) {
        return Image::writePng(fd, width, height, channels, pixels, error);
    };
    // Far more names than anyone saves; a folder that refuses them all gives up with a message.
    constexpr int MAX_TRIES = 10000;
    std::string error =
        "Every name up to " + stem + "-" + std::to_string(MAX_TRIES) + ".png is taken.";
    for (int n = 1; n <= MAX_TRIES; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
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

bool Model::load(const std::string& fileName, std::string& error) {
    clearSharedMem();
    try {
        Image::Picture picture;
        if (!Image::readPicture(fileName.c_str(), picture, true, error)) return false;
        auto source = std::make_shared<Source>();
        source->width = picture.width;
        source->height = picture.height;
        const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
        source->gray = Pixels(std::move(picture.gray), pixels);
        source->rgb = Pixels(std::move(picture.rgb), 3 * pixels);
        dip::getHistogram(source->gray.data(), source->width, source->height,
                          source->histogram.data(), dip::LEVELS);

        fileName_ = fileName;
        imageX_ = shownX_ = source->width;
        imageY_ = shownY_ = source->height;
        method_ = asked_ = 0;
        tabulate(source->gray.data(), imageX_, imageY_, originalTables_);
        settings_.clear();
        for (const app::Method* m : cycledMethods())
            settings_.push_back(app::defaultsFor(*m, imageX_, imageY_));
        kept_.clear();
        kept_.resize(cycledMethods().size());
        source_ = std::move(source);
        // Drawn once showAt has made it to the shown size.
        Enhanced first;
        if (!computeEnhanced(*source_, method(), settings(), first)) throw std::bad_alloc();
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
    const panelfit::Size size = {imageX_, imageY_}, shown = {shownX_, shownY_};
    try {
        grayShown_ = reduced() ? reducedTo(source_->gray.data(), size, shown, 1) : Pixels();
        rgbShown_ =
            reduced() && hasColour() ? reducedTo(source_->rgb.data(), size, shown, 3) : Pixels();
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
    shown_ = Enhanced();
    originalTables_.map = nullptr;
    for (Enhanced& e : kept_) e = Enhanced();
    making_ = NONE;
}

const unsigned char* Model::originalShown() const {
    if (colourShown()) return reduced() ? rgbShown_.data() : source_->rgb.data();
    return reduced() ? grayShown_.data() : source_->gray.data();
}

const unsigned char* Model::enhancedShown() const {
    if (colourShown()) return shown_.rgbShown.data();
    return reduced() ? shown_.shown.data() : shown_.full->data();
}

bool Model::computeEnhanced(const Source& source, const app::Method& m,
                            const app::Settings& settings, Enhanced& e) {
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
    const panelfit::Size size = {source.width, source.height};
    const bool reduce = !(shown == size);
    e.shown = reduce ? reducedTo(e.full->data(), size, shown, 1) : Pixels();
    if (source.rgb.empty()) return;
    Pixels colour(3 * e.full->size());
    dip::keepChroma(source.rgb.data(), source.gray.data(), e.full->data(), source.width,
                    source.height, colour.data());
    e.rgbShown = reduce ? reducedTo(colour.data(), size, shown, 3) : std::move(colour);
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
    const unsigned char* gray = source_->gray.data() + at;
    const unsigned char* enhanced = shown_.full->data() + at;
    char line[160];
    const int n =
        std::snprintf(line, sizeof line, "(%d, %d) gray %d -> %d", x, y, *gray, *enhanced);
    if (hasColour()) {
        // The file's colour, and the enhanced colour as the panel shows it.
        const unsigned char* rgb = source_->rgb.data() + 3 * at;
        unsigned char out[3];
        dip::keepChroma(rgb, gray, enhanced, 1, 1, out);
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
    const bool colour = colourShown();
    const std::string stem = baseName(fileName_) + "-equalized";
    auto line = std::make_shared<std::string>();
    auto saved = std::make_shared<bool>(false);
    saves_.post(
        "Saving ...",
        [=] {
            const std::string notSaved = "The enhanced image was not saved: ";
            Pixels pixels;
            try {
                if (colour) {
                    pixels = Pixels(3 * full->size());
                    dip::keepChroma(source->rgb.data(), source->gray.data(), full->data(),
                                    source->width, source->height, pixels.data());
                }
            } catch (const std::bad_alloc&) {
                // The colour image at full size is made afresh here; the viewer goes on without it.
                *line = notSaved + "Not enough memory for the image.";
                return;
            }
            std::string where;
            *saved = saveAs(stem, source->width, source->height, colour ? 3 : 1,
                            colour ? pixels.data() : full->data(), where);
            *line = *saved ? "Saved the enhanced image as " + where + "." : notSaved + where;
        },
        [this, line, saved] {
            lines_.push_back((*saved ? "" : "[ERROR] ") + *line);
            lastLine_ = *line;
        });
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
}

void Model::nextMethod() {
    if (!source_) return;
    asked_ = (asked_ + 1) % cycledMethods().size();
    advance();
}

void Model::advance() {
    if (asked_ == method_) return;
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
        return;
    }
    if (sameSettings(job.settings, settings_[job.method]) && job.method != method_)
        kept_[job.method] = std::move(job.made);
    advance();
}

}  // namespace viewer
