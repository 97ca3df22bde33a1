// view.cpp: the viewer's window and panels, drawn from the model; see view.h.
#include "view.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "plots.h"

namespace viewer {

namespace {

void* const font = GLUT_BITMAP_8_BY_13;
constexpr int GLYPH_WIDTH = 8;   // of font, in pixels
constexpr int LINE_HEIGHT = 14;  // baseline to baseline of font's lines
// A line of text fills LINE_HEIGHT rows: its glyphs, which reach 9 rows above the baseline and 3
// below it, from its second row down to its last; the baseline is BASELINE rows from its top.
constexpr int BASELINE = 10;
// The level axis under a plot's bars, from its bottom edge up: a line of numbers, the ticks, the
// gray ramp.
constexpr int TICK_ROWS = 3;
constexpr int RAMP_ROWS = 6;
constexpr int AXIS_ROWS = LINE_HEIGHT + TICK_ROWS + RAMP_ROWS;

// The status line under the grid: the readout, in one line where the window holds
// READOUT_CHARS characters (the longest readout, a colour pixel's with five-digit coordinates),
// READOUT_CHARS16 for a 16-bit file (the same with five-digit levels), else in two; then a line
// of what the model does in the background. The screen keeps room for three.
constexpr int READOUT_CHARS = 64;
constexpr int READOUT_CHARS16 = 78;
constexpr int STATUS_RESERVED = 3 * LINE_HEIGHT;
int readoutLines(int windowWidth, bool sixteen) {
    return windowWidth >= GLYPH_WIDTH * (sixteen ? READOUT_CHARS16 : READOUT_CHARS) + 2 ? 1 : 2;
}
int statusRows(int windowWidth, bool sixteen) {
    return (readoutLines(windowWidth, sixteen) + 1) * LINE_HEIGHT;
}

// Colours, red, green, blue, alpha. Text stands on black: the plots' labels white, the images'
// in the light colours of their plots.
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
const float BLACK[4] = {0.0f, 0.0f, 0.0f, 1.0f};
// What the pointer reads: the plot column and the outline of a magnified pixel.
const float YELLOW[4] = {1.0f, 1.0f, 0.0f, 1.0f};
// The region's outline in the image panels.
const float CYAN[4] = {0.0f, 1.0f, 1.0f, 1.0f};
// Bar colours of the plots. 128 / 255 rather than 0.5, which lies halfway between two 8-bit
// levels and comes out as either, from one draw to the next, on Mesa's software renderer.
constexpr float HALF = 128.0f / 255.0f;
const float LIGHT_BLUE[4] = {HALF, HALF, 1.0f, 1.0f};
const float LIGHT_RED[4] = {1.0f, HALF, HALF, 1.0f};

// What a panel shows: its cell in the grid (in units of the panel size, columns left to right,
// rows top to bottom), its picture, its label and colours.
struct PanelSpec {
    int column, row;
    Kind kind;
    bool original;  // of the original image, else of the enhanced one
    const char* label;
    const float* labelColour;
    const float* barColour;  // plots
};

// In the order the panels are created.
const PanelSpec PANELS[View::PANEL_COUNT] = {
    {0, 0, Kind::ORIGINAL_IMAGE, true, "Original Image", LIGHT_BLUE, nullptr},
    {0, 1, Kind::ENHANCED_IMAGE, false, "Enhanced Image", LIGHT_RED, nullptr},
    {1, 0, Kind::HISTOGRAM, true, "Original Histogram", WHITE, BLUE},
    {1, 1, Kind::HISTOGRAM, false, "Equalized Histogram", WHITE, RED},
    {2, 0, Kind::CUMULATIVE, true, "Cumulative Histogram", WHITE, LIGHT_BLUE},
    {2, 1, Kind::CUMULATIVE, false, "Cumulative Equalized Histogram", WHITE, LIGHT_RED},
};

bool isImage(const PanelSpec& p) {
    return p.kind == Kind::ORIGINAL_IMAGE || p.kind == Kind::ENHANCED_IMAGE;
}

// Draws str in font with its baseline starting at (x, y), panel coordinates, in color (RGBA).
void drawString(const char* str, int x, int y, const float color[4], void* font) {
    glColor4fv(color);  // before the raster position, which takes the current colour
    glRasterPos2i(x, y);
    for (const char* c = str; *c; ++c) glutBitmapCharacter(font, *c);
}

// Pixel columns c0 .. c1 - 1 from row bottom up to row top (y up), as a quad within
// glBegin(GL_QUADS): the whole pixels glRecti would light, in one draw with the others.
void columns(int c0, int c1, int bottom, int top) {
    glVertex2i(c0, bottom);
    glVertex2i(c1, bottom);
    glVertex2i(c1, top);
    glVertex2i(c0, top);
}

// Draws, for each run of neighbouring columns of 0 .. width - 1 to which value(c) gives one
// value, one quad of columns(first, end, ...) by draw(first, end, value): a plot's 256 levels over
// 640 columns are 256 quads, not 640, and a software rasterizer's time goes by the quad.
template <typename Value, typename Draw>
void inRuns(int width, const Value& value, const Draw& draw) {
    glBegin(GL_QUADS);
    for (int c = 0; c < width;) {
        const auto v = value(c);
        int end = c + 1;
        while (end < width && value(end) == v) ++end;
        draw(c, end, v);
        c = end;
    }
    glEnd();
}

// Draws str as a line of text whose top edge is top (y up, in window pixels), from x, in color,
// on a black box one pixel wider than the text on each side when boxed.
void drawText(const std::string& str, int x, int top, const float color[4], bool boxed) {
    if (boxed) {
        glColor4fv(BLACK);
        glRecti(x - 1, top - LINE_HEIGHT, x + GLYPH_WIDTH * static_cast<int>(str.size()) + 1, top);
    }
    drawString(str.c_str(), x, top - 1 - BASELINE, color, font);
}

// The X window of the main GLUT window, and whether an X request about it failed: another client
// destroyed it. X's error handlers are the process's, so is this state.
Display* xDisplay = nullptr;
Window xMainWindow = 0;
bool xWindowGone = false;

int xErrorHandler(Display* display, XErrorEvent* event) {
    // The clipboard's connection meets windows of other clients that may be gone: no matter.
    if (display != xDisplay) return 0;
    if (event->resourceid == xMainWindow || event->error_code == BadWindow ||
        event->error_code == BadDrawable)
        xWindowGone = true;
    return 0;
}

// The connection to the X server is gone (the server ended, or another client killed ours): the
// windows went with it. Must not return.
int xIOErrorHandler(Display*) {
    std::cout.flush();
    std::_Exit(0);
}

// freeglut does not report the destruction of a window by another client: every 250 ms the main
// window is asked for, and the program ends with status 0 once it is gone.
constexpr unsigned int WINDOW_POLL_MS = 250;
void pollWindowCB(int) {
    XWindowAttributes attributes;
    XGetWindowAttributes(xDisplay, xMainWindow, &attributes);
    XSync(xDisplay, False);
    if (xWindowGone) std::exit(0);
    glutTimerFunc(WINDOW_POLL_MS, pollWindowCB, 0);
}

}  // namespace

View* View::active_ = nullptr;

int View::currentPanel() const {
    const int window = glutGetWindow();
    for (int i = 0; i < PANEL_COUNT; ++i)
        if (panelWindows_[i] == window) return i;
    return -1;
}

std::string View::labelOf(int panel) const {
    // While comparing, the enhanced panel shows, and says, the original image.
    const PanelSpec& p = comparing_ && panel == 1 ? PANELS[0] : PANELS[panel];
    std::string label = p.label;
    if (model_.logScale() && p.kind == Kind::HISTOGRAM) label += " (log)";
    // The channel and the region the plots are of.
    static const char* const CHANNEL_NAMES[Model::CHANNELS] = {"", " (red)", " (green)", " (blue)"};
    if (!isImage(p)) label += CHANNEL_NAMES[model_.channel()];
    if (model_.hasRegion() && !isImage(p)) {
        const Region& r = model_.region();
        char region[96];
        std::snprintf(region, sizeof region, " (region %d x %d at %d, %d)", r.width, r.height, r.x,
                      r.y);
        label += region;
    }
    if (p.kind == Kind::ORIGINAL_IMAGE) label += model_.originalSuffix();
    if (p.kind == Kind::ENHANCED_IMAGE) label += model_.methodSuffix();
    return label;
}

namespace {

// Quotients rounded down and up, for numerators of either sign and positive divisors.
int floorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int ceilDiv(int a, int b) {
    return -floorDiv(-a, b);
}

}  // namespace

panelfit::Size View::layerSize(int reduction) const {
    // The model is given the size the view chose before the main loop starts.
    if (reduction == Model::FITTED) return shown_;
    const panelfit::Size image = {model_.imageX(), model_.imageY()};
    return reduction == 0 ? image : panelfit::blocksSize(image, reduction);
}

// An image panel: the part of the zoom's picture that the panel shows, each picture pixel a
// block x block square, the first row at the top.
void View::drawImage(int panel) const {
    const bool original = PANELS[panel].original || comparing_;
    const Zoom& z = zooms_[zoomAt_];
    const panelfit::Size size = layerSize(z.reduction);
    const int b = z.block;
    const int x0 = std::max(0, floorDiv(-left_, b)),
              x1 = std::min(size.width, ceilDiv(panelX_ - left_, b));
    const int y0 = std::max(0, floorDiv(-top_, b)),
              y1 = std::min(size.height, ceilDiv(panelY_ - top_, b));
    if (x0 >= x1 || y0 >= y1) return;
    const int w = x1 - x0, h = y1 - y0;
    const bool colour = model_.colourShown();
    const unsigned char* pixels = nullptr;
    int rowLength = w, skipX = 0, skipY = 0;
    if (z.reduction == 0 && model_.madeAsDrawn(original)) {
        // The picture at full size exists only as drawn.
        scratch_.resize(static_cast<std::size_t>(w) * h * (colour ? 3 : 1));
        model_.drawnPart(original, x0, y0, w, h, scratch_.data());
        pixels = scratch_.data();
    } else {
        const Layer layer = model_.layer(original, z.reduction, {x0, y0, x1, y1});
        pixels = layer.pixels;
        rowLength = layer.width;
        skipX = x0;
        skipY = y0;
    }
    if (!pixels) return;
    // The raster position of the part's top-left corner, which may lie outside the panel: moved
    // there from a valid one by an empty bitmap, as a position outside is not drawn from.
    glRasterPos2i(0, 0);
    glBitmap(0, 0, 0.0f, 0.0f, static_cast<float>(left_ + x0 * b),
             static_cast<float>(panelY_ - (top_ + y0 * b)), nullptr);
    glPixelZoom(static_cast<float>(b), static_cast<float>(-b));  // rows go downward
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipX);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skipY);
    glDrawPixels(w, h, colour ? GL_RGB : GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelZoom(1.0f, 1.0f);
    outlined_ = drag_.button == GLUT_LEFT_BUTTON && dragged_
                    ? regionBetween(drag_.x, drag_.y, pointer_.x, pointer_.y)
                    : model_.region();
    if (outlined_.width > 0) drawOutline(outlined_);
}

void View::drawOutline(const Region& region) const {
    const Zoom& z = zooms_[zoomAt_];
    const panelfit::Size size = layerSize(z.reduction);
    // The picture's pixel that holds image pixel i, across or down.
    auto layerOf = [&](int i, bool across) {
        const std::int64_t image = across ? model_.imageX() : model_.imageY();
        const std::int64_t layer = across ? size.width : size.height;
        if (z.reduction == Model::FITTED) return static_cast<int>(i * layer / image);
        return i >> z.reduction;
    };
    const int b = z.block;
    const int left = left_ + layerOf(region.x, true) * b;
    const int right = left_ + (layerOf(region.x + region.width - 1, true) + 1) * b;
    const int top = panelY_ - (top_ + layerOf(region.y, false) * b);  // y up
    const int bottom = panelY_ - (top_ + (layerOf(region.y + region.height - 1, false) + 1) * b);
    glColor4fv(CYAN);
    glRecti(left, bottom, right, bottom + 1);
    glRecti(left, top - 1, right, top);
    glRecti(left, bottom, left + 1, top);
    glRecti(right - 1, bottom, right, top);
}

void View::clampedPixelAt(int x, int y, int& fx, int& fy) const {
    const Zoom& z = zooms_[zoomAt_];
    const panelfit::Size size = layerSize(z.reduction);
    const int cx =
        std::clamp(x, std::max(0, left_), std::min(panelX_, left_ + size.width * z.block) - 1);
    const int cy =
        std::clamp(y, std::max(0, top_), std::min(panelY_, top_ + size.height * z.block) - 1);
    imagePixelAt(cx, cy, fx, fy);
}

Region View::regionBetween(int x0, int y0, int x1, int y1) const {
    int ax = 0, ay = 0, bx = 0, by = 0;
    clampedPixelAt(x0, y0, ax, ay);
    clampedPixelAt(x1, y1, bx, by);
    return {std::min(ax, bx), std::min(ay, by), std::abs(bx - ax) + 1, std::abs(by - ay) + 1};
}

void View::plotsChanged() {
    // The image panels only where their outline is not the region's already, as after a drag.
    if (outlined_ == model_.region())
        redraw({Kind::HISTOGRAM, Kind::CUMULATIVE});
    else
        redraw({Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE, Kind::HISTOGRAM, Kind::CUMULATIVE});
    refreshReadout();
}

// The largest count of a plot: what stands at the top of its bars. Both histograms share the
// original's largest count, and both cumulative plots the pixel count, so that each pair
// compares directly.
unsigned int View::largestOf(int panel) const {
    const Tables& original = model_.originalTables();
    if (original.sixteen()) {
        // At 16 bits a bar is a column's count, of the levels it stands for.
        if (PANELS[panel].kind != Kind::HISTOGRAM) return original.cumulative16.back();
        unsigned int largest = 0;
        for (int c = 0; c < panelX_; ++c)
            largest = std::max(largest, plots::groupCount(original.histogram16.data(), false,
                                                          panelX_, c, original.axis));
        return largest;
    }
    return PANELS[panel].kind == Kind::HISTOGRAM
               ? *std::max_element(original.histogram.begin(), original.histogram.end())
               : original.cumulative[dip::LEVELS - 1];
}

const Tables& View::tablesOf(int panel) const {
    return PANELS[panel].original ? model_.originalTables() : model_.equalizedTables();
}

unsigned int View::countAt(int panel, int c) const {
    const Tables& tables = tablesOf(panel);
    const bool cumulative = PANELS[panel].kind == Kind::CUMULATIVE;
    if (tables.sixteen()) {
        const std::vector<unsigned int>& drawn =
            cumulative ? tables.cumulative16 : tables.histogram16;
        return plots::groupCount(drawn.data(), cumulative, panelX_, c, tables.axis);
    }
    const Table& drawn = cumulative ? tables.cumulative : tables.histogram;
    return drawn[plots::levelAtColumn(drawn.data(), panelX_, c)];
}

std::vector<View::TextLine> View::textOf(int panel) const {
    const int columns = (panelX_ - 2) / GLYPH_WIDTH;
    const PanelSpec& p = PANELS[panel];
    std::vector<TextLine> lines;
    const float* labelColour = comparing_ && panel == 1 ? PANELS[0].labelColour : p.labelColour;
    for (std::string& line : plots::wrap(labelOf(panel), columns))
        lines.push_back({std::move(line), 1, labelColour});
    if (isImage(p)) return lines;
    if (p.kind == Kind::HISTOGRAM) {
        const Tables& tables = p.original ? model_.originalTables() : model_.equalizedTables();
        for (std::string& line : plots::statsLines(tables.stats, columns))
            lines.push_back({std::move(line), 1, WHITE});
    }
    // The count at the top of the bars, at the right edge, on the last line of every plot's text.
    std::string top = std::to_string(largestOf(panel));
    const int x = panelX_ - 1 - GLYPH_WIDTH * static_cast<int>(top.size());
    lines.push_back({std::move(top), x, WHITE});
    return lines;
}

int View::plotTextRows() const {
    std::size_t lines = 0;
    for (int i = 0; i < PANEL_COUNT; ++i)
        if (!isImage(PANELS[i])) lines = std::max(lines, textOf(i).size());
    return LINE_HEIGHT * static_cast<int>(lines);
}

// The level axis along a plot's bottom edge: the ramp of each column's first level, in the gray
// it shows as in its image panel, the ticks under it and their numbers on the bottom line.
void View::drawAxis(int panel) const {
    const plots::Axis& axis = tablesOf(panel).axis;
    const bool original = PANELS[panel].original;
    inRuns(
        panelX_,
        [&](int c) {
            return model_.levelShade(original, plots::firstLevelOfColumn(panelX_, c, axis));
        },
        [](int c0, int c1, int level) {
            const auto shade = static_cast<GLubyte>(level);
            glColor3ub(shade, shade, shade);
            columns(c0, c1, LINE_HEIGHT + TICK_ROWS, AXIS_ROWS);
        });
    int levels[plots::TICK_COUNT], x[plots::TICK_COUNT];
    plots::tickLevels(axis, levels);
    plots::tickNumbers(panelX_, GLYPH_WIDTH, x, axis);
    for (int i = 0; i < plots::TICK_COUNT; ++i) {
        const int column = plots::columnOfLevel(panelX_, levels[i], axis);
        glColor4fv(WHITE);
        glRecti(column, LINE_HEIGHT, column + 1, LINE_HEIGHT + TICK_ROWS);
        if (x[i] >= 0) drawText(std::to_string(levels[i]), x[i], LINE_HEIGHT, WHITE, true);
    }
}

// A plot panel: the level axis, and over it pixel column c filled up to the bar of the level it
// shows, in the rows under the text, which no bar reaches. Whole pixels as rectangles, so that
// every conforming rasterizer lights exactly these.
void View::drawPlot(int panel) const {
    const PanelSpec& p = PANELS[panel];
    const unsigned int largest = largestOf(panel);
    const bool log = model_.logScale() && p.kind == Kind::HISTOGRAM;
    drawAxis(panel);
    drawnTextRows_ = plotTextRows();
    const int barsY = panelY_ - drawnTextRows_ - AXIS_ROWS;
    if (barsY < 1) return;
    glColor4fv(p.barColour);
    inRuns(
        panelX_,
        [&](int c) {
            return std::min(plots::barRows(countAt(panel, c), largest, barsY, log), barsY);
        },
        [](int c0, int c1, int rows) {
            if (rows > 0) columns(c0, c1, AXIS_ROWS, AXIS_ROWS + rows);
        });
}

// What the pointer reads in panel, where it is: on a plot the pixel column under it, over the
// bars' rows; on an image magnified into blocks of 2 x 2 or more, the outline around the block
// of the image pixel under it.
void View::drawCursor(int panel) const {
    if (pointer_.panel != panel) return;
    glColor4fv(YELLOW);
    if (!isImage(PANELS[panel])) {
        glRecti(pointer_.x, AXIS_ROWS, pointer_.x + 1, panelY_ - plotTextRows());
        return;
    }
    int fx = 0, fy = 0;
    const int b = zooms_[zoomAt_].block;
    if (b < 2 || !imagePixelAt(pointer_.x, pointer_.y, fx, fy)) return;
    // The block's corners, y up; the outline lies just outside it.
    const int left = left_ + floorDiv(pointer_.x - left_, b) * b, right = left + b;
    const int top = panelY_ - top_ - floorDiv(pointer_.y - top_, b) * b, bottom = top - b;
    glRecti(left - 1, bottom - 1, right + 1, bottom);
    glRecti(left - 1, top, right + 1, top + 1);
    glRecti(left - 1, bottom, left, top);
    glRecti(right, bottom, right + 1, top);
}

void View::displayPanel(int panel) const {
    const PanelSpec& p = PANELS[panel];
    glClear(GL_COLOR_BUFFER_BIT);
    if (isImage(p))
        drawImage(panel);
    else
        drawPlot(panel);
    drawCursor(panel);
    const std::vector<TextLine> lines = textOf(panel);
    int top = panelY_;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A plot's count stands on the last line of text, right over the bars.
        if (!isImage(p) && i + 1 == lines.size()) top = panelY_ - plotTextRows() + LINE_HEIGHT;
        drawText(lines[i].text, lines[i].x, top, lines[i].colour, true);
        top -= LINE_HEIGHT;
    }
    glutSwapBuffers();
}

// The status line: the readout of the pointer, white on black, across the window.
void View::displayStatus() const {
    glClear(GL_COLOR_BUFFER_BIT);
    const int columns = (panelfit::GRID_COLUMNS * panelX_ - 2) / GLYPH_WIDTH;
    int top = statusY_;
    for (const std::string& text : plots::wrap(readout_, columns)) {
        drawText(text, 1, top, WHITE, false);
        top -= LINE_HEIGHT;
    }
    drawnActivity_ = model_.activity();
    drawText(drawnActivity_, 1, LINE_HEIGHT, WHITE, false);
    glutSwapBuffers();
}

void View::displayPanelCB() {
    const int panel = active_->currentPanel();
    if (panel >= 0) active_->displayPanel(panel);
}

// The main window shows black wherever no panel covers it, and the status line in the strip
// under the grid: drawn there in a viewport of the strip's own, one unit per pixel, y upward.
void View::displayCB() {
    const View& v = *active_;
    glutSetWindow(v.mainWin_);
    const int width = panelfit::GRID_COLUMNS * v.panelX_;
    const int below = glutGet(GLUT_WINDOW_HEIGHT) - panelfit::GRID_ROWS * v.panelY_ - v.statusY_;
    glViewport(0, below, width, v.statusY_);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, width, 0.0, v.statusY_, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    v.displayStatus();
}

bool View::imagePixelAt(int x, int y, int& fx, int& fy) const {
    if (x < 0 || y < 0 || x >= panelX_ || y >= panelY_) return false;
    const Zoom& z = zooms_[zoomAt_];
    const panelfit::Size size = layerSize(z.reduction);
    const std::int64_t lx = floorDiv(x - left_, z.block), ly = floorDiv(y - top_, z.block);
    if (lx < 0 || ly < 0 || lx >= size.width || ly >= size.height) return false;
    const std::int64_t w = model_.imageX(), h = model_.imageY();
    if (z.reduction == 0) {
        fx = static_cast<int>(lx);
        fy = static_cast<int>(ly);
    } else if (z.reduction == Model::FITTED) {
        // A shown pixel stands for an area of the image: the pixel at its centre.
        fx = static_cast<int>((2 * lx + 1) * w / (2 * size.width));
        fy = static_cast<int>((2 * ly + 1) * h / (2 * size.height));
    } else {
        // A block of 2^n x 2^n pixels, fewer at the edges: the pixel at its centre.
        const int n = z.reduction;
        fx = static_cast<int>(((lx << n) + std::min(w, (lx + 1) << n) - 1) / 2);
        fy = static_cast<int>(((ly << n) + std::min(h, (ly + 1) << n) - 1) / 2);
    }
    return true;
}

// The line for the pointer at (x, y), window pixels from the panel's top-left corner, or an empty
// text outside the panel.
std::string View::readoutAt(int panel, int x, int y) const {
    if (panel < 0 || x < 0 || y < 0 || x >= panelX_ || y >= panelY_) return "";
    const PanelSpec& p = PANELS[panel];
    if (isImage(p)) {
        int fx = 0, fy = 0;
        return imagePixelAt(x, y, fx, fy) ? model_.pixelReadout(fx, fy) : "";
    }
    const Tables& tables = tablesOf(panel);
    if (tables.sixteen()) {
        return model_.groupReadout(tables, plots::firstLevelOfColumn(panelX_, x, tables.axis),
                                   plots::endLevelOfColumn(panelX_, x, tables.axis));
    }
    const Table& drawn = p.kind == Kind::HISTOGRAM ? tables.histogram : tables.cumulative;
    return model_.levelReadout(tables, plots::levelAtColumn(drawn.data(), panelX_, x));
}

void View::pointAt(int panel, int x, int y) {
    if (panel >= 0 && (x < 0 || y < 0 || x >= panelX_ || y >= panelY_)) panel = -1;
    const Pointer was = pointer_;
    pointer_ = {panel, x, y};
    // A panel's cursor moves with every pixel on a plot, with every block on an image.
    auto cell = [&](const Pointer& at) {
        if (at.panel < 0 || !isImage(PANELS[at.panel])) return std::make_pair(at.x, 0);
        int fx = -1, fy = -1;
        imagePixelAt(at.x, at.y, fx, fy);
        return std::make_pair(fx, fy);
    };
    const int current = glutGetWindow();
    if (was.panel != panel || cell(was) != cell(pointer_)) {
        for (int i : {was.panel, panel}) {
            if (i < 0) continue;
            glutSetWindow(panelWindows_[i]);
            glutPostRedisplay();
        }
    }
    std::string text = readoutAt(panel, x, y);
    if (text != readout_) {
        readout_.swap(text);
        glutSetWindow(mainWin_);
        glutPostRedisplay();
    }
    glutSetWindow(current);
}

// Passive and active motion in a panel: the readout and the cursor follow the pointer; a drag with
// the middle or right button moves the image panels' picture with it.
void View::motionCB(int x, int y) {
    View& v = *active_;
    const int panel = v.currentPanel();
    if (panel < 0) return;
    if (v.drag_.button == GLUT_LEFT_BUTTON && isImage(PANELS[panel])) {
        int ax = 0, ay = 0, bx = 0, by = 0;
        v.clampedPixelAt(v.drag_.x, v.drag_.y, ax, ay);
        v.clampedPixelAt(x, y, bx, by);
        v.dragged_ = v.dragged_ || ax != bx || ay != by;
        v.pointAt(panel, x, y);
        if (v.dragged_) v.redraw({Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE});
        return;
    }
    if (v.drag_.button == GLUT_MIDDLE_BUTTON || v.drag_.button == GLUT_RIGHT_BUTTON) {
        const int left = v.left_, top = v.top_;
        v.place(v.drag_.left + x - v.drag_.x, v.drag_.top + y - v.drag_.y);
        v.anchor_.valid = false;
        if (v.left_ != left || v.top_ != top) v.imagesMoved();
    }
    v.pointAt(panel, x, y);
}

// The readout and the cursor go when the pointer leaves their panel.
void View::entryCB(int state) {
    const int panel = active_->currentPanel();
    if (panel >= 0 && state == GLUT_LEFT && active_->pointer_.panel == panel)
        active_->pointAt(-1, 0, 0);
}

// The buttons in a panel. A left click prints the readout of the point clicked, for copying; a
// drag with it over an image panel makes the region that the plots are of. Over an image panel,
// the wheel zooms both image panels a step in (away from the user) or out about the pointer, and
// the middle and right buttons drag their picture.
void View::mouseCB(int button, int state, int x, int y) {
    View& v = *active_;
    const int panel = v.currentPanel();
    if (panel < 0) return;
    const bool image = isImage(PANELS[panel]);
    // freeglut gives the wheel as buttons 3 (a step away from the user) and 4.
    constexpr int WHEEL_IN = 3, WHEEL_OUT = 4;
    if (state == GLUT_UP) {
        if (button != v.drag_.button) return;
        const Drag drag = v.drag_;
        v.drag_ = Drag();
        if (button != GLUT_LEFT_BUTTON) return;
        // A drag over an image makes a region; a click prints the readout of the point clicked.
        if (v.dragged_) {
            v.dragged_ = false;
            v.callbacks_.region(v.regionBetween(drag.x, drag.y, x, y));
            return;
        }
        const std::string text = v.readoutAt(panel, x, y);
        if (!text.empty()) std::cout << text << std::endl;
        return;
    }
    if (button == WHEEL_IN || button == WHEEL_OUT) {
        if (!image) return;
        if (button == WHEEL_IN) v.zoomTo(v.zoomAt_ + 1, x, y);
        if (button == WHEEL_OUT && v.zoomAt_ > 0) v.zoomTo(v.zoomAt_ - 1, x, y);
        v.pointAt(panel, x, y);
        return;
    }
    if (image && (button == GLUT_MIDDLE_BUTTON || button == GLUT_RIGHT_BUTTON)) {
        v.drag_ = {button, x, y, v.left_, v.top_};
        return;
    }
    if (button == GLUT_LEFT_BUTTON) {
        v.drag_ = {button, x, y, v.left_, v.top_};
        v.dragged_ = false;
    }
}

void View::keyboardCB(unsigned char key, int, int) {
    active_->callbacks_.key(key);
}

void View::keyboardUpCB(unsigned char key, int, int) {
    active_->callbacks_.keyUp(key);
}

void View::compare(bool on) {
    if (comparing_ == on) return;
    comparing_ = on;
    redraw({Kind::ENHANCED_IMAGE});
}

// Pins every panel to its cell at the panel size, whatever the main window's size, and gives it
// coordinates of one unit per pixel: x from 0 (left) to panelX, y from 0 (bottom) to panelY.
void View::reshapeCB(int width, int height) {
    const View& v = *active_;
    glViewport(0, 0, width, height);
    auto pin = [](int window, int x, int y, int w, int h) {
        glutSetWindow(window);
        glutPositionWindow(x, y);
        glutReshapeWindow(w, h);
        glViewport(0, 0, w, h);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0.0, w, 0.0, h, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
    };
    for (int i = 0; i < PANEL_COUNT; ++i)
        pin(v.panelWindows_[i], PANELS[i].column * v.panelX_, PANELS[i].row * v.panelY_, v.panelX_,
            v.panelY_);
}

void View::redraw(std::initializer_list<Kind> kinds) {
    const int current = glutGetWindow();
    for (int i = 0; i < PANEL_COUNT; ++i) {
        if (std::find(kinds.begin(), kinds.end(), PANELS[i].kind) == kinds.end()) continue;
        glutSetWindow(panelWindows_[i]);
        glutPostRedisplay();
    }
    glutSetWindow(current);
}

void View::redrawCurrent() {
    glutPostRedisplay();
}

void View::redrawStatus() {
    // Called at every tick while the model works: the line is drawn again only when it changed.
    if (model_.activity() == drawnActivity_) return;
    const int current = glutGetWindow();
    glutSetWindow(mainWin_);
    glutPostRedisplay();
    glutSetWindow(current);
}

void View::watch() {
    if (watching_) return;
    watching_ = true;
    glutTimerFunc(POLL_MS, tickCB, 0);
}

// Takes in the model's work, and answers the clipboard's requests while it is held.
void View::tickCB(int) {
    View& v = *active_;
    v.watching_ = false;
    v.callbacks_.tick();
    if (v.clipboard_.serve()) v.watch();
}

bool View::copy(const std::string& text, std::string& error) {
    if (!clipboard_.own(text, error)) return false;
    watch();
    return true;
}

void View::refreshReadout() {
    // The main window, drawn before the panels, only when its line changed.
    std::string text = readoutAt(pointer_.panel, pointer_.x, pointer_.y);
    if (text == readout_) return;
    readout_.swap(text);
    const int current = glutGetWindow();
    glutSetWindow(mainWin_);
    glutPostRedisplay();
    glutSetWindow(current);
}

// Rendering state of the current window that differs from GL's defaults: rows of any width
// unpadded, and exact colours.
void View::initGL() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);
}

void View::chooseZooms(int fittedBlock) {
    zooms_ = {{Model::FITTED, fittedBlock}};
    const panelfit::Size image = {model_.imageX(), model_.imageY()};
    if (!(shown_ == image)) {
        // The reductions by 2^n larger than the shown images on one side and no smaller on the
        // other, the smallest first, then the image itself.
        for (int n = 30; n >= 1; --n) {
            const panelfit::Size s = panelfit::blocksSize(image, n);
            if (s.width >= shown_.width && s.height >= shown_.height &&
                (s.width > shown_.width || s.height > shown_.height))
                zooms_.push_back({n, 1});
        }
        zooms_.push_back({0, 1});
    }
    for (int b = 2; b <= MAX_BLOCK; b *= 2)
        if (b > zooms_.back().block) zooms_.push_back({0, b});
    zoomAt_ = 0;
    place(left_, top_);
}

void View::place(int left, int top) {
    const Zoom& z = zooms_[zoomAt_];
    const panelfit::Size size = layerSize(z.reduction);
    // Centred where the picture is narrower than the panel, else covering it.
    auto axis = [](int at, int drawn, int panel) {
        return drawn <= panel ? (panel - drawn) / 2 : std::clamp(at, panel - drawn, 0);
    };
    left_ = axis(left, size.width * z.block, panelX_);
    top_ = axis(top, size.height * z.block, panelY_);
}

void View::zoomTo(std::size_t at, int x, int y) {
    if (at >= zooms_.size() || at == zoomAt_) return;
    // The point of the image under (x, y), in image pixels, stays under it.
    auto scale = [&](std::size_t i, bool across) {
        const panelfit::Size size = layerSize(zooms_[i].reduction);
        return static_cast<double>(across ? size.width : size.height) * zooms_[i].block /
               (across ? model_.imageX() : model_.imageY());
    };
    // Steps at one place keep the point the first one found, so that rounding does not add up.
    if (!anchor_.valid || anchor_.x != x || anchor_.y != y) {
        anchor_ = {true, x, y, (x + 0.5 - left_) / scale(zoomAt_, true),
                   (y + 0.5 - top_) / scale(zoomAt_, false)};
    }
    zoomAt_ = at;
    place(static_cast<int>(std::lround(x + 0.5 - anchor_.u * scale(at, true))),
          static_cast<int>(std::lround(y + 0.5 - anchor_.v * scale(at, false))));
    imagesMoved();
}

void View::imageChanged() {
    // A file of the other depth may need another line for its readout: the window grows or
    // shrinks under the grid, which stays where it is.
    const int statusY = statusRows(panelfit::GRID_COLUMNS * panelX_, model_.sixteen());
    if (statusY != statusY_) {
        statusY_ = statusY;
        const int current = glutGetWindow();
        glutSetWindow(mainWin_);
        glutReshapeWindow(panelfit::GRID_COLUMNS * panelX_,
                          panelfit::GRID_ROWS * panelY_ + statusY_);
        glutSetWindow(current);
    }
    shown_ = {model_.shownX(), model_.shownY()};
    drag_ = Drag();
    dragged_ = false;
    anchor_.valid = false;
    chooseZooms(model_.fittedBlock());
    redraw({Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE, Kind::HISTOGRAM, Kind::CUMULATIVE});
    refreshReadout();
}

void View::enhancedChanged() {
    // The original's plots too where the enhanced histogram's statistics take another number of
    // lines: every plot's bars stand under the most lines any has.
    const bool moved = plotTextRows() != drawnTextRows_;
    const int current = glutGetWindow();
    for (int i = 0; i < PANEL_COUNT; ++i) {
        if (PANELS[i].original && (isImage(PANELS[i]) || !moved)) continue;
        glutSetWindow(panelWindows_[i]);
        glutPostRedisplay();
    }
    glutSetWindow(current);
    refreshReadout();
}

void View::resetZoom() {
    zoomAt_ = 0;
    anchor_.valid = false;
    place(0, 0);
    imagesMoved();
}

void View::imagesMoved() {
    redraw({Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE});
    refreshReadout();
}

int View::initGLUT(int argc, char** argv, const Callbacks& callbacks) {
    active_ = this;
    callbacks_ = callbacks;
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
    const panelfit::Size screen = {glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT)};
    const panelfit::Size image = {model_.imageX(), model_.imageY()};
    auto panelFor = [&](panelfit::Size limit, int* k) {
        return panelfit::fitImage(image, limit, k);
    };

    // GL's viewport limit needs a context, and GLUT gives one only with a window: the main window
    // is created at the size the screen allows and, in the rare case that the limit is smaller,
    // resized to fit before the main loop starts, and so before any panel is drawn. On this
    // machine's Mesa the limit (16384) is beyond any grid a screen holds.
    const panelfit::Size anyViewport = {panelfit::MAX_WINDOW_COORD, panelfit::MAX_WINDOW_COORD};
    int firstZoom = 1;
    const panelfit::Size firstLimit = panelfit::panelLimit(screen, anyViewport, STATUS_RESERVED);
    const panelfit::Size first = panelFor(firstLimit, &firstZoom);
    const panelfit::Size firstPanel =
        panelfit::panelFor({firstZoom * first.width, firstZoom * first.height}, firstLimit);
    glutInitWindowSize(panelfit::GRID_COLUMNS * firstPanel.width,
                       panelfit::GRID_ROWS * firstPanel.height +
                           statusRows(panelfit::GRID_COLUMNS * firstPanel.width, model_.sixteen()));
    glutInitWindowPosition(0, 0);
    mainWin_ = glutCreateWindow(argv[0]);
    initGL();
    xDisplay = glXGetCurrentDisplay();
    xMainWindow = glXGetCurrentDrawable();
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    const panelfit::Size maxViewport = {dims[0], dims[1]};
    int block = 1;
    shown_ = panelFor(panelfit::panelLimit(screen, maxViewport, STATUS_RESERVED), &block);
    const panelfit::Size panel =
        panelfit::panelFor({block * shown_.width, block * shown_.height},
                           panelfit::panelLimit(screen, maxViewport, STATUS_RESERVED));
    panelX_ = panel.width;
    panelY_ = panel.height;
    chooseZooms(block);
    statusY_ = statusRows(panelfit::GRID_COLUMNS * panelX_, model_.sixteen());
    if (!(panel == firstPanel))
        glutReshapeWindow(panelfit::GRID_COLUMNS * panelX_,
                          panelfit::GRID_ROWS * panelY_ + statusY_);
    const std::string notice =
        block > 1 ? "" : panelfit::reductionNotice(image, screen, maxViewport, STATUS_RESERVED);
    if (!notice.empty()) std::cout << notice << std::endl;

    XSetErrorHandler(xErrorHandler);
    XSetIOErrorHandler(xIOErrorHandler);
    glutDisplayFunc(displayCB);
    glutReshapeFunc(reshapeCB);
    glutKeyboardFunc(keyboardCB);
    glutKeyboardUpFunc(keyboardUpCB);
    glutIgnoreKeyRepeat(1);
    glutTimerFunc(WINDOW_POLL_MS, pollWindowCB, 0);
    for (int i = 0; i < PANEL_COUNT; ++i) {
        panelWindows_[i] = glutCreateSubWindow(mainWin_, PANELS[i].column * panelX_,
                                               PANELS[i].row * panelY_, panelX_, panelY_);
        initGL();
        glutDisplayFunc(displayPanelCB);
        glutKeyboardFunc(keyboardCB);
        glutKeyboardUpFunc(keyboardUpCB);
        glutIgnoreKeyRepeat(1);
        glutPassiveMotionFunc(motionCB);
        glutMotionFunc(motionCB);
        glutEntryFunc(entryCB);
        glutMouseFunc(mouseCB);
    }
    return mainWin_;
}

}  // namespace viewer
