// view.cpp: the viewer's window and panels, drawn from the model; see view.h.
#include "view.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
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
// else in two; then a line of what the model does in the background. The screen keeps room for
// three.
constexpr int READOUT_CHARS = 64;
constexpr int STATUS_RESERVED = 3 * LINE_HEIGHT;
int readoutLines(int windowWidth) {
    return windowWidth >= GLYPH_WIDTH * READOUT_CHARS + 2 ? 1 : 2;
}
int statusRows(int windowWidth) {
    return (readoutLines(windowWidth) + 1) * LINE_HEIGHT;
}

// Colours, red, green, blue, alpha. Text stands on black: the plots' labels white, the images'
// in the light colours of their plots.
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
const float BLACK[4] = {0.0f, 0.0f, 0.0f, 1.0f};
// What the pointer reads: the plot column and the outline of a magnified pixel.
const float YELLOW[4] = {1.0f, 1.0f, 0.0f, 1.0f};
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
    if (p.kind == Kind::ENHANCED_IMAGE) label += model_.methodSuffix();
    return label;
}

// An image panel: the model's shown image drawn as zoom x zoom blocks, first row at the top.
void View::drawImage(int panel) const {
    const bool colour = model_.colourShown();
    const unsigned char* pixels =
        PANELS[panel].original || comparing_ ? model_.originalShown() : model_.enhancedShown();
    glRasterPos2i(left_, panelY_ - top_);  // its top-left corner; y grows upward
    glPixelZoom(static_cast<float>(zoom_), static_cast<float>(-zoom_));  // rows go downward
    glDrawPixels(model_.shownX(), model_.shownY(), colour ? GL_RGB : GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 pixels);
    glPixelZoom(1.0f, 1.0f);
}

// The largest count of a plot: what stands at the top of its bars. Both histograms share the
// original's largest count, and both cumulative plots the pixel count, so that each pair
// compares directly.
unsigned int View::largestOf(int panel) const {
    const Tables& original = model_.originalTables();
    return PANELS[panel].kind == Kind::HISTOGRAM
               ? *std::max_element(original.histogram.begin(), original.histogram.end())
               : original.cumulative[dip::LEVELS - 1];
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

// The level axis along a plot's bottom edge: the ramp of each column's gray, the ticks under it
// and their numbers on the bottom line.
void View::drawAxis() const {
    for (int c = 0; c < panelX_; ++c) {
        const auto level = static_cast<GLubyte>(plots::firstLevelOfColumn(panelX_, c));
        glColor3ub(level, level, level);
        glRecti(c, LINE_HEIGHT + TICK_ROWS, c + 1, AXIS_ROWS);
    }
    int x[plots::TICK_COUNT];
    plots::tickNumbers(panelX_, GLYPH_WIDTH, x);
    for (int i = 0; i < plots::TICK_COUNT; ++i) {
        const int column = plots::columnOfLevel(panelX_, plots::TICK_LEVELS[i]);
        glColor4fv(WHITE);
        glRecti(column, LINE_HEIGHT, column + 1, LINE_HEIGHT + TICK_ROWS);
        if (x[i] >= 0)
            drawText(std::to_string(plots::TICK_LEVELS[i]), x[i], LINE_HEIGHT, WHITE, true);
    }
}

// A plot panel: the level axis, and over it pixel column c filled up to the bar of the level it
// shows, in the rows under the text, which no bar reaches. Whole pixels as rectangles, so that
// every conforming rasterizer lights exactly these.
void View::drawPlot(int panel) const {
    const PanelSpec& p = PANELS[panel];
    const Tables& tables = p.original ? model_.originalTables() : model_.equalizedTables();
    const Table& table = p.kind == Kind::HISTOGRAM ? tables.histogram : tables.cumulative;
    const unsigned int largest = largestOf(panel);
    const bool log = model_.logScale() && p.kind == Kind::HISTOGRAM;
    drawAxis();
    const int barsY = panelY_ - plotTextRows() - AXIS_ROWS;
    if (barsY < 1) return;
    glColor4fv(p.barColour);
    for (int c = 0; c < panelX_; ++c) {
        const int level = plots::levelAtColumn(table.data(), panelX_, c);
        const int rows = std::min(plots::barRows(table[level], largest, barsY, log), barsY);
        if (rows > 0) glRecti(c, AXIS_ROWS, c + 1, AXIS_ROWS + rows);
    }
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
    if (zoom_ < 2 || !imagePixelAt(pointer_.x, pointer_.y, fx, fy)) return;
    // The block's corners, y up; the outline lies just outside it.
    const int left = left_ + (pointer_.x - left_) / zoom_ * zoom_, right = left + zoom_;
    const int top = panelY_ - top_ - (pointer_.y - top_) / zoom_ * zoom_, bottom = top - zoom_;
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
    drawText(model_.activity(), 1, LINE_HEIGHT, WHITE, false);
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
    if (x < left_ || y < top_ || x >= left_ + zoom_ * model_.shownX() ||
        y >= top_ + zoom_ * model_.shownY())
        return false;
    const std::int64_t sx = (x - left_) / zoom_, sy = (y - top_) / zoom_;
    // The shown pixel stands for an area of the image: the pixel at its centre.
    fx = static_cast<int>((2 * sx + 1) * model_.imageX() / (2 * model_.shownX()));
    fy = static_cast<int>((2 * sy + 1) * model_.imageY() / (2 * model_.shownY()));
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
    const Tables& tables = p.original ? model_.originalTables() : model_.equalizedTables();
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

// Passive and active motion in a panel: the readout and the cursor follow the pointer.
void View::motionCB(int x, int y) {
    const int panel = active_->currentPanel();
    if (panel >= 0) active_->pointAt(panel, x, y);
}

// The readout and the cursor go when the pointer leaves their panel.
void View::entryCB(int state) {
    const int panel = active_->currentPanel();
    if (panel >= 0 && state == GLUT_LEFT && active_->pointer_.panel == panel)
        active_->pointAt(-1, 0, 0);
}

// A left click prints the readout of the point clicked, for copying.
void View::mouseCB(int button, int state, int x, int y) {
    const int panel = active_->currentPanel();
    if (panel < 0 || button != GLUT_LEFT_BUTTON || state != GLUT_DOWN) return;
    const std::string text = active_->readoutAt(panel, x, y);
    if (!text.empty()) std::cout << text << std::endl;
}

void View::keyboardCB(unsigned char key, int, int) {
    active_->onKey_(key);
}

void View::keyboardUpCB(unsigned char key, int, int) {
    active_->onKeyUp_(key);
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

void View::tickCB(int) {
    active_->watching_ = false;
    active_->onTick_();
}

void View::refreshReadout() {
    const int current = glutGetWindow();
    readout_ = readoutAt(pointer_.panel, pointer_.x, pointer_.y);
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

int View::initGLUT(int argc, char** argv, KeyCallback onKey, KeyCallback onKeyUp,
                   TickCallback onTick) {
    active_ = this;
    onKey_ = onKey;
    onKeyUp_ = onKeyUp;
    onTick_ = onTick;
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
    const panelfit::Size screen = {glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT)};
    const panelfit::Size image = {model_.imageX(), model_.imageY()};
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
    const panelfit::Size firstLimit = panelfit::panelLimit(screen, anyViewport, STATUS_RESERVED);
    const panelfit::Size first = panelFor(firstLimit, &firstZoom);
    const panelfit::Size firstPanel =
        panelfit::panelFor({firstZoom * first.width, firstZoom * first.height}, firstLimit);
    glutInitWindowSize(panelfit::GRID_COLUMNS * firstPanel.width,
                       panelfit::GRID_ROWS * firstPanel.height +
                           statusRows(panelfit::GRID_COLUMNS * firstPanel.width));
    glutInitWindowPosition(0, 0);
    mainWin_ = glutCreateWindow(argv[0]);
    initGL();
    xDisplay = glXGetCurrentDisplay();
    xMainWindow = glXGetCurrentDrawable();
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    const panelfit::Size maxViewport = {dims[0], dims[1]};
    shown_ = panelFor(panelfit::panelLimit(screen, maxViewport, STATUS_RESERVED), &zoom_);
    const panelfit::Size panel =
        panelfit::panelFor({zoom_ * shown_.width, zoom_ * shown_.height},
                           panelfit::panelLimit(screen, maxViewport, STATUS_RESERVED));
    panelX_ = panel.width;
    panelY_ = panel.height;
    left_ = (panelX_ - zoom_ * shown_.width) / 2;
    top_ = (panelY_ - zoom_ * shown_.height) / 2;
    statusY_ = statusRows(panelfit::GRID_COLUMNS * panelX_);
    if (!(panel == firstPanel))
        glutReshapeWindow(panelfit::GRID_COLUMNS * panelX_,
                          panelfit::GRID_ROWS * panelY_ + statusY_);
    const std::string notice =
        zoom_ > 1 ? "" : panelfit::reductionNotice(image, screen, maxViewport, STATUS_RESERVED);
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
