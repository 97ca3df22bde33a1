// view.h: the viewer's window, drawn from a Model: a GLUT main window of 3 x 2 panels, its six
// sub-windows,
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// each with its label, and under the grid, drawn by the main window itself, a status line as wide
// as the window: the numbers under the pointer, which the panel marks (a cursor column on a plot,
// the pixel's outline on a magnified image), and what the model does in the background. GL, GLUT
// and X are used here only; the view reads the model (its reductions made as drawn aside) and
// changes nothing of it: what the input does to the model goes through the callbacks.
//
// In the fitted view the images are the model's shown size times an integer zoom, above 1 only
// for small images; every panel is panelX x panelY pixels, their size or more, at least 128 on a
// side where the screen has room, the images centred in theirs on black and the plots across the
// whole panel. The wheel zooms both image panels, the middle and right buttons move them, a left
// drag chooses a region. Panel coordinates: one unit per pixel, x from 0 (left) to panelX, y
// from 0 (bottom) to panelY.
#ifndef VIEWER_VIEW_H
#define VIEWER_VIEW_H

#include <initializer_list>
#include <string>
#include <vector>

#include "clipboard.h"
#include "model.h"
#include "panel_fit.h"

namespace viewer {

// What a panel shows.
enum class Kind { ORIGINAL_IMAGE, ENHANCED_IMAGE, HISTOGRAM, CUMULATIVE };

class View {
  public:
    static constexpr int PANEL_COUNT = 6;
    // What the window's input does to the model, through the program's own functions.
    struct Callbacks {
        // The keyboard callbacks of all the windows, of a key's press and of its release: the
        // key's character. A key held down is pressed once: the window system's repeats are
        // ignored.
        void (*key)(unsigned char key);
        void (*keyUp)(unsigned char key);
        // Called while the model works in the background, every POLL_MS milliseconds once
        // watch() is called, to take in what it did.
        void (*tick)();
        // A rectangle dragged with the left button over an image panel, in image pixels.
        void (*region)(const Region& region);
    };
    // Often enough that what the background made shows within a frame or so, and adds little to
    // a CLAHE step's 40 ms on four cores; a tick that finds nothing new draws nothing.
    static constexpr unsigned int POLL_MS = 2;

    explicit View(const Model& model) : model_(model) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Initializes GLUT with the command line; chooses the zoom and the panel size for the screen
    // and the GL limits, printing the one notice line when the image is shown reduced; creates
    // the main window (3 x 2 panels at screen position (0, 0), titled argv[0]) and its six
    // panels; registers GLUT's callbacks, which call callbacks. Returns the main window's id. The
    // model must be loaded. GLUT's callbacks carry no pointer of ours: they reach this view, the
    // one a process has, through a pointer kept here.
    int initGLUT(int argc, char** argv, const Callbacks& callbacks);
    // The size of the images the panels draw, chosen by initGLUT: the model's showAt is to be
    // given it before the main loop starts.
    panelfit::Size shownSize() const { return shown_; }

    // Requests a redisplay of every panel of the given kinds, or of the window that is current
    // (the one a key was typed in).
    void redraw(std::initializer_list<Kind> kinds);
    void redrawCurrent();
    // Whether the enhanced panel shows the original image instead, to compare the two.
    void compare(bool on);
    // Back to the fitted zoom, centred.
    void resetZoom();
    // Puts text on the X clipboard, which the view then serves; false, with one sentence in
    // error, when it cannot.
    bool copy(const std::string& text, std::string& error);
    // The size of every panel, which the images of another file are fitted into.
    panelfit::Size panelSize() const { return {panelX_, panelY_}; }
    // Shows the model's new file, at the fitted zoom.
    void imageChanged();
    // Redraws what shows the enhanced image and its tables, and reads the numbers under the
    // pointer again: the method shown changed (the original's panels stay as they are, but for
    // its plots where the plots' text takes another number of lines).
    void enhancedChanged();
    // Redraws what shows the plotted tables and the region: they changed.
    void plotsChanged();
    // Reads the numbers under the pointer again, as they may have changed, and redraws the status
    // line where they did.
    void refreshReadout();
    // Redraws the status line where what the model does in the background changed since it was
    // drawn (the readout redraws it itself).
    void redrawStatus();
    // Calls the tick callback once after POLL_MS milliseconds, unless a call is already due.
    void watch();

  private:
    static void displayCB();
    static void displayPanelCB();
    static void reshapeCB(int width, int height);
    static void keyboardCB(unsigned char key, int x, int y);
    static void keyboardUpCB(unsigned char key, int x, int y);
    static void motionCB(int x, int y);
    static void entryCB(int state);
    static void mouseCB(int button, int state, int x, int y);
    static void initGL();
    static void tickCB(int);

    // The index of the panel whose window is current; -1 in the main window, the status line's.
    int currentPanel() const;
    std::string labelOf(int panel) const;
    // A line of text of a panel: from column x, in colour.
    struct TextLine {
        std::string text;
        int x;
        const float* colour;
    };
    // The lines of text at the top of panel, each within the panel's width: its label; on a
    // plot, the statistics of a histogram and the count at the top of the bars.
    std::vector<TextLine> textOf(int panel) const;
    unsigned int largestOf(int panel) const;
    // The tables plot panel draws, and the count its pixel column c shows: at 8 bits that of
    // the level plots::levelAtColumn gives, at 16 that of its group of levels (plots::groupCount).
    const Tables& tablesOf(int panel) const;
    unsigned int countAt(int panel, int c) const;
    void drawAxis(int panel) const;
    // The rows of text at the top of every plot, under which their bars stand: as many lines
    // as the plot with the most has.
    int plotTextRows() const;
    void drawImage(int panel) const;
    void drawPlot(int panel) const;
    void drawCursor(int panel) const;
    void displayPanel(int panel) const;
    void displayStatus() const;
    // The pointer moved to (x, y), window pixels from the top-left corner of panel (-1: off
    // every panel): the readout and the cursor follow, and what they change is redrawn.
    void pointAt(int panel, int x, int y);
    std::string readoutAt(int panel, int x, int y) const;
    // The full-size image pixel under (x, y) of an image panel, false off the image: at a zoom
    // that reduces the image, the pixel at the centre of the area under it.
    bool imagePixelAt(int x, int y, int& fx, int& fy) const;
    // The size of the model's picture of a zoom's reduction.
    panelfit::Size layerSize(int reduction) const;
    // The zooms for images shown fitted at fittedBlock; the fitted one shown, centred.
    void chooseZooms(int fittedBlock);
    // Shows the picture's top-left corner at (left, top), or as near as keeps the panel covered.
    void place(int left, int top);
    // Shows zooms_[at], the image's point under (x, y) of an image panel kept there.
    void zoomTo(std::size_t at, int x, int y);
    void imagesMoved();
    // The image pixel under (x, y) of an image panel, the point first moved onto the picture.
    void clampedPixelAt(int x, int y, int& fx, int& fy) const;
    // The region a left drag from (x0, y0) to (x1, y1) of an image panel covers.
    Region regionBetween(int x0, int y0, int x1, int y1) const;
    // Outlines region, in image pixels, in an image panel.
    void drawOutline(const Region& region) const;

    // Where the pointer is, in panel pixels from its top-left corner; panel -1 when off them.
    struct Pointer {
        int panel = -1;
        int x = 0, y = 0;
    };

    static View* active_;

    const Model& model_;
    Callbacks callbacks_ = {};
    bool comparing_ = false;  // the enhanced panel shows the original image
    bool watching_ = false;   // a tick is due
    Clipboard clipboard_;
    panelfit::Size shown_;
    // Every panel's size in pixels: the images' size, zoom times the shown size, or more, so
    // that a panel is at least panelfit::MIN_PANEL on each side where the screen has room.
    int panelX_ = 0;
    int panelY_ = 0;
    // The zooms of the image panels, from the fitted one (the shown images, in blocks above 1 for
    // small images) by steps to the image itself in blocks of MAX_BLOCK x MAX_BLOCK: the model's
    // picture by reduction (Model::layer), each of its pixels a block x block square.
    struct Zoom {
        int reduction;
        int block;
    };
    static constexpr int MAX_BLOCK = 32;
    std::vector<Zoom> zooms_;
    std::size_t zoomAt_ = 0;  // the zoom shown, in both image panels
    // Where the picture's top-left corner stands in both image panels, in pixels from a panel's
    // top-left corner: centred where it is smaller than the panel, else anywhere that leaves the
    // panel covered.
    int left_ = 0;
    int top_ = 0;
    mutable std::vector<unsigned char> scratch_;  // a picture made as it is drawn
    // A button held down in a panel, where, and where the picture stood then; button -1: none.
    struct Drag {
        int button = -1;
        int x = 0, y = 0;
        int left = 0, top = 0;
    };
    Drag drag_;
    bool dragged_ = false;     // the left button's drag has left the pixel it began on
    mutable Region outlined_;  // the outline the image panels drew last; none while empty
    // The image point, in image pixels, that the wheel's steps at (x, y) keep under it.
    struct Anchor {
        bool valid = false;
        int x = 0, y = 0;
        double u = 0, v = 0;
    };
    Anchor anchor_;
    int statusY_ = 0;  // height of the status line under the grid, in pixels
    int mainWin_ = 0;
    int panelWindows_[PANEL_COUNT] = {};
    Pointer pointer_;
    std::string readout_;                // the status line: the numbers under the pointer, or empty
    mutable std::string drawnActivity_;  // the model's activity the status line shows
    mutable int drawnTextRows_ = -1;     // the plotTextRows() the plots were drawn with
};

}  // namespace viewer

#endif
