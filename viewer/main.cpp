// main.cpp: histview, a viewer of histogram equalization.
//
// Reads one image file, computes its gray image's histogram, its cumulative histogram and its
// equalized copy with the tables of that copy, all before any window opens, then shows them in a
// 3W x 2H GLUT window of six W x H panels:
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// W x H is the image size when that grid fits the screen and the GL and X limits; otherwise both
// images are shown reduced by area averaging to the largest W x H that fits (panel_fit.h). An
// image of at most 128 x 128 is shown magnified by an integer zoom. The plots draw the full-size
// tables over the panel's whole width (plots.h). A colour file is shown in colour, its enhanced
// image with the equalized luma and the file's chroma; the histograms are those of the gray.
// m cycles the method of the enhanced image: global equalization, CLAHE, exact equalization
// (dip/methods.h); its histogram and cumulative histogram follow.
//
// Keys (every window): ESC, q and Q quit with status 0; l toggles the log scale of the two
// histograms; c toggles colour and gray; m cycles the method; s saves the enhanced image as a PNG
// file; any other key redraws the window that receives it. The pointer over a panel shows the
// numbers under it, and a left click prints them. Closing the main window, or its destruction by
// another client, also ends the program with status 0. A file that cannot be shown ends the program
// with an "[ERROR] " line and exit status 1.

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "colour.h"
#include "histogram.h"
#include "methods.h"
#include "panel_fit.h"
#include "picture.h"
#include "plots.h"
#include "replace.h"
#include "version.h"
#include "write.h"

using Pixels = std::vector<unsigned char>;
using Table = std::array<unsigned int, dip::LEVELS>;

// A std::string, not a fixed array, so that a file name of any length is loaded as given.
std::string fileName;
const char* FILE_NAME = "tavi.bmp";  // relative to the working directory

int imageX = 0;  // image width in pixels
int imageY = 0;  // image height in pixels
int shownX = 0;  // width of the images the panels draw: imageX, or less when reduced
int shownY = 0;  // height of the same
int zoom = 1;    // screen pixels per shown pixel, each way: above 1 only for small images
int panelX = 0;  // width of every panel in pixels: zoom * shownX
int panelY = 0;  // height of every panel in pixels: zoom * shownY

// Images, top row first, rows packed: gray one level per pixel, colour R G B. The full-size ones
// stay for the pointer readout and for saving; the shown ones are what the panels draw, shownX x
// shownY (empty while the full-size image is shown as it is).
// The file's own buffers (Image::Picture) are kept, not copied.
std::unique_ptr<unsigned char[]> grayFull;  // the gray the file shows
Pixels enhancedFull;                        // the enhanced gray
std::unique_ptr<unsigned char[]> rgbFull;   // the file's colour; null for a gray file
Pixels grayShown, enhancedShown, rgbShown, enhancedRgbShown;

// The histogram and cumulative histogram of one image; map is the equalization table for the
// original image (the level each level becomes) while global equalization is shown, null for the
// equalized image and for the methods that give one level other levels by where its pixels lie.
struct Tables {
    Table histogram{};
    Table cumulative{};
    const unsigned char* map = nullptr;
    plots::Stats stats;
};
Tables originalTables, equalizedTables;
unsigned char equalizationMap[dip::LEVELS];

bool logScale = false;   // of the two histogram plots
bool showColour = true;  // for a colour file; a gray file has no colour to show

// The methods m cycles through in the enhanced panel, in this order; global equalization first.
enum class Method { GLOBAL, CLAHE, EXACT };
constexpr int METHOD_COUNT = 3;
Method method = Method::GLOBAL;
// CLAHE's grid and clip limit: the values most users pass.
constexpr int CLAHE_TILES = 8;
constexpr double CLAHE_CLIP = 2.0;

// The enhanced images and table of a method not shown, kept from the first press that showed it
// so that a later press shows it at once. The shown method's are in enhancedFull, enhancedShown,
// enhancedRgbShown and equalizedTables.
struct Enhanced {
    Pixels full, shown, rgbShown;
    Tables tables;
    bool ready = false;
};
Enhanced otherMethods[METHOD_COUNT];  // by method; the shown method's entry is empty

int mainWin = 0;
void* font = GLUT_BITMAP_8_BY_13;
constexpr int GLYPH_WIDTH = 8;   // of font, in pixels
constexpr int LINE_HEIGHT = 14;  // baseline to baseline of font's lines

// Label colours, red, green, blue, alpha.
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
const float BLACK[4] = {0.0f, 0.0f, 0.0f, 1.0f};
// Bar colours of the plots. 128 / 255 rather than 0.5, which lies halfway between two 8-bit
// levels and comes out as either, from one draw to the next, on Mesa's software renderer.
constexpr float HALF = 128.0f / 255.0f;
const float LIGHT_BLUE[4] = {HALF, HALF, 1.0f, 1.0f};
const float LIGHT_RED[4] = {1.0f, HALF, HALF, 1.0f};

enum class Kind { ORIGINAL_IMAGE, ENHANCED_IMAGE, HISTOGRAM, CUMULATIVE };

// One panel: its cell in the grid (in units of the panel size, columns left to right, rows top to
// bottom), what it shows, its label and colours; its window id and the readout under the pointer
// (empty when there is none) are filled in as the program runs.
struct Panel {
    Panel(int column, int row, Kind kind, const Tables* tables, const char* label,
          const float* labelColour, const float* barColour = nullptr)
        : column(column),
          row(row),
          kind(kind),
          tables(tables),
          label(label),
          labelColour(labelColour),
          barColour(barColour) {}
    int column, row;
    Kind kind;
    const Tables* tables;  // plots: of which image
    const char* label;
    const float* labelColour;
    const float* barColour;  // plots
    int window = 0;
    std::string readout;
};

Panel panels[] = {
    {0, 0, Kind::ORIGINAL_IMAGE, &originalTables, "Original Image", BLUE},
    {0, 1, Kind::ENHANCED_IMAGE, &equalizedTables, "Enhanced Image", RED},
    {1, 0, Kind::HISTOGRAM, &originalTables, "Original Histogram", WHITE, BLUE},
    {1, 1, Kind::HISTOGRAM, &equalizedTables, "Equalized Histogram", WHITE, RED},
    {2, 0, Kind::CUMULATIVE, &originalTables, "Cumulative Histogram", WHITE, LIGHT_BLUE},
    {2, 1, Kind::CUMULATIVE, &equalizedTables, "Cumulative Equalized Histogram", WHITE, LIGHT_RED},
};

// The panel whose window is current, or null in the main window.
Panel* currentPanel() {
    const int window = glutGetWindow();
    for (Panel& p : panels)
        if (p.window == window) return &p;
    return nullptr;
}

// Releases every image buffer.
void clearSharedMem() {
    grayFull.reset();
    rgbFull.reset();
    for (Pixels* p : {&enhancedFull, &grayShown, &enhancedShown, &rgbShown, &enhancedRgbShown})
        Pixels().swap(*p);
    for (Enhanced& e : otherMethods) e = Enhanced();
}

// Draws str in font with its baseline starting at (x, y), panel coordinates, in color (RGBA).
void drawString(const char* str, int x, int y, const float color[4], void* font) {
    glColor4fv(color);  // before the raster position, which takes the current colour
    glRasterPos2i(x, y);
    for (const char* c = str; *c; ++c) glutBitmapCharacter(font, *c);
}

bool colourShown() {
    return showColour && rgbFull;
}

// CLAHE's tiles along a side of side pixels: CLAHE_TILES, or one a pixel on a shorter side.
int claheTiles(int side) {
    return std::min(CLAHE_TILES, side);
}

// The enhanced gray of method m at full size, into full. The one place that knows how the
// enhanced image is made from the gray. False when the method's working memory cannot be
// allocated.
bool enhanceGray(Method m, Pixels& full) {
    full.resize(static_cast<std::size_t>(imageX) * imageY);
    switch (m) {
        case Method::CLAHE:
            return dip::clahe(grayFull.get(), imageX, imageY, full.data(), claheTiles(imageX),
                              claheTiles(imageY), CLAHE_CLIP);
        case Method::EXACT: {
            Table flat;
            flat.fill(1);
            return dip::specifyHistogramExact(grayFull.get(), imageX, imageY, flat.data(),
                                              full.data());
        }
        case Method::GLOBAL:
            break;
    }
    return dip::equalizeHistogram(grayFull.get(), imageX, imageY, full.data());
}
// The enhanced gray full with the file's chroma.
Pixels enhancedColour(const Pixels& full) {
    Pixels out(3 * full.size());
    dip::keepChroma(rgbFull.get(), grayFull.get(), full.data(), imageX, imageY, out.data());
    return out;
}

// The tables of the enhanced image full, at full size.
void tabulate(const Pixels& full, Tables& tables) {
    dip::getHistogram(full.data(), imageX, imageY, tables.histogram.data(), dip::LEVELS);
    dip::getSumHistogram(full.data(), imageX, imageY, tables.cumulative.data(), dip::LEVELS);
    tables.stats = plots::statsOf(tables.histogram.data());
}

// The area-averaged reduction of the full-size image full (channels bytes per pixel) to the
// shown size.
Pixels reducedToShown(const unsigned char* full, int channels) {
    Pixels out(static_cast<std::size_t>(shownX) * shownY * channels);
    panelfit::reduceArea(full, {imageX, imageY}, out.data(), {shownX, shownY}, channels);
    return out;
}

// The enhanced images a panel draws for the enhanced gray full: its reduction into shown when the
// panels show less than the image, and its colour into rgbShown.
void showEnhanced(const Pixels& full, Pixels& shown, Pixels& rgbShown) {
    const bool reduced = shownX != imageX || shownY != imageY;
    shown = reduced ? reducedToShown(full.data(), 1) : Pixels();
    if (!rgbFull) return;
    Pixels colour = enhancedColour(full);
    rgbShown = reduced ? reducedToShown(colour.data(), 3) : std::move(colour);
}

// The shown image of a panel: its reduction when there is one, else the full-size image.
const unsigned char* shown(const Pixels& reduced, const unsigned char* full) {
    return reduced.empty() ? full : reduced.data();
}

// The method in the enhanced image's label, like " (CLAHE 8x8, clip 2)"; none for global
// equalization.
std::string methodSuffix() {
    if (method == Method::EXACT) return " (exact)";
    if (method == Method::GLOBAL) return "";
    char text[64];
    std::snprintf(text, sizeof text, " (CLAHE %dx%d, clip %g)", claheTiles(imageX),
                  claheTiles(imageY), CLAHE_CLIP);
    return text;
}

// The text under the label of a histogram panel, or null.
const char* labelText(const Panel& p, std::string& storage) {
    storage = p.label;
    if (logScale && p.kind == Kind::HISTOGRAM) storage += " (log)";
    if (p.kind == Kind::ENHANCED_IMAGE) storage += methodSuffix();
    return storage.c_str();
}

// An image panel: its shownX x shownY image drawn as zoom x zoom blocks, first row at the top.
void drawImage(const Panel& p) {
    const bool original = p.kind == Kind::ORIGINAL_IMAGE;
    const bool colour = colourShown();
    const unsigned char* pixels =
        original ? (colour ? shown(rgbShown, rgbFull.get()) : shown(grayShown, grayFull.get()))
                 : (colour ? enhancedRgbShown.data() : shown(enhancedShown, enhancedFull.data()));
    glRasterPos2i(0, panelY);  // top-left corner; y grows upward
    glPixelZoom(static_cast<float>(zoom), static_cast<float>(-zoom));  // rows go downward
    glDrawPixels(shownX, shownY, colour ? GL_RGB : GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels);
    glPixelZoom(1.0f, 1.0f);
}

// A plot panel: pixel column c filled from the bottom edge up to the bar of the level it shows.
// Whole pixels as rectangles, so that every conforming rasterizer lights exactly these.
void drawPlot(const Panel& p) {
    const Table& table = p.kind == Kind::HISTOGRAM ? p.tables->histogram : p.tables->cumulative;
    // Both histograms share the original's largest count, and both cumulative plots the pixel
    // count, so that each pair compares directly.
    const unsigned int largest =
        p.kind == Kind::HISTOGRAM
            ? *std::max_element(originalTables.histogram.begin(), originalTables.histogram.end())
            : originalTables.cumulative[dip::LEVELS - 1];
    const bool log = logScale && p.kind == Kind::HISTOGRAM;
    glColor4fv(p.barColour);
    for (int c = 0; c < panelX; ++c) {
        const int level = plots::levelAtColumn(table.data(), panelX, c);
        const int rows = plots::barRows(table[level], largest, panelY, log);
        if (rows > 0) glRecti(c, 0, c + 1, rows);
    }
}

void displayPanel() {
    Panel* p = currentPanel();
    if (!p) return;
    glClear(GL_COLOR_BUFFER_BIT);
    if (p->kind == Kind::ORIGINAL_IMAGE || p->kind == Kind::ENHANCED_IMAGE)
        drawImage(*p);
    else
        drawPlot(*p);
    std::string label;
    drawString(labelText(*p, label), 1, panelY - LINE_HEIGHT, p->labelColour, font);
    if (p->kind == Kind::HISTOGRAM) {
        const std::string line = plots::statsLine(p->tables->stats);
        if (GLYPH_WIDTH * static_cast<int>(line.size()) + 1 <= panelX)
            drawString(line.c_str(), 1, panelY - 2 * LINE_HEIGHT, WHITE, font);
    }
    if (!p->readout.empty()) {
        // A black box along the bottom edge, the text 3 pixels up so that descenders show.
        glColor4fv(BLACK);
        glRecti(0, 0, GLYPH_WIDTH * static_cast<int>(p->readout.size()) + 2, LINE_HEIGHT + 2);
        drawString(p->readout.c_str(), 1, 3, WHITE, font);
    }
    glutSwapBuffers();
}

// The main window shows black wherever no panel covers it.
void displayCB() {
    glutSetWindow(mainWin);
    glClear(GL_COLOR_BUFFER_BIT);
    glutSwapBuffers();
}

// The line for the pointer at (x, y), window pixels from the panel's top-left corner, or an empty
// text outside the panel.
std::string readoutAt(const Panel& p, int x, int y) {
    if (x < 0 || y < 0 || x >= panelX || y >= panelY) return "";
    char line[160];
    if (p.kind == Kind::ORIGINAL_IMAGE || p.kind == Kind::ENHANCED_IMAGE) {
        // The shown pixel under the pointer, then the full-size pixel at the centre of its area.
        const std::int64_t sx = x / zoom, sy = y / zoom;
        const std::int64_t fx = (2 * sx + 1) * imageX / (2 * static_cast<std::int64_t>(shownX));
        const std::int64_t fy = (2 * sy + 1) * imageY / (2 * static_cast<std::int64_t>(shownY));
        const std::size_t at = static_cast<std::size_t>(fy * imageX + fx);
        std::snprintf(line, sizeof line, "(%" PRId64 ", %" PRId64 ") gray %d -> %d", fx, fy,
                      grayFull[at], enhancedFull[at]);
        return line;
    }
    const Table& drawn = p.kind == Kind::HISTOGRAM ? p.tables->histogram : p.tables->cumulative;
    const int level = plots::levelAtColumn(drawn.data(), panelX, x);
    const unsigned int below = p.tables->cumulative[level];
    const double share = 100.0 * below / static_cast<double>(p.tables->cumulative.back());
    int n = std::snprintf(line, sizeof line, "%d: %u, cum %u (%.2f%%)", level,
                          p.tables->histogram[level], below, share);
    if (p.tables->map) std::snprintf(line + n, sizeof line - n, " -> %d", p.tables->map[level]);
    return line;
}

// Passive and active motion in a panel: shows the readout, redrawing the panel only when its text
// changes.
void motionCB(int x, int y) {
    Panel* p = currentPanel();
    if (!p) return;
    std::string text = readoutAt(*p, x, y);
    if (text == p->readout) return;
    p->readout.swap(text);
    glutPostRedisplay();
}

// The readout goes when the pointer leaves its panel.
void entryCB(int state) {
    Panel* p = currentPanel();
    if (!p || state != GLUT_LEFT || p->readout.empty()) return;
    p->readout.clear();
    glutPostRedisplay();
}

// A left click prints the readout of the point clicked, for copying.
void mouseCB(int button, int state, int x, int y) {
    Panel* p = currentPanel();
    if (!p || button != GLUT_LEFT_BUTTON || state != GLUT_DOWN) return;
    const std::string text = readoutAt(*p, x, y);
    if (!text.empty()) std::cout << text << std::endl;
}

// Pins every panel to its cell at the panel size, whatever the main window's size, and gives it
// coordinates of one unit per pixel: x from 0 (left) to panelX, y from 0 (bottom) to panelY.
void reshapeCB(int width, int height) {
    glViewport(0, 0, width, height);
    for (const Panel& p : panels) {
        glutSetWindow(p.window);
        glutPositionWindow(p.column * panelX, p.row * panelY);
        glutReshapeWindow(panelX, panelY);
        glViewport(0, 0, panelX, panelY);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0.0, panelX, 0.0, panelY, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
    }
}

void redrawPanels(Kind a, Kind b) {
    const int current = glutGetWindow();
    for (const Panel& p : panels) {
        if (p.kind != a && p.kind != b) continue;
        glutSetWindow(p.window);
        glutPostRedisplay();
    }
    glutSetWindow(current);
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

// Writes the enhanced panel's picture at full size, whichever method it shows, as
// NAME-equalized.png in the working folder, or NAME-equalized-2.png, -3, ... when that name is
// taken; never replaces a file. Prints one line either way.
void saveEnhanced() {
    const char* notSaved = "[ERROR] The enhanced image was not saved: ";
    const bool colour = colourShown();
    Pixels pixels;
    try {
        if (colour) pixels = enhancedColour(enhancedFull);
    } catch (const std::bad_alloc&) {
        // The colour image at full size is made afresh here; the viewer goes on without it.
        std::cout << notSaved << "Not enough memory for the image." << std::endl;
        return;
    }
    const unsigned char* data = colour ? pixels.data() : enhancedFull.data();
    const Image::FileWriter writer = [&](int fd, std::string& error) {
        return Image::writePng(fd, imageX, imageY, colour ? 3 : 1, data, error);
    };
    const std::string stem = baseName(fileName) + "-equalized";
    // Far more names than anyone saves; a folder that refuses them all gives up with a message.
    constexpr int MAX_TRIES = 10000;
    std::string error =
        "Every name up to " + stem + "-" + std::to_string(MAX_TRIES) + ".png is taken.";
    for (int n = 1; n <= MAX_TRIES; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
        const Image::Created result = Image::createFile(name, writer, error);
        if (result == Image::Created::CREATED) {
            std::cout << "Saved the enhanced image as " << name << "." << std::endl;
            return;
        }
        if (result == Image::Created::FAILED) break;
    }
    std::cout << notSaved << error << std::endl;
}

// Everything the enhanced panels show for method m, into e: all of it is allocated here. False
// when memory cannot be had, e then half made.
bool makeEnhanced(Method m, Enhanced& e) {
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

// m: the enhanced panel, its histogram and its cumulative histogram show the next method,
// computed at full size on the first press that shows it and kept for later ones. Every
// allocation comes before anything shown changes: when the next method's images cannot be had,
// one line says so and the method shown stays as it was. The readouts go until the pointer
// moves, since their numbers changed.
void cycleMethod() {
    const Method next = static_cast<Method>((static_cast<int>(method) + 1) % METHOD_COUNT);
    Enhanced& coming = otherMethods[static_cast<int>(next)];
    if (!coming.ready) {
        Enhanced made;
        if (!makeEnhanced(next, made)) {
            const char* const names[METHOD_COUNT] = {"global equalization", "CLAHE",
                                                     "exact equalization"};
            std::cout << "[ERROR] Not enough memory for " << names[static_cast<int>(next)]
                      << "; the enhanced image stays as it was." << std::endl;
            return;
        }
        coming = std::move(made);
    }
    // Swaps and moves only from here on: the switch cannot fail half way.
    const auto swapShown = [](Enhanced& e) {
        enhancedFull.swap(e.full);
        enhancedShown.swap(e.shown);
        enhancedRgbShown.swap(e.rgbShown);
        std::swap(equalizedTables, e.tables);
    };
    Enhanced& going = otherMethods[static_cast<int>(method)];
    swapShown(going);
    going.ready = true;
    swapShown(coming);
    coming = Enhanced();
    method = next;
    originalTables.map = method == Method::GLOBAL ? equalizationMap : nullptr;
    for (Panel& p : panels) p.readout.clear();
    redrawPanels(Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE);
    redrawPanels(Kind::HISTOGRAM, Kind::CUMULATIVE);
}

// Keyboard callback of all seven windows.
void keyboardCB(unsigned char key, int, int) {
    switch (key) {
        case 27:
        case 'q':
        case 'Q':
            clearSharedMem();
            std::exit(0);
        case 'l':
            logScale = !logScale;
            redrawPanels(Kind::HISTOGRAM, Kind::HISTOGRAM);
            break;
        case 'c':
            showColour = !showColour;
            redrawPanels(Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE);
            break;
        case 'm':
            cycleMethod();
            break;
        case 's':
            saveEnhanced();
            break;
        default:
            glutPostRedisplay();
    }
}

// The X window of the main GLUT window, and whether an X request about it failed: another client
// destroyed it.
Display* xDisplay = nullptr;
Window xMainWindow = 0;
bool xWindowGone = false;

int xErrorHandler(Display*, XErrorEvent* event) {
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
    if (xWindowGone) {
        clearSharedMem();
        std::exit(0);
    }
    glutTimerFunc(WINDOW_POLL_MS, pollWindowCB, 0);
}

// Rendering state of the current window that differs from GL's defaults: rows of any width
// unpadded, and exact colours.
void initGL() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);
}

// Chooses the zoom and the panel size (panelX, panelY) for the screen and the GL limits, printing
// the one notice line when the image is reduced; creates the main window (3 x 2 panels at screen
// position (0, 0), titled argv[0]) and its six panels, and registers the callbacks. Returns the
// main window's id.
int initGLUT(int argc, char** argv) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
    const panelfit::Size screen = {glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT)};
    const panelfit::Size image = {imageX, imageY};
    auto panelFor = [&](panelfit::Size limit, int* k) {
        *k = panelfit::magnification(image, limit);
        if (*k > 1) return image;
        return panelfit::choosePanelSize(image, limit);
    };

    // GL's viewport limit needs a context, and GLUT gives one only with a window: the main window
    // is created at the size the screen allows and, in the rare case that the limit is smaller,
    // resized to fit before the main loop starts, and so before any panel is drawn. On this
    // machine's Mesa the limit (16384) is beyond any grid a screen holds.
    const panelfit::Size anyViewport = {panelfit::MAX_WINDOW_COORD, panelfit::MAX_WINDOW_COORD};
    int firstZoom = 1;
    const panelfit::Size first = panelFor(panelfit::panelLimit(screen, anyViewport), &firstZoom);
    glutInitWindowSize(panelfit::GRID_COLUMNS * first.width * firstZoom,
                       panelfit::GRID_ROWS * first.height * firstZoom);
    glutInitWindowPosition(0, 0);
    int handle = glutCreateWindow(argv[0]);
    xDisplay = glXGetCurrentDisplay();
    xMainWindow = glXGetCurrentDrawable();
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    const panelfit::Size maxViewport = {dims[0], dims[1]};
    const panelfit::Size panel = panelFor(panelfit::panelLimit(screen, maxViewport), &zoom);
    shownX = panel.width;
    shownY = panel.height;
    panelX = zoom * shownX;
    panelY = zoom * shownY;
    if (!(panel == first) || zoom != firstZoom)
        glutReshapeWindow(panelfit::GRID_COLUMNS * panelX, panelfit::GRID_ROWS * panelY);
    const std::string notice =
        zoom > 1 ? "" : panelfit::reductionNotice(image, screen, maxViewport);
    if (!notice.empty()) std::cout << notice << std::endl;

    XSetErrorHandler(xErrorHandler);
    XSetIOErrorHandler(xIOErrorHandler);
    glutDisplayFunc(displayCB);
    glutReshapeFunc(reshapeCB);
    glutKeyboardFunc(keyboardCB);
    glutTimerFunc(WINDOW_POLL_MS, pollWindowCB, 0);
    for (Panel& p : panels) {
        p.window = glutCreateSubWindow(handle, p.column * panelX, p.row * panelY, panelX, panelY);
        initGL();
        glutDisplayFunc(displayPanel);
        glutKeyboardFunc(keyboardCB);
        glutPassiveMotionFunc(motionCB);
        glutMotionFunc(motionCB);
        glutEntryFunc(entryCB);
        glutMouseFunc(mouseCB);
    }
    return handle;
}

// Prints the usage lines and what the window shows and does, for -h and --help.
void printHelp(const char* program) {
    std::cout
        << "Usage: " << program << " <image-file>\n"
        << "       " << program << " -h | --help | --version\n"
        << "\n"
           "Shows an image (BMP, PNG, JPEG, TIFF, WebP, GIF or PNM) and its histogram-equalized\n"
           "copy, with the histogram and the cumulative histogram of each, in one window of six\n"
           "panels:\n"
           "  original image | original histogram  | cumulative histogram\n"
           "  enhanced image | equalized histogram | cumulative equalized histogram\n"
           "A colour image is shown in colour, its enhanced copy with the equalized luma and the\n"
           "original chroma; the histograms are those of its gray.\n"
           "\n"
           "Keys, in any of the windows:\n"
           "  ESC, q, Q  quit (exit status 0)\n"
           "  l          toggle a log scale on the two histograms\n"
           "  c          toggle colour and gray (colour images)\n"
           "  m          cycle the method of the enhanced image and its histograms: global\n"
           "             equalization, CLAHE (8x8 tiles, clip limit 2), exact equalization\n"
           "  s          save the enhanced image as shown (any method), at full size, as\n"
           "             NAME-equalized.png in the working folder (NAME-equalized-2.png, ...\n"
           "             when taken)\n"
           "  other      redraw the window it is typed in\n"
           "Pointer: the numbers under it show at the bottom of the panel; a left click prints\n"
           "them. Closing the window also quits with status 0.\n"
           "\n"
           "Without a file, or with more than one argument, loads tavi.bmp from the working\n"
           "folder. A file whose name starts with '-' is given as ./-name. Exit status 1 when\n"
           "the file cannot be shown. A sample image is installed as share/histview/tavi.bmp\n"
           "under the install prefix: /usr/share/histview/tavi.bmp from the package.\n";
}

// Loads fileName and computes every image and table the panels show. Prints the "[ERROR] " line
// and returns false when the image cannot be shown.
bool loadAndProcess() {
    Image::Picture picture;
    std::string error;
    if (!Image::readPicture(fileName.c_str(), picture, true, error)) {
        std::cout << "[ERROR] " << error << std::endl;
        return false;
    }
    imageX = picture.width;
    imageY = picture.height;
    grayFull = std::move(picture.gray);
    rgbFull = std::move(picture.rgb);

    dip::getHistogram(grayFull.get(), imageX, imageY, originalTables.histogram.data(), dip::LEVELS);
    dip::getSumHistogram(grayFull.get(), imageX, imageY, originalTables.cumulative.data(),
                         dip::LEVELS);
    dip::getEqualizationTable(originalTables.histogram.data(), imageX, imageY, equalizationMap);
    originalTables.map = equalizationMap;
    originalTables.stats = plots::statsOf(originalTables.histogram.data());
    enhanceGray(method, enhancedFull);
    tabulate(enhancedFull, equalizedTables);
    return true;
}

// After initGLUT has chosen the shown size: the reductions of the images when the panels show
// less than the image, and the enhanced colour image. The tables stay those of the full-size
// images.
void initPanelImages() {
    const bool reduced = shownX != imageX || shownY != imageY;
    if (reduced) grayShown = reducedToShown(grayFull.get(), 1);
    if (reduced && rgbFull) rgbShown = reducedToShown(rgbFull.get(), 3);
    showEnhanced(enhancedFull, enhancedShown, enhancedRgbShown);
}

int main(int argc, char** argv) {
    // Options are only ever the one argument, and are answered before any file is read or the
    // toolkit starts.
    const std::string option = argc == 2 ? argv[1] : "";
    if (option == "-h" || option == "--help") {
        printHelp(argv[0]);
        return 0;
    }
    if (option == "--version") {
        std::cout << "histview " HISTVIEW_VERSION "\n";
        return 0;
    }
    if (argc == 2) {
        fileName = argv[1];
    } else {
        std::cout << "Usage: " << argv[0] << " <image-file>\n";
        fileName = FILE_NAME;
        std::cout << "\nUse default image \"" << fileName << "\"" << std::endl;
    }

    // A save in progress leaves no temporary file behind on SIGTERM or Ctrl-C, and one past the
    // file size limit fails with a message instead of SIGXFSZ ending the viewer.
    Image::installSignalCleanup();
    try {
        if (!loadAndProcess()) return 1;
        // The toolkit sees the command line only now, after the image is loaded.
        mainWin = initGLUT(argc, argv);
        initPanelImages();
    } catch (const std::bad_alloc&) {
        clearSharedMem();
        std::cout << "[ERROR] Not enough memory for the image." << std::endl;
        return 1;
    }
    // Returns when the window manager closes the main window.
    glutMainLoop();
    clearSharedMem();
    return 0;
}
